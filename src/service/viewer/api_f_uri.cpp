/*
 * Answers a GET with request paths of one service, for building filters. The handler passes "svc"
 * and "uri" on under a context with a timeout, and suggestPaths assembles the statement and its
 * bound values side by side before running it. The service always restricts the result; the path
 * fragment does so when it is given.
 */
#include "service/viewer/api_f_uri.h"

#include <boost/json.hpp>

#include "rowmill/rowmill.h"
#include "service/viewer/actions.h"
#include "service/viewer/scope.h"
#include "utils/ctx.h"
#include "ziv/api/api.h"
#include "ziv/register.h"

namespace vantreld {

boost::json::value suggestPaths(const platform::ContextPtr& ctx, rowmill::Operator& db,
                                const std::string& svc, const std::string& uri) {
  // The values in args must stay in the order of the question marks: svc first, then the pattern.
  std::string sql = "SELECT api_path FROM api_path_summary WHERE svcname=?";
  rowmill::Args args{svc};
  if (!uri.empty()) {
    sql += " AND api_path LIKE ?";
    // The wildcards go into the bound value, not into the SQL text: "log" is bound as "%log%" and
    // matches "/api/log/7".
    args.emplace_back("%" + uri + "%");
  }
  // Added last because ORDER BY has to follow the complete WHERE clause.
  sql += " ORDER BY last_seen_nano DESC LIMIT 10";
  boost::json::array out;
  rowmill::FetchRow(db.QueryContext(ctx, sql, args), [&](const rowmill::Record& r) {
    out.emplace_back(r.Text("api_path"));
    return true;
  });
  return out;
}

ziv::handler::ActionResult handleFUriGet(rowmill::Operator& db, ziv::arg::Args& args, platform::Request& r) {
  platform::ContextPtr ctx = utils::CtxWithTimeout(r.Context());
  return ziv::Reply(200).WithData(suggestPaths(ctx, db, ziv::arg::Get<std::string>(args, "svc"),
                                               ziv::arg::Get<std::string>(args, "uri")));
}

std::shared_ptr<ziv::api::API> fUriAPI(const viewerDeps& deps) {
  return ziv::api::New("/api/f/uri")
      ->WithHandlers(
          ziv::handler::GET()
              .WithHelp("获取API路径列表")
              .WithParams(tokenParam(), ziv::param::New<std::string>("svc").WithHelp("服务名称").IsRequired(),
                          ziv::param::New<std::string>("uri").WithHelp("API路径（模糊匹配）"))
              .WithReplySpec(ziv::Reply(200).WithData(boost::json::value{"/api/f/val1", "/api/f/val2"}))
              .WithActions(checkAuth(deps.tokens), onPool(deps.pool, handleFUriGet)));
}

namespace {

const ziv::Registrar kRegistrar("/api/f/uri", [] { ziv::Register(fUriAPI(ServiceViewerDeps())); });

}  // namespace

}  // namespace vantreld
