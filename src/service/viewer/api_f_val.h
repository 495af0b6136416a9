// Suggestions for building filters: the values of one index key.
#pragma once

#include <boost/json/fwd.hpp>
#include <memory>
#include <string>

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

// Up to 10 distinct values of index key `key` in ascending order; when val is not
// empty only values that contain it (a LIKE pattern fragment, as for paths).
boost::json::value suggestValues(const platform::ContextPtr& ctx, rowmill::Operator& db,
                                 const std::string& key, const std::string& val);

// The endpoint's action, after the access check, with its statements on db.
ziv::handler::ActionResult handleFValGet(rowmill::Operator& db, ziv::arg::Args& args, platform::Request& r);

// The endpoint "/api/f/val" with its handlers, on the pool and token cache of deps. The
// service registers it at initialisation with ServiceViewerDeps().
std::shared_ptr<ziv::api::API> fValAPI(const viewerDeps& deps);

}  // namespace vantreld
