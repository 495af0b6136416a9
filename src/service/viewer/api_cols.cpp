/*
 * Reads and replaces the extra columns a viewer has chosen. Both handlers put a timeout on the
 * request's context, take the scope that the access check stored, and load the catalogue again
 * through getCols, so a choice is judged against the columns known at that moment. Reading splits
 * the catalogue into chosen and remaining columns; writing checks the ids first and then changes
 * the shared scope.
 */
#include "service/viewer/api_cols.h"

#include <algorithm>
#include <boost/json.hpp>

#include "rowmill/rowmill.h"
#include "service/viewer/actions.h"
#include "service/viewer/api_logs.h"
#include "service/viewer/scope.h"
#include "utils/ctx.h"
#include "utils/misc.h"
#include "ziv/api/api.h"
#include "ziv/register.h"
#include "ziv/reply.h"

namespace vantreld {

namespace {

boost::json::object colEntry(const std::string& id, const std::string& name) {
  boost::json::object o;
  o["id"] = id;
  o["name"] = name;
  return o;
}

}  // namespace

// With args and reply in the catalogue and a scope holding reply, gone, reply, sel gets reply and
// rem gets args: gone is not in the catalogue, and the second reply is no longer found because the
// first one erased it.
boost::json::value listCols(const platform::ContextPtr& ctx, rowmill::Operator& db, const scope& s) {
  colCatalogue cols = getCols(ctx, db);
  boost::json::array sel;
  for (const auto& id : s.Cols()) {
    auto it = cols.find(id);
    if (it == cols.end() || it->second.empty()) continue;
    sel.push_back(colEntry(it->first, it->second));
    // Erasing leaves in cols just what rem has to show; it comes after the push because it
    // invalidates the iterator.
    cols.erase(it);
  }
  // Pairs a sort key with an iterator, so the key is computed once per column and not at every
  // comparison; cols must not change from here on.
  std::vector<std::pair<std::string, colCatalogue::const_iterator>> rest;
  rest.reserve(cols.size());
  for (auto it = cols.begin(); it != cols.end(); ++it)
    rest.emplace_back(utils::SortByPinyinInitial(it->second), it);
  // Columns with equal keys keep the catalogue's order.
  std::stable_sort(rest.begin(), rest.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  boost::json::array rem;
  for (const auto& [key, it] : rest) rem.push_back(colEntry(it->first, it->second));
  boost::json::object out;
  out["sel"] = std::move(sel);
  out["rem"] = std::move(rem);
  return out;
}

void setCols(const platform::ContextPtr& ctx, rowmill::Operator& db, scope& s,
             const std::vector<std::string>& cols) {
  colCatalogue known = getCols(ctx, db);
  // An empty list passes this loop and goes on to SetCols.
  for (const auto& c : cols) {
    if (!known.count(c)) throw ziv::Reply(400).WithHelp("'' is not a valid column");
  }
  s.SetCols(cols);
}

ziv::handler::ActionResult handleColsGet(rowmill::Operator& db, ziv::arg::Args& args, platform::Request& r) {
  platform::ContextPtr ctx = utils::CtxWithTimeout(r.Context());
  // Works on a copy, so a POST with the same token cannot change the chosen list while the answer
  // is built.
  scope snapshot(*scopeOf(args));
  return ziv::Reply(200).WithData(listCols(ctx, db, snapshot));
}

ziv::handler::ActionResult handleColsPost(rowmill::Operator& db, ziv::arg::Args& args, platform::Request& r) {
  platform::ContextPtr ctx = utils::CtxWithTimeout(r.Context());
  auto [cols, err] = ziv::arg::GetCSV<std::string>(args, "cols");
  vow::Assert(err);
  setCols(ctx, db, *scopeOf(args), cols);
  return ziv::Reply(200);
}

namespace {}  // namespace

std::shared_ptr<ziv::api::API> colsAPI(const viewerDeps& deps) {
  return ziv::api::New("/api/cols")
      ->WithHandlers(
          ziv::handler::GET()
              .WithHelp("获取用户的表头配置")
              .WithParams(tokenParam())
              .WithReplySpec(ziv::Reply(200).WithData(boost::json::value{
                  {"sel", boost::json::array{boost::json::object{{"id", "args"}, {"name", "有效参数"}}}},
                  {"rem", boost::json::array{boost::json::object{{"id", "reply"}, {"name", "返回结果"}}}}}))
              .WithActions(checkAuth(deps.tokens), onPool(deps.pool, handleColsGet)),
          ziv::handler::POST()
              .WithHelp("设置用户的表头配置")
              .WithParams(tokenParam(), ziv::param::New<std::string>("cols").WithHelp("表头配置（CSV）"))
              .WithActions(checkAuth(deps.tokens), onPool(deps.pool, handleColsPost)));
}

namespace {

const ziv::Registrar kRegistrar("/api/cols", [] { ziv::Register(colsAPI(ServiceViewerDeps())); });

}  // namespace

}  // namespace vantreld
