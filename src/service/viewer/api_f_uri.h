// Suggestions for building filters: the request paths of one service.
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

// The 10 paths of service svc seen most recently, newest first; when uri is not empty
// only paths that contain it (it is a LIKE pattern fragment: "%" and "_" match any).
boost::json::value suggestPaths(const platform::ContextPtr& ctx, rowmill::Operator& db,
                                const std::string& svc, const std::string& uri);

// The endpoint's action, after the access check, with its statements on db.
ziv::handler::ActionResult handleFUriGet(rowmill::Operator& db, ziv::arg::Args& args, platform::Request& r);

// The endpoint "/api/f/uri" with its handlers, on the pool and token cache of deps. The
// service registers it at initialisation with ServiceViewerDeps().
std::shared_ptr<ziv::api::API> fUriAPI(const viewerDeps& deps);

}  // namespace vantreld
