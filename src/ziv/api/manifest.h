// The API listing endpoint: describes every registered endpoint, behind the
// trusted-network guard, gzip-compressed for clients that accept it.
#pragma once

#include <memory>
#include <string_view>

#include "ziv/api/api.h"
#include "ziv/ipnet.h"

namespace ziv {

// The listing endpoint for path ("/" put in front when missing). Requests from outside
// loopback and range (null: loopback only) are answered 404; a trusted proxy's
// X-Forwarded-For names the client. The caller registers it.
std::shared_ptr<api::API> ListAPIs(std::string_view path, NetRangePtr range = nullptr);

}  // namespace ziv
