// The route overview over one day: /api/routes, which reads the roll-up (hours and minutes),
// against the database computing the same figures from the raw records.
//
//   overview_bench [RECORDS [ROUNDS [SQL_ROUNDS]]]   (defaults 10000000, 50, 3)
//
// Starts its own private MariaDB (scripts/mariadb-local) in a temporary directory and
// fills it with RECORDS records spread over 25 hours across 12 services with 3 routes
// each, written straight into api_call_record with multi-row statements; their
// failures and their roll-up are derived by the intake's own code
// (vantrel::WriteCallFacts) in the same transactions, so the tables hold what intake
// would have written. Then times ROUNDS requests of /api/routes for a day that starts
// 17 minutes past an hour, as "the last 24 hours" mostly does (whole hours in the
// middle, minutes at both ends), and SQL_ROUNDS runs of the aggregate over the raw
// records (per service and route COUNT, SUM and the durations at the percentiles'
// ranks), prints the median and 95th percentile of each and their ratio, and checks
// that both agree (counts exactly, percentiles within their duration bucket).
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "bench_common.h"
#include "platform/router.h"
#include "platform/server.h"
#include "rowmill/rowmill.h"
#include "service/startup/conf.h"
#include "service/viewer/actions.h"
#include "service/viewer/api_routes.h"
#include "service/viewer/viewer.h"
#include "vantrel/persist.h"
#include "vantrel/rollup.h"
#include "vow/vow.h"
#include "ziv/api/api.h"
#include "ziv/register.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t kMinuteNanos = 60LL * 1000000000LL;
constexpr int64_t kDayNanos = 1440 * kMinuteNanos;
// The records start from half an hour before 2025-04-01 00:00:00 UTC to half an hour
// after the day; the window is the day from 00:17.
constexpr int64_t kFirstNano = 1743465600LL * 1000000000LL - 30 * kMinuteNanos;
constexpr int64_t kSpanNanos = kDayNanos + 60 * kMinuteNanos;
constexpr int64_t kFrom = kFirstNano + 47 * kMinuteNanos, kTo = kFrom + kDayNanos;
constexpr int kServices = 12, kRoutes = 3;
constexpr size_t kChunk = 2000;  // records per statement and per transaction

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// n records over the 25 hours, in start order; about 3% fail (a code 500 or a reply that is
// not JSON); durations log-normal around 20ms with a long tail, slower on some routes.
void fill(rowmill::DB& db, int64_t n) {
  std::mt19937_64 gen(42);
  std::lognormal_distribution<double> spent(std::log(20e6), 1.2);
  const std::string row = std::string(vantrel::detail::kRecordRow);
  const auto start = Clock::now();
  std::vector<vantrel::Record> chunk;
  chunk.reserve(kChunk);
  for (int64_t i = 0; i < n;) {
    chunk.clear();
    for (; i < n && chunk.size() < kChunk; ++i) {
      vantrel::Record r;
      const uint64_t pick = gen();
      const int svc = static_cast<int>(pick % kServices), route = static_cast<int>((pick >> 8) % kRoutes);
      r.Traceparent = benchcommon::Traceparent(static_cast<uint64_t>(i) + 1, 1);
      r.Environ = "stable";
      r.ServiceName = "svc" + std::to_string(svc);
      r.ServiceAddr = "10.0.0." + std::to_string(svc);
      r.HttpRoute = "/api/r" + std::to_string(route) + "/:id";
      r.APIPath = "/api/r" + std::to_string(route) + "/" + std::to_string(i % 1000);
      r.HttpMethod = route == 0 ? "GET" : "POST";
      r.CliAddr = "10.1.0.1:5000";
      r.UserAgent = "bench";
      r.Args = R"({"page":1})";
      const uint64_t fate = (pick >> 16) % 100;
      r.Reply = fate < 2 ? R"({"code":500,"msg":"failed"})" : fate < 3 ? "upstream timeout" : R"({"code":200,"data":1})";
      // i * kDayNanos overflows 64 bits from i = 106,752 on.
      r.StartNano = kFirstNano + static_cast<int64_t>(static_cast<__int128>(i) * kSpanNanos / n);
      r.SpentNano = static_cast<int64_t>(spent(gen) * (1 + route));
      r.LoggedNano = r.StartNano + r.SpentNano;
      chunk.push_back(std::move(r));
    }
    rowmill::Transact(db, [&](rowmill::Tx& tx) {
      std::string sql(vantrel::detail::kRecordColumns);
      rowmill::Args args;
      args.reserve(chunk.size() * vantrel::detail::kRecordParams);
      for (size_t k = 0; k < chunk.size(); ++k) {
        if (k > 0) sql += ',';
        sql += row;
        vantrel::detail::AppendRecordRow(chunk[k], args);
      }
      tx.Exec(sql, args);
      vantrel::WriteCallFacts(tx, nullptr, chunk);
    });
    if (i % 500000 < static_cast<int64_t>(kChunk) || i == n) {
      std::printf("  %lld records written (%.0f s)\n", static_cast<long long>(i), seconds(start));
      std::fflush(stdout);
    }
  }
}

