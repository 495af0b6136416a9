// The spans of one trace with their raw times, for the GUI's timeline: the log list
// only gives start times to the second and durations as display texts.
#pragma once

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

// At most this many spans of one trace are returned; "more" tells the GUI when a trace
// holds more.
inline constexpr int64_t kMaxSpans = 5000;

// The trace id of `trace`: the second "-"-separated field of a record id, or the text
// itself when it holds no "-". Empty when that is not a non-empty run of hexadecimal
// digits, so that no LIKE wildcard reaches the walk.
std::string spanTraceID(const std::string& trace);

// {"spans":[...],"more":bool}: the spans of the trace walked from its roots as the list
// walks it (parents first, then by start time), each {"id","prev","span","depth",
// "svcname","api_path","http_method","start_nano","spent_nano"}. The two times are
// decimal texts of nanoseconds, since a JSON number cannot hold them exactly in a
// browser. Raises statement failures.
boost::json::value listSpans(const platform::ContextPtr& ctx, rowmill::Operator& db, const std::string& traceID);

// The endpoint's action, after the access check, with its statements on db: 400 for a
// trace argument without a trace id.
ziv::handler::ActionResult handleSpansGet(rowmill::Operator& db, ziv::arg::Args& args, platform::Request& r);

// The endpoint "/api/spans" with its handler, on the pool and token cache of deps. The
// service registers it at initialisation with ServiceViewerDeps().
std::shared_ptr<ziv::api::API> spansAPI(const viewerDeps& deps);

}  // namespace vantreld
