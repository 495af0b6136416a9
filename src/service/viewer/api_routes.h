// The route overview: calls, failures and duration percentiles per service and route
// over a time window, and per minute for one route, read from the roll-up that intake
// keeps (api_route_hour for the window's whole hours, api_route_minute for the rest),
// never from the record table.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/json/fwd.hpp>

#include "platform/context.h"
#include "ziv/handler/handler.h"

namespace rowmill {
class Operator;
}

namespace ziv::api {
class API;
}

namespace vantreld {

struct viewerDeps;

// At most this many routes are returned; "truncated" tells the GUI when there were more.
inline constexpr size_t kMaxRoutes = 1000;

// A window of whole minutes: [first, end) in minutes since the epoch.
struct minuteWindow {
  int64_t first = 0;
  int64_t end = 0;
};

// The whole minutes covering [fromMs, toMs): from rounded down, to rounded up. Both
// must lie within about ±290000 years of 1970 (callers check fromMs < toMs).
minuteWindow wholeMinutes(int64_t fromMs, int64_t toMs);

// The order of the overview's routes: numbers descending, "route" by service, then route.
enum class routeOrder { kCalls, kFailed, kFailedShare, kP50, kP95, kP99, kRoute };

// {"from","to","routes":[{"svc","route","calls","failed","failed_share","p50","p95","p99"}],
// "truncated"} over the window, of one service when svc is not empty. Raises statement
// failures.
boost::json::value listRoutes(const platform::ContextPtr& ctx, rowmill::Operator& db, minuteWindow w,
                              const std::string& svc, routeOrder order);

// {"svc","route","from","to","step":60000,"minutes":[{"t","calls","failed","p50","p95","p99"}]}:
// the minutes of the window in which the route had calls, ascending. Raises statement
// failures.
boost::json::value listRouteMinutes(const platform::ContextPtr& ctx, rowmill::Operator& db, minuteWindow w,
                                    const std::string& svc, const std::string& route);

// The endpoints "/api/routes" and "/api/route" with their handlers, on the pool and
// token cache of deps. The service registers them at initialisation with ServiceViewerDeps().
std::shared_ptr<ziv::api::API> routesAPI(const viewerDeps& deps);
std::shared_ptr<ziv::api::API> routeAPI(const viewerDeps& deps);

}  // namespace vantreld
