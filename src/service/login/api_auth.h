// Token issue without login, for callers on a trusted network.
#pragma once

#include <functional>
#include <memory>

#include "ziv/handler/handler.h"

namespace ziv::api {
class API;
}

namespace vantreld {

class tokenCache;

// True when the request comes from a trusted network. Thread-safe.
using trustCheck = std::function<bool(const platform::Request&)>;

// GET /api/auth: a token that `tokens` holds is echoed back (and renewed); otherwise a
// caller that `trusted` admits gets a new token with a fresh scope, and anyone else a
// 401 reply.
ziv::handler::ActionResult handleAuthGet(tokenCache& tokens, const trustCheck& trusted, ziv::arg::Args& args,
                                         platform::Request& r);

// The endpoint "/api/auth" with its handlers, issuing tokens into `tokens`, which must
// outlive it. The service registers it at initialisation with the process-wide token
// cache and the configuration's trusted networks, judged by the connection's peer
// address only.
std::shared_ptr<ziv::api::API> authAPI(tokenCache& tokens, trustCheck trusted);

}  // namespace vantreld