// The figures of one route from the database's own aggregate over the raw records.
struct figures {
  int64_t calls = 0, failed = 0, p50 = 0, p95 = 0, p99 = 0;
};
using byRoute = std::map<std::pair<std::string, std::string>, figures>;

// The nearest-rank percentile q of a route's n durations is the one at rank
// ceil(n * q) in ascending order (what PERCENTILE_DISC(q) gives, and what the
// roll-up's buckets approximate): one sort of the day's records by route and duration
// numbers them, one grouping picks the ranks. (The same figures through DISTINCT and
// five window functions, PERCENTILE_DISC among them, took the database 1.75 times as
// long at 200,000 records, and at two million had not answered after five and a half
// minutes, where this takes 21 seconds.)
const char* kDirectSQL =
    "SELECT svcname, api_route, COUNT(*) AS calls, SUM(failed) AS failed,"
    " MIN(IF(rn >= CEIL(n * 0.5), spent_nano, NULL)) AS p50,"
    " MIN(IF(rn >= CEIL(n * 0.95), spent_nano, NULL)) AS p95,"
    " MIN(IF(rn >= CEIL(n * 0.99), spent_nano, NULL)) AS p99"
    " FROM (SELECT r.svcname, r.api_route, r.spent_nano, f.rec_id IS NOT NULL AS failed,"
    " ROW_NUMBER() OVER (PARTITION BY r.svcname, r.api_route ORDER BY r.spent_nano) AS rn,"
    " COUNT(*) OVER (PARTITION BY r.svcname, r.api_route) AS n"
    " FROM api_call_record AS r LEFT JOIN api_call_failed AS f ON f.rec_id = r.id"
    " WHERE r.start_nano >= ? AND r.start_nano < ?) AS t"
    " GROUP BY svcname, api_route";

byRoute direct(rowmill::DB& db) {
  byRoute out;
  rowmill::FetchRow(db.QueryContext(nullptr, kDirectSQL, {kFrom, kTo}), [&](const rowmill::Record& r) {
    out[{r.Text("svcname"), r.Text("api_route")}] = {r.Int("calls"), r.Int("failed"), r.Int("p50"), r.Int("p95"),
                                                     r.Int("p99")};
    return true;
  });
  return out;
}

// Whether the overview's percentile lies in the bucket of the exact one, at the
// bucket's upper edge or the largest duration below it.
bool inBucket(int64_t got, int64_t exact) {
  const int b = vantrel::DurationBucket(exact);
  return got >= exact && got <= vantrel::BucketUpper(b);
}

}  // namespace

