/*
 * Answers a GET with values recorded under one index key, for building filters. The handler passes
 * "key" and "val" on under a context with a timeout, and suggestValues extends a base statement by
 * a pattern condition when "val" is not empty. Text and bound values grow together, so their order
 * has to stay the same.
 */
#include "service/viewer/api_f_val.h"

#include <boost/json.hpp>

#include "rowmill/rowmill.h"
#include "service/viewer/actions.h"
#include "service/viewer/scope.h"
#include "utils/ctx.h"
#include "ziv/api/api.h"
#include "ziv/register.h"

namespace vantreld {

boost::json::value suggestValues(const platform::ContextPtr& ctx, rowmill::Operator& db,
                                 const std::string& key, const std::string& val) {
  // The same value can be stored for many records, so without DISTINCT one frequent value could
  // fill all 10 places.
  std::string sql = "SELECT DISTINCT idx_val FROM api_call_index WHERE idx_key=?";
  rowmill::Args args{key};
  if (!val.empty()) {
    sql += " AND idx_val LIKE ?";
    // Matches anywhere in the value: "0013" is bound as "%0013%" and finds "13600136000".
    args.emplace_back("%" + val + "%");
  }
  // The sort comes before the cut, so the result is the first 10 matches in the column's order,
  // not an arbitrary 10.
  sql += " ORDER BY idx_val LIMIT 10";
  boost::json::array out;
  rowmill::FetchRow(db.QueryContext(ctx, sql, args), [&](const rowmill::Record& r) {
    out.emplace_back(r.Text("idx_val"));
    return true;
  });
  return out;
}

ziv::handler::ActionResult handleFValGet(rowmill::Operator& db, ziv::arg::Args& args, platform::Request& r) {
  platform::ContextPtr ctx = utils::CtxWithTimeout(r.Context());
  return ziv::Reply(200).WithData(suggestValues(ctx, db, ziv::arg::Get<std::string>(args, "key"),
                                                ziv::arg::Get<std::string>(args, "val")));
}

std::shared_ptr<ziv::api::API> fValAPI(const viewerDeps& deps) {
  return ziv::api::New("/api/f/val")
      ->WithHandlers(
          ziv::handler::GET()
              .WithHelp("获取API索引值列表")
              .WithParams(tokenParam(), ziv::param::New<std::string>("key").WithHelp("索引键名").IsRequired(),
                          ziv::param::New<std::string>("val").WithHelp("索引值（模糊匹配）"))
              .WithReplySpec(ziv::Reply(200).WithData(boost::json::value{"13600136000", "13901234567"}))
              .WithActions(checkAuth(deps.tokens), onPool(deps.pool, handleFValGet)));
}

namespace {

const ziv::Registrar kRegistrar("/api/f/val", [] { ziv::Register(fValAPI(ServiceViewerDeps())); });

}  // namespace

}  // namespace vantreld
