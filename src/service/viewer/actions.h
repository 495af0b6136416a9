// What every viewer endpoint is built with, and the access check that runs first in
// every viewer endpoint's chain.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "service/viewer/count.h"
#include "ziv/handler/handler.h"
#include "ziv/param/param.h"

namespace rowmill {
class DB;
class Operator;
}  // namespace rowmill

namespace vantreld {

class scope;
class tokenCache;

// The shared parts a viewer endpoint uses; the pool and the token cache must outlive
// the endpoints built with them. Time is read by the token cache, through the clock it was made with.
struct viewerDeps {
  // The database pool, asked for at request time: the service opens its pool only
  // after the endpoints are defined.
  std::function<rowmill::DB&()> pool;
  // Access token -> the viewer's scope.
  tokenCache& tokens;
  // Bounds of the log list's counts.
  countLimits counts{};
};

// The process-wide pool (ServicePool) and token cache (Viewers), for the endpoints
// the service registers at initialisation.
viewerDeps ServiceViewerDeps();

// The key under which checkAuth hands the token's scope to the next action.
inline constexpr std::string_view kScopeKey = "scope";

// The access check on tokens: looks the argument "t" up in the cache (a hit renews
// the token's hour). Found: puts the token's scope into the bag's context under
// "scope" and lets the chain go on. Not found: ends the request with a 401 reply.
ziv::handler::Action checkAuth(tokenCache& tokens);

// A viewer action that works on the database: given the statements' operator, the
// request's arguments and the request.
using dbAction = std::function<ziv::handler::ActionResult(rowmill::Operator& db, ziv::arg::Args& args,
                                                          platform::Request& r)>;

// The action that runs `action` on the pool that `pool` returns at request time.
ziv::handler::Action onPool(std::function<rowmill::DB&()> pool, dbAction action);

// The scope that checkAuth put into the bag. Raises when there is none (a handler
// whose chain lacks the access check).
std::shared_ptr<scope> scopeOf(const ziv::arg::Args& args);

// The required text parameter "t", the access token.
ziv::param::param<std::string> tokenParam();

}  // namespace vantreld
