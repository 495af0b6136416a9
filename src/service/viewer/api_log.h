// The detail of one call record: its fields, reply and index/property values as an
// ordered list of labelled entries.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// The entries of the record `id`, in display order: {"key"[,"type"][,"val"]}, "___"
// separating the groups. Raises a 404 ziv::Reply "not found" when there is no such
// record, and statement failures.
boost::json::value logDetail(const platform::ContextPtr& ctx, rowmill::Operator& db, const std::string& id);

// The stored reply text as a JSON value: objects with their members sorted by name and
// every number as a double. Text that is not JSON gives the text "vantreld: " and the
// reader's error message.
boost::json::value replyJSON(std::string_view text);

// The endpoint's action, after the access check, with its statements on db.
ziv::handler::ActionResult handleLogGet(rowmill::Operator& db, ziv::arg::Args& args, platform::Request& r);

// nanos as an RFC 3339 date and time in the server's local zone with up to nine
// fraction digits, trailing zeros dropped ("2025-04-01T18:00:00.123+08:00"; "Z" for
// UTC); 0 gives "".
std::string formatTime(int64_t nanos);
// As formatTime of a column's text read as a base-10 integer (anything else, and a
// missing value, count as 0).
std::string formatTime(const std::optional<std::string>& column);

// formatDuration of the nanoseconds, but "" for 0.
std::string formatElapsed(int64_t nanos);
std::string formatElapsed(const std::optional<std::string>& column);

// A column's text read as a base-10 integer; 0 when missing or not a number.
int64_t columnInt(const std::optional<std::string>& column);

// The endpoint "/api/log/{id}" with its handlers, on the pool and token cache of deps. The
// service registers it at initialisation with ServiceViewerDeps().
std::shared_ptr<ziv::api::API> logAPI(const viewerDeps& deps);

}  // namespace vantreld
