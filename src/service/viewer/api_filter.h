// /api/filter: the filters and time window of the caller's scope. Filter keys: "api"
// (request path), "svc" (service name), "trace" (one record id: the list walks its
// trace), "idx." + an index key name, and the bounds "since" and "until"
// ("yyyy-mm-dd hh:nn:ss", read as UTC).
#pragma once

#include <memory>

#include "ziv/handler/handler.h"

namespace ziv::api {
class API;
}

namespace vantreld {

class tokenCache;

// GET: the filter entries. POST: sets key to val, then the entries; repeated key and
// val pairs are set in order as one change, all or none. DELETE: removes key, then the
// entries. An unknown key or a malformed bound answers 400 and leaves the scope
// unchanged.
ziv::handler::ActionResult handleFilterGet(ziv::arg::Args& args, platform::ResponseWriter& w,
                                           platform::Request& r);
ziv::handler::ActionResult handleFilterPost(ziv::arg::Args& args, platform::ResponseWriter& w,
                                            platform::Request& r);
ziv::handler::ActionResult handleFilterDelete(ziv::arg::Args& args, platform::ResponseWriter& w,
                                              platform::Request& r);

// The endpoint "/api/filter" with its handlers, checking tokens in `tokens`. The
// service registers it at initialisation with the process-wide token cache.
std::shared_ptr<ziv::api::API> filterAPI(tokenCache& tokens);

}  // namespace vantreld
