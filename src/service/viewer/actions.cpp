#include "service/viewer/actions.h"

#include "service/viewer/scope.h"
#include "service/viewer/viewer.h"
#include "vow/vow.h"
#include "ziv/arg/args.h"
#include "ziv/reply.h"

namespace vantreld {

ziv::handler::ActionResult checkAuth(ziv::arg::Args& args, platform::ResponseWriter&, platform::Request&) {
  std::shared_ptr<scope> s = Viewers().Get(ziv::arg::Get<std::string>(args, "t"));
  if (!s) return ziv::Reply(401);
  return &args.WithContext(kScopeKey, s);
}

std::shared_ptr<scope> scopeOf(const ziv::arg::Args& args) {
  const auto* s = args.ContextAs<std::shared_ptr<scope>>(kScopeKey);
  vow::Assert(s != nullptr && *s != nullptr, "no scope in the request: access check missing");
  return *s;
}

ziv::param::param<std::string> tokenParam() {
  return ziv::param::New<std::string>("t").WithHelp("访问令牌").IsRequired();
}

}  // namespace vantreld
