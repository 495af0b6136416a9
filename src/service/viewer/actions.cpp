/*
 * Supplies the steps that viewer endpoints chain together. checkAuth turns the argument "t" into a
 * scope and stores it in the argument bag; an action wrapped by onPool then calls the pool getter
 * and works on the database it returns. scopeOf reads the scope back, so it depends on checkAuth
 * having run earlier in the same chain.
 */
#include "service/viewer/actions.h"

#include "rowmill/db.h"
#include "service/startup/conf.h"
#include "service/viewer/scope.h"
#include "service/viewer/viewer.h"
#include "vow/vow.h"
#include "ziv/arg/args.h"
#include "ziv/reply.h"

namespace vantreld {

viewerDeps ServiceViewerDeps() { return viewerDeps{.pool = &ServicePool, .tokens = Viewers()}; }

ziv::handler::Action checkAuth(tokenCache& tokens) {
  return [&tokens](ziv::arg::Args& args, platform::ResponseWriter&,
                   platform::Request&) -> ziv::handler::ActionResult {
    std::shared_ptr<scope> s = tokens.Get(ziv::arg::Get<std::string>(args, "t"));
    if (!s) return ziv::Reply(401);
    return &args.WithContext(kScopeKey, s);
  };
}

ziv::handler::Action onPool(std::function<rowmill::DB&()> pool, dbAction action) {
  return [pool = std::move(pool), action](ziv::arg::Args& args, platform::ResponseWriter&,
                                          platform::Request& r) { return action(pool(), args, r); };
}

std::shared_ptr<scope> scopeOf(const ziv::arg::Args& args) {
  const auto* s = args.ContextAs<std::shared_ptr<scope>>(kScopeKey);
  // Tests both the entry and the pointer in it, so callers may dereference the result unchecked.
  vow::Assert(s != nullptr && *s != nullptr, "no scope in the request: access check missing");
  return *s;
}

ziv::param::param<std::string> tokenParam() {
  return ziv::param::New<std::string>("t").WithHelp("访问令牌").IsRequired();
}

}  // namespace vantreld
