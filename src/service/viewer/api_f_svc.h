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

// Every service name of the path summary, in the column's collation order.
boost::json::value suggestServices(const platform::ContextPtr& ctx, rowmill::Operator& db);

// The endpoint's action, after the access check.
ziv::handler::ActionResult handleFSvcGet(ziv::arg::Args& args, platform::ResponseWriter& w,
                                         platform::Request& r);

// The endpoint "/api/f/svc" with its handlers (registered at start-up).
std::shared_ptr<ziv::api::API> fSvcAPI();

}  // namespace vantreld
