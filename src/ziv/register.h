// Endpoints and their registration. An endpoint is one URL path with one handler per
// HTTP method; registering it routes its path(s) to it and records it for the API
// listing. Registration happens before serving starts; afterwards the registry is
// read-only.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.h"

namespace platform {
class Router;
}

namespace ziv {

struct ApiSpec;
class Printer;
using PrinterPtr = std::shared_ptr<const Printer>;

// What the router, the registry and the API listing see of an endpoint.
class API {
 public:
  virtual ~API() = default;
  // The path pattern, always beginning with "/".
  virtual const std::string& Endpoint() const = 0;
  // Serves one request; called by the router on many threads at once.
  virtual void ServeHTTP(platform::ResponseWriter& w, platform::Request& r) = 0;
  // The descriptions of the visible handlers, in no fixed order.
  virtual std::vector<ApiSpec> Spec(const PrinterPtr& printer) const = 0;
  // Where the server runs it: on a socket thread when serving never blocks, on the
  // quick pool when it waits on local files only, else on the worker pool.
  virtual platform::Dispatch Lane() const { return platform::Dispatch::kWorker; }
};
using APIPtr = std::shared_ptr<API>;

// Routes the endpoint with each router (the process-wide one when none is given) and
// records it in the registry. A pattern of more than one character ending in "/?"
// routes both the subtree ("/x/") and the bare path ("/x"), with the endpoint's Lane. A later registration of the same path replaces
// the registry entry; the router raises on a path it already routes. Not for use
// while serving.
void Register(const APIPtr& api, std::initializer_list<platform::Router*> routers = {});

// Registered path -> endpoint.
using Registry = std::map<std::string, APIPtr, std::less<>>;
const Registry& Registered();

// Registration at program initialisation. Endpoint files declare a namespace-scope
//   const ziv::Registrar kRegistrar("/api/version", [] { ziv::Register(...); });
// and main calls RegisterAll() first thing: the definitions then run in the order of
// their names (byte order), whatever order the linker put the files in, and a failure
// raised while defining an endpoint reaches main instead of static initialisation.
class Registrar {
 public:
  Registrar(std::string name, std::function<void()> define);
};

// Runs every Registrar definition not yet run, ordered by name. Raises what a
// definition raises (start-up then ends). Idempotent.
void RegisterAll();

}  // namespace ziv
