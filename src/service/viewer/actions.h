// The access check that runs first in every viewer endpoint's chain.
#pragma once

#include <memory>
#include <string_view>

#include "ziv/handler/handler.h"
#include "ziv/param/param.h"

namespace vantreld {

class scope;

// The key under which checkAuth hands the token's scope to the next action.
inline constexpr std::string_view kScopeKey = "scope";

// Looks the argument "t" up in the token cache (a hit renews the token's hour). Found:
// puts the token's scope into the bag's context under "scope" and lets the chain go
// on. Not found: ends the request with a 401 reply.
ziv::handler::ActionResult checkAuth(ziv::arg::Args& args, platform::ResponseWriter& w, platform::Request& r);

// The scope that checkAuth put into the bag. Raises when there is none (a handler
// whose chain lacks the access check).
std::shared_ptr<scope> scopeOf(const ziv::arg::Args& args);

// The required text parameter "t", the access token.
ziv::param::param<std::string> tokenParam();

}  // namespace vantreld
