/*
 * Serves the calls in a viewer's scope as small points for a chart at /api/points. listPoints
 * takes the ids from the same scope query as the log list, reads only times and failure state for
 * them, sorts in memory and writes the JSON. The handler works on its own copy of the scope, so a
 * change by another request meanwhile does not show.
 */
#include "service/viewer/api_points.h"

#include <algorithm>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "rowmill/rowmill.h"
#include "service/viewer/actions.h"
#include "service/viewer/count.h"
#include "service/viewer/scope.h"
#include "utils/ctx.h"
#include "vantrel/counts.h"
#include "ziv/api/api.h"
#include "ziv/register.h"

namespace vantreld {

namespace {

constexpr int64_t kNanosPerMs = 1000000;

}  // namespace

boost::json::value listPoints(const platform::ContextPtr& ctx, rowmill::Operator& db, const scope& s, int64_t limit) {
  // The list's first page, one row longer than asked: the extra row only tells that
  // more calls match.
  const statement page = s.Query(limit + 1, 1);
  std::vector<std::string> ids;
  rowmill::FetchRow(db.QueryContext(ctx, page.sql, toArgs(page.args)), [&](const rowmill::Record& r) {
    ids.push_back(r.Text("id"));
    return true;
  });
  // With a limit of 2000, 2001 ids mean that more calls match. The extra id is cut off before the
  // second statement, which so binds at most limit ids.
  const bool truncated = static_cast<int64_t>(ids.size()) > limit;
  if (truncated) ids.resize(static_cast<size_t>(limit));

  struct point {
    std::string id;
    int64_t start = 0, spent = 0;
    bool failed = false;
  };
  std::vector<point> points;
  points.reserve(ids.size());
  // Without ids the IN would have no values; the reply then carries an empty points array.
  if (!ids.empty()) {
    rowmill::Args args(ids.begin(), ids.end());
    rowmill::FetchRow(
        db.QueryContext(ctx,
                        "SELECT r.id,r.start_nano,r.spent_nano,f.rec_id AS failed_id FROM api_call_record AS r"
                        " LEFT JOIN api_call_failed AS f ON f.rec_id=r.id WHERE r.id IN " +
                            rowmill::Placeholders(ids.size()),
                        args),
        [&](const rowmill::Record& r) {
          auto f = r.find("failed_id");
          points.push_back({r.Text("id"), r.Int("start_nano"), r.Int("spent_nano"), f != r.end() && f->second});
          return true;
        });
  }
  // The fetch by id has no order of its own. Equal start times go by id, descending, so the same
  // calls come out in the same order each time.
  std::sort(points.begin(), points.end(), [](const point& a, const point& b) {
    return a.start != b.start ? a.start > b.start : a.id > b.id;
  });
  boost::json::array out;
  out.reserve(points.size());
  for (const point& p : points) {
    // Only t is reduced to milliseconds: a start of 1999999 ns gives 1, while spent stays in
    // nanoseconds.
    out.push_back(boost::json::object{
        {"id", p.id}, {"t", vantrel::FloorDiv(p.start, kNanosPerMs)}, {"spent", p.spent}, {"failed", p.failed}});
  }
  return boost::json::object{{"points", std::move(out)}, {"truncated", truncated}};
}

std::shared_ptr<ziv::api::API> pointsAPI(const viewerDeps& deps) {
  return ziv::api::New("/api/points")
      ->WithHandlers(
          ziv::handler::GET()
              .WithHelp("获取当前查询条件下调用的散点（开始时间、耗时、是否失败），从新到旧")
              .WithParams(tokenParam(),
                          ziv::param::New<ziv::arg::Int>("limit")
                              .WithDefault(2000)
                              .WithCheckers(ziv::param::ValueBetween<ziv::arg::Int>(1, kMaxPoints)
                                                .WithHelp("1~5000之间的整数"))
                              .WithHelp("最多返回的点数"))
              .WithActions(checkAuth(deps.tokens),
                           onPool(deps.pool, [](rowmill::Operator& db, ziv::arg::Args& args, platform::Request& r) {
                             platform::ContextPtr ctx = utils::CtxWithTimeout(r.Context());
                             // Relies on checkAuth having run before, as the scope from args is
                             // dereferenced here.
                             scope snapshot(*scopeOf(args));
                             return ziv::Reply(200).WithData(
                                 listPoints(ctx, db, snapshot, ziv::arg::Get<ziv::arg::Int>(args, "limit")));
                           })));
}

namespace {

const ziv::Registrar kRegistrar("/api/points", [] { ziv::Register(pointsAPI(ServiceViewerDeps())); });

}  // namespace

}  // namespace vantreld
