// The scatter points of the calls in a viewer's scope: start time, duration and
// whether the call failed, for the GUI's duration-over-time chart.
#pragma once

#include <cstdint>
#include <memory>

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

class scope;
struct viewerDeps;

inline constexpr int64_t kMaxPoints = 5000;

// {"points":[{"id","t","spent","failed"}],"truncated":bool}: the newest `limit` calls
// that match s as the list counts them (its filters and time window), newest first; t
// in Unix milliseconds, spent in nanoseconds. In whole-trace mode the first `limit`
// spans of the walk, newest first. Raises statement failures.
boost::json::value listPoints(const platform::ContextPtr& ctx, rowmill::Operator& db, const scope& s, int64_t limit);

// The endpoint "/api/points" with its handler, on the pool and token cache of deps. The
// service registers it at initialisation with ServiceViewerDeps().
std::shared_ptr<ziv::api::API> pointsAPI(const viewerDeps& deps);

}  // namespace vantreld
