// Token issue without login, for callers on a trusted network.
#pragma once

#include <memory>

#include "ziv/handler/handler.h"

namespace ziv::api {
class API;
}

namespace vantreld {

// GET /api/auth: a token the cache holds is echoed back (and renewed); otherwise a
// caller whose connection comes from a trusted network gets a new token with a fresh
// scope, and anyone else a 401 reply. Only the connection's peer address counts.
ziv::handler::ActionResult handleAuthGet(ziv::arg::Args& args, platform::ResponseWriter& w,
                                         platform::Request& r);

// The endpoint "/api/auth" with its handlers (registered at start-up).
std::shared_ptr<ziv::api::API> authAPI();

}  // namespace vantreld
