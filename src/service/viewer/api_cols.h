// The column configuration: which extra columns a viewer's log list shows, in order.
#pragma once

#include <boost/json/fwd.hpp>
#include <memory>
#include <string>
#include <vector>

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

// {"sel","rem"}: the scope's chosen columns that the catalogue still holds, in the
// scope's order, and the other catalogue columns ordered by the pinyin sort key of
// their names; each entry {"id","name"}. Raises statement failures.
boost::json::value listCols(const platform::ContextPtr& ctx, rowmill::Operator& db, const scope& s);

// Replaces the scope's chosen columns with cols when every item is a column id of the
// catalogue; otherwise raises the 400 ziv::Reply "'' is not a valid column" and leaves
// the scope alone.
void setCols(const platform::ContextPtr& ctx, rowmill::Operator& db, scope& s,
             const std::vector<std::string>& cols);

// The endpoint's actions, after the access check, with their statements on db.
ziv::handler::ActionResult handleColsGet(rowmill::Operator& db, ziv::arg::Args& args, platform::Request& r);
ziv::handler::ActionResult handleColsPost(rowmill::Operator& db, ziv::arg::Args& args, platform::Request& r);

// The endpoint "/api/cols" with its handlers, on the pool and token cache of deps. The
// service registers it at initialisation with ServiceViewerDeps().
std::shared_ptr<ziv::api::API> colsAPI(const viewerDeps& deps);

}  // namespace vantreld
