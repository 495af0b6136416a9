/*
 * Keeps a process-wide list of actions behind a reader-writer lock and builds the guard that
 * answers 404 to untrusted callers. Readers get a copy, so a request walks its own snapshot while
 * the list may grow.
 */
#include "ziv/actors.h"

#include <shared_mutex>

#include "platform/response.h"
#include "vow/vow.h"

namespace ziv {

namespace {

struct globalList {
  std::shared_mutex mu;
  std::vector<handler::Action> actions;  // guarded by mu
};

globalList& globals() {
  // Allocated once and never freed, so it stays usable during static destruction.
  static globalList* g = new globalList;
  return *g;
}

}  // namespace

std::vector<handler::Action> GlobalActions() {
  globalList& g = globals();
  std::shared_lock lock(g.mu);
  return g.actions;
}

void AddGlobalAction(handler::Action a) {
  globalList& g = globals();
  std::unique_lock lock(g.mu);
  g.actions.push_back(std::move(a));
}

handler::Action AllowRemoteFrom(NetRangePtr range, Forwarded fwd) {
  if (!range) range = std::make_shared<NetRange>();
  return [range, fwd](Args& bag, platform::ResponseWriter& w, platform::Request& r) -> handler::ActionResult {
    if (range->IsTrustedRequest(r, fwd)) return &bag;
    platform::Error(w, "Not Found", 404);
    vow::Log("ziv.AllowRemoteFrom: bloked access from %s", r.remoteAddr);
    return handler::ActionResult{};
  };
}

}  // namespace ziv