// The whole run; a failure is raised through here so that the private database is
// stopped and removed on the way out.
int run(int argc, char** argv) {
  const int64_t n = argc > 1 ? std::atoll(argv[1]) : 10000000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 50;
  const int sqlRounds = argc > 3 ? std::atoi(argv[3]) : 3;
  const char* src = getenv("VANTRELD_SOURCE_DIR");
  std::string root = src ? src : VANTRELD_SOURCE_DIR;
  benchcommon::PrivateService service("overview_bench", root);
  rowmill::DB& db = *vantreld::DB();
  std::printf("writing %lld records over 25 hours, %d services x %d routes\n", static_cast<long long>(n), kServices,
              kRoutes);
  const auto began = Clock::now();
  fill(db, n);
  std::printf("  written in %.0f s\n", seconds(began));
  rowmill::FetchRows(db.QueryContext(nullptr, "ANALYZE TABLE api_call_record, api_call_failed, api_route_minute, api_route_hour"));

  platform::Router router;
  benchcommon::RegisterListAPIs(router);
  ziv::Register(vantreld::routesAPI(vantreld::ServiceViewerDeps()), {&router});
  platform::Server server(platform::ServerSettings{.address = "127.0.0.1", .port = 0}, router.AsHandler());
  server.Start();
  benchcommon::Client http("http://127.0.0.1:" + std::to_string(server.Port()));
  const std::string t = benchcommon::TokenWithFilters(http, {});
  vow::Assert(!t.empty(), "no token");
  const std::string q = "/api/routes?t=" + benchcommon::Escape(t) + "&from=" + std::to_string(kFrom / 1000000) +
                        "&to=" + std::to_string(kTo / 1000000);

  // Both once to warm up and to compare their answers.
  boost::json::value answer = http.Get(q);
  vow::Assert(!answer.is_null(), "GET %s failed", q);
  const byRoute want = direct(db);
  size_t agree = 0, routes = 0;
  for (const auto& v : answer.at("data").at("routes").as_array()) {
    ++routes;
    auto it = want.find({std::string(v.at("svc").as_string()), std::string(v.at("route").as_string())});
    if (it == want.end()) continue;
    const figures& f = it->second;
    if (v.at("calls").as_int64() == f.calls && v.at("failed").as_int64() == f.failed &&
        inBucket(v.at("p50").as_int64(), f.p50) && inBucket(v.at("p95").as_int64(), f.p95) &&
        inBucket(v.at("p99").as_int64(), f.p99)) {
      ++agree;
    }
  }
  std::printf("\nroutes: %zu from /api/routes, %zu from the raw records; %zu agree (counts exact, percentiles in "
              "their bucket)\n",
              routes, want.size(), agree);

  std::vector<double> viaHTTP, viaSQL;
  const auto time = [](const std::function<void()>& f, std::vector<double>& out) {
    const auto start = Clock::now();
    f();
    out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  };
  // Interleaved, so that both see the same state of a shared machine.
  for (int i = 0; i < std::max(rounds, sqlRounds); ++i) {
    if (i < rounds) time([&] { vow::Assert(!http.Get(q).is_null(), "GET %s failed", q); }, viaHTTP);
    if (i < sqlRounds) time([&] { direct(db); }, viaSQL);
  }
  const benchcommon::Stats h = benchcommon::Summarize(viaHTTP), s = benchcommon::Summarize(viaSQL);
  std::printf("\n%-34s %8s %12s %12s\n", "", "runs", "p50 ms", "p95 ms");
  std::printf("%-34s %8d %12.2f %12.2f\n", "/api/routes (roll-up)", rounds, h.median, h.p95);
  std::printf("%-34s %8d %12.2f %12.2f\n", "aggregate over the raw records", sqlRounds, s.median, s.p95);
  std::printf("%-34s %8s %12.1f %12.1f\n", "raw / roll-up", "", s.median / h.median, s.p95 / h.p95);
  return agree == routes && routes == want.size() ? 0 : 1;
}

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "overview bench failed: %s\n", e.what());
    return 1;
  }
}
