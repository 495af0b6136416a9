// Suggestions for building filters: the index key names most recently submitted.
#pragma once

#include <boost/json/fwd.hpp>
#include <memory>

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

// The 20 key names last submitted as index keys, newest first, as a JSON array.
boost::json::value suggestKeys(const platform::ContextPtr& ctx, rowmill::Operator& db);

// The endpoint's action, after the access check, with its statements on db.
ziv::handler::ActionResult handleFKeyGet(rowmill::Operator& db, ziv::arg::Args& args, platform::Request& r);

// The endpoint "/api/f/key" with its handlers, on the pool and token cache of deps. The
// service registers it at initialisation with ServiceViewerDeps().
std::shared_ptr<ziv::api::API> fKeyAPI(const viewerDeps& deps);

}  // namespace vantreld
