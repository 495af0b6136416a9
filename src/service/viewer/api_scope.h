// GET /api/scope: the raw query scope of the caller's token.
#pragma once

#include <memory>

#include "ziv/handler/handler.h"

namespace ziv::api {
class API;
}

namespace vantreld {

class tokenCache;

// Replies with the scope's raw form: {"id","since","until","query","cols"}.
ziv::handler::ActionResult handleScopeGet(ziv::arg::Args& args, platform::ResponseWriter& w,
                                          platform::Request& r);

// The endpoint "/api/scope" with its handlers, checking tokens in `tokens`. The
// service registers it at initialisation with the process-wide token cache.
std::shared_ptr<ziv::api::API> scopeAPI(tokenCache& tokens);

}  // namespace vantreld
