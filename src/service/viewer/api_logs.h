// The log list: one page of the records that match a viewer's scope, shaped into rows
// of display texts under column headers, and the catalogue of columns a viewer may
// choose.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/context.h"
#include "service/viewer/count.h"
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

// One column of the list.
struct header {
  std::string ID;     // the member of the row objects that carries the column's value
  std::string Name;   // display name
  std::string Width;  // left out of the JSON form when empty
  std::string Fixed;  // "left" for the leading columns; left out when empty
  std::string src;    // "index", "prop", or "" for a field of api_call_record; not shown
};

// {"id","name"[,"width"][,"fixed"]}.
boost::json::value headerJSON(const header& h);

// Column id -> display name: the five record fields a viewer may choose and "index." or
// "prop." + each of the 30 key names seen most recently. Raises statement failures.
using colCatalogue = std::map<std::string, std::string>;
colCatalogue getCols(const platform::ContextPtr& ctx, rowmill::Operator& db);

// The headers of the list for the scope's chosen columns (reads the catalogue for
// their names); without a scope the short list of the four fixed columns.
std::vector<header> getHeader(const platform::ContextPtr& ctx, rowmill::Operator& db, const scope* s);

// The reply data of the list: {"total","list","head"} for page `page` (1-based) of
// `limit` rows of the records that match s. Rows come in page order (newest first or
// slowest first as `order` says, or parents before children when walking a trace);
// the row of a failed call carries "failed":"1". When counting exactly would take
// longer than limits allow, "total" is a lower bound and "estimated" is true (the
// member is absent otherwise). Raises statement failures.
boost::json::value listLogs(const platform::ContextPtr& ctx, rowmill::Operator& db, const scope& s,
                            int64_t limit, int64_t page, const countLimits& limits,
                            listOrder order = listOrder::kTime);

// A duration in nanoseconds as display text: three significant digits below 100
// seconds, whole seconds from there on ("1.23ms", "999ns", "2m30s", "1h0m0s", "0s");
// a negative value is written unrounded with a leading "-".
std::string formatDuration(int64_t nanos);

// The endpoint's action, after the access check, with its statements on db.
ziv::handler::ActionResult handleLogsGet(rowmill::Operator& db, ziv::arg::Args& args, platform::Request& r,
                                         const countLimits& limits);

// The endpoint "/api/logs" with its handlers, on the pool and token cache of deps. The
// service registers it at initialisation with ServiceViewerDeps().
std::shared_ptr<ziv::api::API> logsAPI(const viewerDeps& deps);

}  // namespace vantreld
