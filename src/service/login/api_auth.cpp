/*
 * Hands out viewer tokens without a login. A request first offers the token it has; when the cache
 * does not know it, the trust check decides between a new token and a refusal. The registered
 * endpoint works on the same Viewers() cache as the login endpoint, so tokens from either are
 * found here.
 */
#include "service/login/api_auth.h"

#include <boost/json.hpp>

#include "platform/http.h"
#include "service/startup/conf.h"
#include "service/viewer/scope.h"
#include "service/viewer/viewer.h"
#include "utils/misc.h"
#include "ziv/api/api.h"
#include "ziv/register.h"

namespace vantreld {

namespace {

ziv::Reply tokenReply(const std::string& token) {
  boost::json::object data;
  data["token"] = token;
  return ziv::Reply(200).WithData(boost::json::value(std::move(data)));
}

}  // namespace

ziv::handler::ActionResult handleAuthGet(tokenCache& tokens, const trustCheck& trusted, ziv::arg::Args& args,
                                         platform::Request& r) {
  std::string t = ziv::arg::Get<std::string>(args, "t");
  // Looked up before the trust check: a caller outside the trusted networks still gets a known
  // token back.
  if (tokens.Get(t)) return tokenReply(t);
  if (!trusted(r)) return ziv::Reply(401);
  std::string token = utils::Ident(16);
  // Stored before the reply, with 0 where a login puts the answer's id.
  tokens.Set(token, std::make_shared<scope>(0));
  return tokenReply(token);
}

namespace {}  // namespace

std::shared_ptr<ziv::api::API> authAPI(tokenCache& tokens, trustCheck trusted) {
  auto action = [&tokens, trusted = std::move(trusted)](ziv::arg::Args& args, platform::ResponseWriter&,
                                                        platform::Request& r) {
    return handleAuthGet(tokens, trusted, args, r);
  };
  return ziv::api::New("/api/auth")
      ->WithHandlers(ziv::handler::GET()
                         .WithHelp("获取访问令牌（仅安全网络可用）")
                         .WithParams(ziv::param::New<std::string>("t").WithHelp("访问令牌"))
                         .WithActions(action));
}

namespace {

const ziv::Registrar kRegistrar("/api/auth", [] {
  ziv::Register(authAPI(Viewers(), [](const platform::Request& r) { return Config().IsTrusted(r); }));
});

}  // namespace

}  // namespace vantreld
