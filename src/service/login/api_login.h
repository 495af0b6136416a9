// Login through the outside user-management service: GET /api/login passes on the
// description of the login form, POST /api/login forwards the posted form fields and
// keeps the returned token, with a fresh query scope, in the token cache.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "platform/context.h"
#include "ziv/arg/args.h"
#include "ziv/handler/handler.h"

namespace ziv::api {
class API;
}

namespace vantreld {

class tokenCache;

// Sent with every call so that the user-management service knows which application
// asks.
inline constexpr std::string_view kRealm = "vantrel";
// The login lifetime asked of the user-management service (its own affair; a token
// lives here as long as the token cache keeps it).
inline constexpr std::string_view kLoginTTL = "86400";
// The cookie that carries the token to the browser.
inline constexpr std::string_view kViewerCookie = "vantrel_viewer";

// The paths of the two calls, after the base address.
inline constexpr std::string_view kLoginSpecPath = "/api/um/login/spec";
inline constexpr std::string_view kLoginPath = "/api/um/login";

// One input field of a login method.
struct loginArg {
  std::string id;  // the name under which the value is posted
  std::string icon;  // left out of the JSON form when empty
  std::string type;
  std::string label;
  std::string hint;
};

// One login method.
struct loginAuth {
  int64_t id = 0;
  std::string type;
  std::optional<std::vector<loginArg>> args;  // nullopt: the service sent none (JSON null)
};

// The login form description, with only the keys the GUI uses.
struct loginSpec {
  std::optional<std::vector<loginAuth>> auths;
  int64_t mfa = 0;
};

// What a successful login answers.
struct loginAnswer {
  uint64_t id = 0;
  std::string token;
};

// JSON conversions: reading drops keys the type lacks, leaves missing keys at their
// zero value and raises on a value of the wrong type.
loginArg tag_invoke(boost::json::value_to_tag<loginArg>, const boost::json::value& v);
loginAuth tag_invoke(boost::json::value_to_tag<loginAuth>, const boost::json::value& v);
loginSpec tag_invoke(boost::json::value_to_tag<loginSpec>, const boost::json::value& v);
loginAnswer tag_invoke(boost::json::value_to_tag<loginAnswer>, const boost::json::value& v);
void tag_invoke(boost::json::value_from_tag, boost::json::value& v, const loginArg& a);
void tag_invoke(boost::json::value_from_tag, boost::json::value& v, const loginAuth& a);
void tag_invoke(boost::json::value_from_tag, boost::json::value& v, const loginSpec& s);

// The base address of the user-management service, asked for on every call.
// Thread-safe.
using umsAddress = std::function<std::string()>;

// Fetches the login form description from the user-management service at base
// address ums. Raises the call's error: the service's own envelope (a ziv::Reply) when
// it refuses, a plain failure for a transport, status or decoding error.
loginSpec fetchLoginSpec(const platform::ContextPtr& ctx, const std::string& ums);

// Logs in at the user-management service at ums with the client's form fields (realm
// and ttl replaced by ours). On success keeps the answer's token in `tokens` with a
// new scope of the answer's user and returns the answer; raises like fetchLoginSpec,
// storing nothing.
loginAnswer loginAs(const platform::ContextPtr& ctx, const std::string& ums, tokenCache& tokens,
                    const ziv::arg::RawArgs& fields);

// The Set-Cookie value that hands the token to the browser: path "/", HTTP-only, no
// expiry. Bytes that a cookie value cannot hold are dropped; a value with a blank or a
// comma is quoted.
std::string viewerCookie(std::string_view token);

// GET /api/login: answers 200 with the login form description of the service at ums.
// Raises the call's error (see fetchLoginSpec): a refusal reaches the client as the
// service's envelope.
ziv::handler::ActionResult handleLoginGet(const std::string& ums, platform::Request& r);

// POST /api/login: forwards the request's undeclared arguments as the login form to
// the service at ums; on success keeps the token in `tokens` (see loginAs), sets the
// viewer cookie and answers 200 with {"token"}. Raises the call's error, with nothing
// stored and no cookie set.
ziv::handler::ActionResult handleLoginPost(tokenCache& tokens, const std::string& ums, ziv::arg::Args& args,
                                           platform::ResponseWriter& w, platform::Request& r);

// The endpoint "/api/login" with both handlers, calling the user-management service at
// the address `ums` gives and keeping tokens in `tokens`, which must outlive it. The
// service registers it at initialisation with the process-wide token cache and
// utils::UMS.
std::shared_ptr<ziv::api::API> loginAPI(tokenCache& tokens, umsAddress ums);

}  // namespace vantreld
