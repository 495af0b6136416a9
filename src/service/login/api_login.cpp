/*
 * Relays logins to a user-management service. A GET fetches the form's description there, decodes
 * it into the structs and encodes it again for the client. A POST forwards the submitted fields,
 * stores the token of the answer in the shared cache, then returns it both as a cookie and in the
 * JSON body. Failures of the remote calls are raised, so no token is stored or sent after one.
 */
#include "service/login/api_login.h"

#include <memory>

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include "platform/http.h"
#include "service/viewer/scope.h"
#include "service/viewer/viewer.h"
#include "utils/consts.h"
#include "utils/http.h"
#include "vow/vow.h"
#include "ziv/api/api.h"
#include "ziv/json.h"
#include "ziv/register.h"

namespace vantreld {

namespace {

// Reads the member naming key (as call records are read) into out; an absent key or a
// JSON null leaves out as it is.
template <class T>
void field(const boost::json::object& o, std::string_view key, T& out) {
  // Absent and null both keep the default, but a value of the wrong type raises in value_to.
  const boost::json::value* v = ziv::FindMember(o, key);
  if (v != nullptr && !v->is_null()) out = boost::json::value_to<T>(*v);
}

// The object a record is read from; raises for anything but an object.
const boost::json::object& objectOf(const boost::json::value& v, std::string_view what) {
  const boost::json::object* o = v.if_object();
  vow::Assert(o != nullptr, "decode data: %s must be an object", what);
  return *o;
}

// Printable ASCII except the quote, semicolon and backslash. Space and comma pass, which is why
// viewerCookie has to quote.
bool cookieByte(unsigned char b) { return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\'; }

}  // namespace

// A null yields a default object instead of an error, while a string or array raises in objectOf.
// Members not read here are ignored. The three readers below follow the same rules.
loginArg tag_invoke(boost::json::value_to_tag<loginArg>, const boost::json::value& v) {
  loginArg a;
  if (v.is_null()) return a;
  const auto& o = objectOf(v, "a login field");
  field(o, "id", a.id);
  field(o, "icon", a.icon);
  field(o, "type", a.type);
  field(o, "label", a.label);
  field(o, "hint", a.hint);
  return a;
}

loginAuth tag_invoke(boost::json::value_to_tag<loginAuth>, const boost::json::value& v) {
  loginAuth a;
  if (v.is_null()) return a;
  const auto& o = objectOf(v, "a login method");
  field(o, "id", a.id);
  field(o, "type", a.type);
  field(o, "args", a.args);
  return a;
}

loginSpec tag_invoke(boost::json::value_to_tag<loginSpec>, const boost::json::value& v) {
  loginSpec s;
  if (v.is_null()) return s;
  const auto& o = objectOf(v, "the login form");
  field(o, "auths", s.auths);
  field(o, "mfa", s.mfa);
  return s;
}

// An answer without a token is accepted here; loginAs is what refuses an empty one.
loginAnswer tag_invoke(boost::json::value_to_tag<loginAnswer>, const boost::json::value& v) {
  loginAnswer a;
  if (v.is_null()) return a;
  const auto& o = objectOf(v, "the login answer");
  field(o, "id", a.id);
  field(o, "token", a.token);
  return a;
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& v, const loginArg& a) {
  boost::json::object o;
  o["id"] = a.id;
  // Only the icon is left out when empty; the other members are written even then.
  if (!a.icon.empty()) o["icon"] = a.icon;
  o["type"] = a.type;
  o["label"] = a.label;
  o["hint"] = a.hint;
  v = std::move(o);
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& v, const loginAuth& a) {
  boost::json::object o;
  o["id"] = a.id;
  o["type"] = a.type;
  // Unset args become null and an empty list becomes [], so the client can tell them apart.
  o["args"] = a.args ? boost::json::value_from(*a.args) : boost::json::value();
  v = std::move(o);
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& v, const loginSpec& s) {
  boost::json::object o;
  o["auths"] = s.auths ? boost::json::value_from(*s.auths) : boost::json::value();
  o["mfa"] = s.mfa;
  v = std::move(o);
}

loginSpec fetchLoginSpec(const platform::ContextPtr& ctx, const std::string& ums) {
  loginSpec spec;
  std::string url = ums + std::string(kLoginSpecPath);
  utils::Values args{{"realm", {std::string(kRealm)}}};
  vow::Assert(utils::HttpReq(ctx, "GET", url, args, utils::ZivReq("GET", url, args, &spec)));
  return spec;
}

loginAnswer loginAs(const platform::ContextPtr& ctx, const std::string& ums, tokenCache& tokens,
                    const ziv::arg::RawArgs& fields) {
  utils::Values args(fields.begin(), fields.end());
  // Set after the copy, so that a client posting its own realm or ttl has it replaced.
  args["realm"] = {std::string(kRealm)};
  args["ttl"] = {std::string(kLoginTTL)};
  loginAnswer answer;
  std::string url = ums + std::string(kLoginPath);
  vow::Assert(utils::HttpReq(ctx, "POST", url, args, utils::ZivReq("POST", url, args, &answer)));
  // An empty token would open every viewer endpoint to requests that send an empty
  // (or no) token, so an answer without one is a failed login.
  vow::Assert(!answer.token.empty(), "login: the user-management service answered without a token");
  tokens.Set(answer.token, std::make_shared<scope>(answer.id));
  return answer;
}

// Drops the bytes a cookie value cannot carry: a semicolon would end the value and start an
// attribute. For example, a;b c becomes ab c, then is quoted for its space. Without an expiry the
// cookie lasts for the browser session, and HttpOnly hides it from scripts.
std::string viewerCookie(std::string_view token) {
  std::string value;
  for (unsigned char c : token) {
    if (cookieByte(c)) value += static_cast<char>(c);
  }
  if (value.find_first_of(" ,") != std::string::npos) value = "\"" + value + "\"";
  return std::string(kViewerCookie) + "=" + value + "; Path=/; HttpOnly";
}

ziv::handler::ActionResult handleLoginGet(const std::string& ums, platform::Request& r) {
  loginSpec spec = fetchLoginSpec(r.Context(), ums);
  return ziv::Reply(200).WithData(boost::json::value_from(spec));
}

ziv::handler::ActionResult handleLoginPost(tokenCache& tokens, const std::string& ums, ziv::arg::Args& args,
                                           platform::ResponseWriter& w, platform::Request& r) {
  // The handler declares no parameters, so the submitted fields are taken from the extras and the
  // form can change without a change here.
  loginAnswer answer = loginAs(r.Context(), ums, tokens, args.Extras());
  w.Header().Add("Set-Cookie", viewerCookie(answer.token));
  boost::json::object data;
  data["token"] = answer.token;
  return ziv::Reply(200).WithData(boost::json::value(std::move(data)));
}

// Both actions call ums on each request, so the address is not fixed at registration. The cache is
// held by reference and must outlive the endpoint.
std::shared_ptr<ziv::api::API> loginAPI(tokenCache& tokens, umsAddress ums) {
  auto get = [ums](ziv::arg::Args&, platform::ResponseWriter&, platform::Request& r) {
    return handleLoginGet(ums(), r);
  };
  auto post = [&tokens, ums](ziv::arg::Args& args, platform::ResponseWriter& w, platform::Request& r) {
    return handleLoginPost(tokens, ums(), args, w, r);
  };
  return ziv::api::New("/api/login")
      ->WithHandlers(ziv::handler::GET().WithHelp("获取登录参数").WithActions(get),
                     ziv::handler::POST().WithHelp("登录系统").WithActions(post));
}

namespace {

const ziv::Registrar kLoginRegistrar("/api/login", [] { ziv::Register(loginAPI(Viewers(), utils::UMS)); });

}  // namespace

}  // namespace vantreld
