/*
 * Answers a GET with index key names for building filters. The handler puts a timeout on the
 * request's context, suggestKeys runs one fixed statement under it, and the rows become a flat
 * JSON array. The token is checked but the scope is not consulted, so the suggestions do not
 * depend on the viewer's filters.
 */
#include "service/viewer/api_f_key.h"

#include <boost/json.hpp>

#include "rowmill/rowmill.h"
#include "service/viewer/actions.h"
#include "service/viewer/scope.h"
#include "utils/ctx.h"
#include "ziv/api/api.h"
#include "ziv/register.h"

namespace vantreld {

boost::json::value suggestKeys(const platform::ContextPtr& ctx, rowmill::Operator& db) {
  boost::json::array out;
  // Rows are appended as they arrive, so the statement alone sets the order; no rows give an empty
  // array.
  rowmill::FetchRow(
      db.QueryContext(
          ctx, "SELECT keyname FROM column_summary WHERE idxtype=1 ORDER BY last_seen_nano DESC LIMIT 20"),
      [&](const rowmill::Record& r) {
        out.emplace_back(r.Text("keyname"));
        return true;
      });
  return out;
}

ziv::handler::ActionResult handleFKeyGet(rowmill::Operator& db, ziv::arg::Args&, platform::Request& r) {
  platform::ContextPtr ctx = utils::CtxWithTimeout(r.Context());
  return ziv::Reply(200).WithData(suggestKeys(ctx, db));
}

std::shared_ptr<ziv::api::API> fKeyAPI(const viewerDeps& deps) {
  return ziv::api::New("/api/f/key")
      ->WithHandlers(
          ziv::handler::GET()
              .WithHelp("获取API索引键列表")
              .WithParams(tokenParam())
              .WithReplySpec(ziv::Reply(200).WithData(boost::json::value{"user_login", "network", "device"}))
              .WithActions(checkAuth(deps.tokens), onPool(deps.pool, handleFKeyGet)));
}

namespace {

const ziv::Registrar kRegistrar("/api/f/key", [] { ziv::Register(fKeyAPI(ServiceViewerDeps())); });

}  // namespace

}  // namespace vantreld
