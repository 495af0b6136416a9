/*
 * Routes endpoints and keeps the table of registered paths. Registrar objects queue named
 * definitions; RegisterAll sorts and runs them, and those that call Register fill the routers and
 * then the registry. Only the queue has a lock, so calls to Register must not overlap each other
 * or readers of the registry.
 */
#include "ziv/register.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "platform/router.h"

namespace ziv {

namespace {

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: routers keep serving at exit
  return *r;
}

struct Definitions {
  std::mutex mu;
  std::vector<std::pair<std::string, std::function<void()>>> pending;  // guarded by mu
};

Definitions& definitions() {
  static Definitions* d = new Definitions;
  return *d;
}

}  // namespace

void Register(const APIPtr& api, std::initializer_list<platform::Router*> routers) {
  const std::string& ep = api->Endpoint();
  std::vector<std::string> paths;
  if (ep.size() > 1 && ep.ends_with("/?")) {
    paths.push_back(ep.substr(0, ep.size() - 1));
    paths.push_back(ep.substr(0, ep.size() - 2));
  } else {
    paths.push_back(ep);
  }
  std::vector<platform::Router*> targets(routers);
  if (targets.empty()) targets.push_back(&platform::DefaultRouter());
  // The copy of api in the closure keeps the endpoint alive as long as a router holds the handler.
  platform::Handler serve = [api](platform::ResponseWriter& w, platform::Request& r) {
    api->ServeHTTP(w, r);
  };
  for (const auto& p : paths) {
    for (platform::Router* router : targets) {
      router->Handle(p, serve, api->Lane());
    }
    // Comes after the routers, so a path that one of them refuses is not recorded.
    registry()[p] = api;
  }
}

const Registry& Registered() { return registry(); }

Registrar::Registrar(std::string name, std::function<void()> define) {
  Definitions& d = definitions();
  std::scoped_lock lock(d.mu);
  d.pending.emplace_back(std::move(name), std::move(define));
}

void RegisterAll() {
  std::vector<std::pair<std::string, std::function<void()>>> todo;
  {
    Definitions& d = definitions();
    std::scoped_lock lock(d.mu);
    // Taking the queue out under the lock lets the definitions run without it: one that creates a
    // Registrar doesn't deadlock, and the new definition waits for the next RegisterAll.
    todo.swap(d.pending);
  }
  std::stable_sort(todo.begin(), todo.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [name, define] : todo) define();
}

}  // namespace ziv
