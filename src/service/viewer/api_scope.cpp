/*
 * Answers GET /api/scope with the stored query scope that belongs to the caller's token. checkAuth
 * is listed ahead of handleScopeGet, which reads the scope out of args.
 */
#include "service/viewer/api_scope.h"

#include "service/viewer/actions.h"
#include "service/viewer/scope.h"
#include "service/viewer/viewer.h"
#include "ziv/api/api.h"
#include "ziv/register.h"

namespace vantreld {

ziv::handler::ActionResult handleScopeGet(ziv::arg::Args& args, platform::ResponseWriter&,
                                          platform::Request&) {
  return ziv::Reply(200).WithData(scopeOf(args)->Raw());
}

std::shared_ptr<ziv::api::API> scopeAPI(tokenCache& tokens) {
  return ziv::api::New("/api/scope")
      ->WithHandlers(ziv::handler::GET()
                         .WithHelp("获取访问令牌信息（当前查询条件等）")
                         .WithParams(tokenParam())
                         .WithActions(checkAuth(tokens), handleScopeGet));
}

namespace {

// Viewers() is called inside the lambda, so the token cache isn't touched before the registrar
// runs it.
const ziv::Registrar kRegistrar("/api/scope", [] { ziv::Register(scopeAPI(Viewers())); });

}  // namespace

}  // namespace vantreld
