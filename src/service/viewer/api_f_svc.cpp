/*
 * Answers a GET with the service names for building filters. The handler puts a timeout on the
 * request's context, and suggestServices turns the rows of one fixed statement into a flat JSON
 * array. The viewer's scope plays no part, so filters already set do not narrow the list.
 */
#include "service/viewer/api_f_svc.h"

#include <boost/json.hpp>

#include "rowmill/rowmill.h"
#include "service/viewer/actions.h"
#include "service/viewer/scope.h"
#include "utils/ctx.h"
#include "ziv/api/api.h"
#include "ziv/register.h"

namespace vantreld {

boost::json::value suggestServices(const platform::ContextPtr& ctx, rowmill::Operator& db) {
  boost::json::array out;
  // The summary has a service name beside a path, so a service with several paths would repeat
  // without DISTINCT. There is no LIMIT: the list grows with the number of services.
  rowmill::FetchRow(db.QueryContext(ctx, "SELECT DISTINCT svcname FROM api_path_summary ORDER BY svcname"),
                    [&](const rowmill::Record& r) {
                      out.emplace_back(r.Text("svcname"));
                      return true;
                    });
  return out;
}

ziv::handler::ActionResult handleFSvcGet(rowmill::Operator& db, ziv::arg::Args&, platform::Request& r) {
  platform::ContextPtr ctx = utils::CtxWithTimeout(r.Context());
  return ziv::Reply(200).WithData(suggestServices(ctx, db));
}

std::shared_ptr<ziv::api::API> fSvcAPI(const viewerDeps& deps) {
  return ziv::api::New("/api/f/svc")
      ->WithHandlers(ziv::handler::GET()
                         .WithHelp("获取服务名称列表")
                         .WithParams(tokenParam())
                         .WithReplySpec(ziv::Reply(200).WithData(boost::json::value{"mavo", "tyq"}))
                         .WithActions(checkAuth(deps.tokens), onPool(deps.pool, handleFSvcGet)));
}

namespace {

const ziv::Registrar kRegistrar("/api/f/svc", [] { ziv::Register(fSvcAPI(ServiceViewerDeps())); });

}  // namespace

}  // namespace vantreld
