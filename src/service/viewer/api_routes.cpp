/*
 * Sums call counts, failures and durations from the per-minute and per-hour roll-up tables, over
 * the routes at /api/routes and minute by minute for one route at /api/route. Both handlers turn
 * the request's times into whole minutes with windowOf and pass them to listRoutes or
 * listRouteMinutes. Windows and ranges are half-open: the first period counts, the end does not.
 * Buckets are merged before percentiles are computed, because percentiles of parts cannot be added
 * up. The viewer's scope is not read here, so its filters do not change these numbers.
 */
#include "service/viewer/api_routes.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "rowmill/rowmill.h"
#include "service/viewer/actions.h"
#include "utils/ctx.h"
#include "vantrel/counts.h"
#include "vantrel/rollup.h"
#include "ziv/api/api.h"
#include "ziv/register.h"
#include "ziv/text.h"

namespace vantreld {

namespace {

constexpr int64_t kMsPerMinute = 60000;
constexpr int64_t kMinutesPerHour = 60;
constexpr int64_t kHourMs = 3600000;
// Instants beyond this many milliseconds from 1970 (about 290000 years) are refused,
// so that the window's minutes stay far inside 64 bits.
constexpr int64_t kFarMs = 9'000'000'000'000'000;

// Columns are read by name, so a statement whose rows come here must yield calls, failed,
// max_spent and each bucket column under exactly these names.
vantrel::CallStats statsOf(const rowmill::Record& r) {
  vantrel::CallStats s;
  s.calls = r.Int("calls");
  s.failed = r.Int("failed");
  s.maxSpent = r.Int("max_spent");
  for (int b = 0; b < vantrel::kDurationBuckets; ++b) {
    s.buckets[static_cast<size_t>(b)] = r.Int(vantrel::BucketColumn(b));
  }
  return s;
}

// The sums over a window of the roll-up's columns, named as the columns.
const std::string& summedColumns() {
  // Built once, on the first call. The longest call of a window is the largest of its parts'
  // maxima, hence MAX where the counts use SUM. The two-digit names ("b00", "b01") must agree with
  // vantrel::BucketColumn, by which statsOf reads the sums back.
  static const std::string cols = [] {
    std::string s = "SUM(calls) AS calls,SUM(failed) AS failed,MAX(max_spent) AS max_spent";
    for (int b = 0; b < vantrel::kDurationBuckets; ++b) s += vow::Sprintf(",SUM(b%02d) AS b%02d", b, b);
    return s;
  }();
  return cols;
}

// The merged stats of one route with the figures worked out from them. share is failed divided by
// calls, so 5 failures in 200 calls give 0.025.
struct routeRow {
  std::string svc, route;
  vantrel::CallStats stats;
  int64_t p50 = 0, p95 = 0, p99 = 0;
  double share = 0;
};

// The window of the request: from and to in Unix ms, by default the hour before now.
// Raises a 400 reply for an empty or reversed window.
minuteWindow windowOf(const ziv::arg::Args& args) {
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // "to" is settled first because the default of "from" depends on it. With only "to" given the
  // window is the hour before it; with only "from" it runs until now, and a "from" in the future
  // is refused below.
  const int64_t to = args.Has("to") ? ziv::arg::Get<ziv::arg::Int64>(args, "to") : now;
  const int64_t from = args.Has("from") ? ziv::arg::Get<ziv::arg::Int64>(args, "from") : to - kHourMs;
  if (from < -kFarMs || from > kFarMs || to < -kFarMs || to > kFarMs) {
    throw ziv::Reply(400).WithHelp("'from' and 'to' must be Unix milliseconds");
  }
  if (from >= to) throw ziv::Reply(400).WithHelp("'from' must be before 'to'");
  // Rounding comes after the checks: as from is before to, the rounded window holds at least one
  // minute.
  return wholeMinutes(from, to);
}

// No default is set on the parameter, since windowOf asks args.Has whether the client gave a value
// and works out the default itself.
ziv::param::param<ziv::arg::Int64> instantParam(const char* name, const char* help) {
  return ziv::param::New<ziv::arg::Int64>(name).WithHelp(help);
}

routeOrder orderOf(const std::string& text) {
  // Letter case does not matter, and "calls" as well as any text not listed here ends at kCalls.
  const std::string t = ziv::ToLower(text);
  if (t == "failed") return routeOrder::kFailed;
  if (t == "failed_share") return routeOrder::kFailedShare;
  if (t == "p50") return routeOrder::kP50;
  if (t == "p95") return routeOrder::kP95;
  if (t == "p99") return routeOrder::kP99;
  if (t == "route") return routeOrder::kRoute;
  return routeOrder::kCalls;
}

}  // namespace

// The start is rounded down and the end up, so a minute covered in part counts in full. 90000 to
// 150000 ms becomes minutes 1 to 3, end excluded, and the replies report it as 60000 to 180000.
minuteWindow wholeMinutes(int64_t fromMs, int64_t toMs) {
  return {vantrel::FloorDiv(fromMs, kMsPerMinute), vantrel::CeilDiv(toMs, kMsPerMinute)};
}

namespace {

using routeSums = std::map<std::pair<std::string, std::string>, vantrel::CallStats>;

// Adds to sums the rows of a roll-up table (keyed by period, then service and route)
// in the periods [first, end) of each range, of one service when svc is not empty.
void sumRollUp(const platform::ContextPtr& ctx, rowmill::Operator& db, std::string_view table,
               std::string_view period, const std::vector<std::pair<int64_t, int64_t>>& ranges,
               const std::string& svc, routeSums& sums) {
  std::string sql = "SELECT svcname,api_route," + summedColumns() + " FROM " + std::string(table);
  // Over every service each range is one range of the primary key, which begins with
  // the period; the hint keeps the optimizer from walking the whole route index for
  // its grouping order instead, looking every row up.
  if (svc.empty()) sql += " IGNORE INDEX (idx_route)";
  rowmill::Args args;
  std::string where;
  for (const auto& [first, end] : ranges) {
    // An empty range adds neither text nor arguments. This happens when a window starts or ends
    // exactly on an hour and has no odd minutes on that side.
    if (first >= end) continue;
    where += where.empty() ? " WHERE (" : " OR ";
    where += vow::Sprintf("(%s>=? AND %s<?)", period, period);
    args.emplace_back(first);
    args.emplace_back(end);
  }
  // With every range empty there would be no WHERE, and the statement would sum the whole table,
  // so none is run.
  if (where.empty()) return;
  // Closes the bracket opened with the first range. Without it the service condition would bind to
  // the last range only, as AND goes before OR. Its argument comes after those of the ranges, like
  // its placeholder.
  sql += where + ")";
  if (!svc.empty()) {
    sql += " AND svcname=?";
    args.emplace_back(svc);
  }
  sql += " GROUP BY svcname,api_route";
  rowmill::FetchRow(db.QueryContext(ctx, sql, args), [&](const rowmill::Record& r) {
    // The first row of a route creates its entry and later ones merge into it. In this way
    // listRoutes adds hourly and minute rows into one sum by passing the same map twice.
    sums[{r.Text("svcname"), r.Text("api_route")}].Merge(statsOf(r));
    return true;
  });
}

}  // namespace

boost::json::value listRoutes(const platform::ContextPtr& ctx, rowmill::Operator& db, minuteWindow w,
                              const std::string& svc, routeOrder order) {
  // The whole hours inside the window come from the hourly rows, the minutes before
  // the first of them and after the last from the minute rows.
  const int64_t firstHour = vantrel::CeilDiv(w.first, kMinutesPerHour);
  const int64_t endHour = vantrel::HourOfMinute(w.end);
  routeSums sums;
  // Minutes 50 to 190 give firstHour 1 and endHour 3: hours 1 and 2 come from the hourly table,
  // minutes 50 to 59 and 180 to 189 from the minute table, and no minute is counted twice. Minutes
  // 10 to 50 give 1 and 0, so there is no whole hour and the minute rows serve alone. The split
  // relies on an hourly row holding the sums of its sixty minutes.
  if (firstHour < endHour) {
    sumRollUp(ctx, db, "api_route_minute", "minute",
              {{w.first, firstHour * kMinutesPerHour}, {endHour * kMinutesPerHour, w.end}}, svc, sums);
    sumRollUp(ctx, db, "api_route_hour", "hour", {{firstHour, endHour}}, svc, sums);
  } else {
    sumRollUp(ctx, db, "api_route_minute", "minute", {{w.first, w.end}}, svc, sums);
  }
  std::vector<routeRow> rows;
  rows.reserve(sums.size());
  for (auto& [key, stats] : sums) {
    routeRow row{key.first, key.second, stats};
    // Leaves out routes without calls and keeps the division for share from having a zero divisor.
    if (row.stats.calls <= 0) continue;
    // Percentile takes thousandths: 500 is the median, 950 the 95th percentile.
    row.p50 = row.stats.Percentile(500);
    row.p95 = row.stats.Percentile(950);
    row.p99 = row.stats.Percentile(990);
    row.share = static_cast<double>(row.stats.failed) / static_cast<double>(row.stats.calls);
    rows.push_back(std::move(row));
  }
  // Gives the number that a numeric order compares. less does not ask for it under kRoute, so the
  // default case serves kCalls.
  const auto key = [order](const routeRow& r) -> double {
    switch (order) {
      case routeOrder::kFailed: return static_cast<double>(r.stats.failed);
      case routeOrder::kFailedShare: return r.share;
      case routeOrder::kP50: return static_cast<double>(r.p50);
      case routeOrder::kP95: return static_cast<double>(r.p95);
      case routeOrder::kP99: return static_cast<double>(r.p99);
      default: return static_cast<double>(r.stats.calls);
    }
  };
  // Ties (and the "route" order) go by service, then route, so that equal pages stay equal.
  const auto byName = [](const routeRow& a, const routeRow& b) {
    return std::tie(a.svc, a.route) < std::tie(b.svc, b.route);
  };
  const auto less = [&](const routeRow& a, const routeRow& b) {
    if (order != routeOrder::kRoute) {
      const double ka = key(a), kb = key(b);
      // Larger values come first. Equal values fall through to the names, which keeps this a
      // strict order, as the sort functions require.
      if (ka != kb) return ka > kb;
    }
    return byName(a, b);
  };
  const bool truncated = rows.size() > kMaxRoutes;
  if (truncated) {
    // Only the leading kMaxRoutes rows are put in order; the rest stay unsorted and are cut off.
    // What is lost is the tail of the chosen order, for example the routes with the fewest calls.
    std::partial_sort(rows.begin(), rows.begin() + kMaxRoutes, rows.end(), less);
    rows.resize(kMaxRoutes);
  } else {
    std::sort(rows.begin(), rows.end(), less);
  }
  boost::json::array list;
  list.reserve(rows.size());
  for (const routeRow& r : rows) {
    list.push_back(boost::json::object{{"svc", r.svc},
                                       {"route", r.route},
                                       {"calls", r.stats.calls},
                                       {"failed", r.stats.failed},
                                       {"failed_share", r.share},
                                       {"p50", r.p50},
                                       {"p95", r.p95},
                                       {"p99", r.p99}});
  }
  // The reported bounds are those of the rounded window, which may be wider than the times asked
  // for.
  return boost::json::object{{"from", w.first * kMsPerMinute},
                             {"to", w.end * kMsPerMinute},
                             {"routes", std::move(list)},
                             {"truncated", truncated}};
}

boost::json::value listRouteMinutes(const platform::ContextPtr& ctx, rowmill::Operator& db, minuteWindow w,
                                    const std::string& svc, const std::string& route) {
  // max_spent does not appear in the reply but must be selected, because statsOf reads it. Minutes
  // without calls yield no row and so leave gaps in the series.
  const std::string sql = "SELECT minute,calls,failed,max_spent," + vantrel::BucketColumns() +
                          " FROM api_route_minute WHERE svcname=? AND api_route=? AND minute>=? AND minute<?"
                          " AND calls>0 ORDER BY minute";
  boost::json::array minutes;
  rowmill::FetchRow(db.QueryContext(ctx, sql, {svc, route, w.first, w.end}), [&](const rowmill::Record& r) {
    const vantrel::CallStats s = statsOf(r);
    // t is the start of the minute: minute 2 gives 120000.
    minutes.push_back(boost::json::object{{"t", r.Int("minute") * kMsPerMinute},
                                          {"calls", s.calls},
                                          {"failed", s.failed},
                                          {"p50", s.Percentile(500)},
                                          {"p95", s.Percentile(950)},
                                          {"p99", s.Percentile(990)}});
    return true;
  });
  // "step" tells the client the spacing of the points, so that it can recognise the minutes left
  // out.
  return boost::json::object{{"svc", svc},
                             {"route", route},
                             {"from", w.first * kMsPerMinute},
                             {"to", w.end * kMsPerMinute},
                             {"step", kMsPerMinute},
                             {"minutes", std::move(minutes)}};
}

std::shared_ptr<ziv::api::API> routesAPI(const viewerDeps& deps) {
  return ziv::api::New("/api/routes")
      ->WithHandlers(
          ziv::handler::GET()
              .WithHelp("获取各服务各路由的调用数、失败数与耗时分位数（按分钟汇总）")
              .WithParams(tokenParam(), instantParam("from", "起始时间（Unix 毫秒），默认为结束时间前一小时"),
                          instantParam("to", "结束时间（Unix 毫秒），默认为当前时间"),
                          ziv::param::New<std::string>("svc").WithHelp("服务名称（精确匹配），为空时为全部服务"),
                          ziv::param::New<std::string>("sort")
                              .WithDefault(std::string("calls"))
                              .WithCheckers(ziv::param::TextIsOneOf(
                                  {"calls", "failed", "failed_share", "p50", "p95", "p99", "route"}))
                              .WithHelp("排序：数值项从大到小，route 按服务名与路由升序"))
              .WithActions(checkAuth(deps.tokens),
                           onPool(deps.pool, [](rowmill::Operator& db, ziv::arg::Args& args, platform::Request& r) {
                             // The window is checked before the first statement, so a bad one ends
                             // in a 400 reply with nothing queried.
                             const minuteWindow w = windowOf(args);
                             platform::ContextPtr ctx = utils::CtxWithTimeout(r.Context());
                             // An empty svc makes sumRollUp leave out the service condition and
                             // cover every service.
                             return ziv::Reply(200).WithData(listRoutes(ctx, db, w, ziv::arg::Get<std::string>(args, "svc"),
                                                                        orderOf(ziv::arg::Get<std::string>(args, "sort"))));
                           })));
}

std::shared_ptr<ziv::api::API> routeAPI(const viewerDeps& deps) {
  // Both names are required because listRouteMinutes compares each for equality and, unlike
  // listRoutes, has no form that covers all services.
  return ziv::api::New("/api/route")
      ->WithHandlers(
          ziv::handler::GET()
              .WithHelp("获取一个路由每分钟的调用数、失败数与耗时分位数")
              .WithParams(tokenParam(), ziv::param::New<std::string>("svc").WithHelp("服务名称").IsRequired(),
                          ziv::param::New<std::string>("route").WithHelp("API 路由").IsRequired(),
                          instantParam("from", "起始时间（Unix 毫秒），默认为结束时间前一小时"),
                          instantParam("to", "结束时间（Unix 毫秒），默认为当前时间"))
              .WithActions(checkAuth(deps.tokens),
                           onPool(deps.pool, [](rowmill::Operator& db, ziv::arg::Args& args, platform::Request& r) {
                             const minuteWindow w = windowOf(args);
                             platform::ContextPtr ctx = utils::CtxWithTimeout(r.Context());
                             return ziv::Reply(200).WithData(
                                 listRouteMinutes(ctx, db, w, ziv::arg::Get<std::string>(args, "svc"),
                                                  ziv::arg::Get<std::string>(args, "route")));
                           })));
}

namespace {

// Each endpoint has its own registrar, and each lambda asks for ServiceViewerDeps separately when
// it is run.
const ziv::Registrar kRoutesRegistrar("/api/routes", [] { ziv::Register(routesAPI(ServiceViewerDeps())); });
const ziv::Registrar kRouteRegistrar("/api/route", [] { ziv::Register(routeAPI(ServiceViewerDeps())); });

}  // namespace

}  // namespace vantreld
