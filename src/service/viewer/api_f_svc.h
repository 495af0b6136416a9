// Suggestions for building filters: the service names.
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

// Every service name of the path summary, in the column's collation order.
boost::json::value suggestServices(const platform::ContextPtr& ctx, rowmill::Operator& db);

// The endpoint's action, after the access check, with its statements on db.
ziv::handler::ActionResult handleFSvcGet(rowmill::Operator& db, ziv::arg::Args& args, platform::Request& r);

// The endpoint "/api/f/svc" with its handlers, on the pool and token cache of deps. The
// service registers it at initialisation with ServiceViewerDeps().
std::shared_ptr<ziv::api::API> fSvcAPI(const viewerDeps& deps);

}  // namespace vantreld
