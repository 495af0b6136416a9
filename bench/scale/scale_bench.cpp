// The service at scale: millions of realistic records ingested through /api/submit over
// HTTP, then the log list's latency with intake idle and with intake going on, and the
// intake rate while the oldest fifth of the records is removed.
//
//   bench_scale [RECORDS]     (default 10000000; ROUNDS in the environment: timed
//                              requests per list shape and condition, default 30;
//                              PRUNE_SECONDS: the longest the pruning is timed, 300)
//
// Starts its own private MariaDB (scripts/mariadb-local, sized from this machine's
// memory) in a temporary directory and the real endpoints on a loopback port. Prints
// the intake rate per million records (per tenth below ten million), the disk used per
// million records, per list shape the median and 95th percentile through the service
// and of the same statements run directly, the intake rate while pruning, and the goal
// checks (PASS or MISS; a miss does not change the exit status).
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/json.hpp>

#include "bench_common.h"
#include "traffic.h"
#include "platform/context.h"
#include "platform/router.h"
#include "platform/server.h"
#include "rowmill/rowmill.h"
#include "service/intake/api_submit.h"
#include "service/retention/pruner.h"
#include "service/startup/conf.h"
#include "service/viewer/scope.h"
#include "service/viewer/viewer.h"
#include "vantrel/counts.h"
#include "vow/vow.h"
#include "ziv/api/api.h"
#include "ziv/register.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kClients = 3;  // intake client threads

using benchcommon::kBatch;
using benchcommon::kBigTrace;
using benchcommon::kServiceNames;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

int64_t count(rowmill::Operator& db, const std::string& sql) {
  auto row = db.QueryRowContext(nullptr, sql, {});
  return row ? row->Int("n") : 0;
}

struct shape {
  std::string name;
  std::vector<std::pair<std::string, std::string>> filters;
  int64_t limit = 20;
  int64_t page = 1;
};

struct shapeResult {
  benchcommon::Stats viaHTTP, viaSQL;
  int failed = 0;
  int estimated = 0;
};

struct verdicts {
  int missed = 0;
  void Check(bool ok, const std::string& what) {
    std::printf("  %s  %s\n", ok ? "PASS" : "MISS", what.c_str());
    if (!ok) ++missed;
  }
};

std::string fmt(const char* f, double a, double b = 0, double c = 0) {
  char buf[256];
  std::snprintf(buf, sizeof buf, f, a, b, c);
  return buf;
}

int benchMain(int64_t records, int rounds, std::chrono::seconds pruneWindow, const std::string& root) {
  std::printf("database sizes:\n%s", benchcommon::Run(root + "/scripts/mariadb-local sizes").c_str());
  benchcommon::PrivateService service("scale_bench", root);
  const std::string& dir = service.Dir();
  rowmill::DB& db = vantreld::ServicePool();

  platform::Router router;
  ziv::Register(vantreld::SubmitAPI([]() -> rowmill::DB& { return vantreld::ServicePool(); }), {&router});
  benchcommon::RegisterListAPIs(router);
  platform::Server server(platform::ServerSettings{.address = "127.0.0.1", .port = 0}, router.AsHandler());
  server.Start();
  const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());

  // Ingest in steps of a million records (a tenth of the run when it is shorter).
  const int64_t totalBatches = std::max<int64_t>(records / kBatch, 10);
  const int64_t stepBatches = records >= 10000000 ? 1000000 / kBatch : std::max<int64_t>(totalBatches / 10, 1);
  const benchcommon::Traffic calls(totalBatches / 2);
  benchcommon::Feeder intake(base, calls, kClients);
  const std::atomic<bool> never{false};
  std::printf("\ningest through /api/submit: %lld records, %d clients, batches of %d\n",
              static_cast<long long>(totalBatches * kBatch), kClients, kBatch);
  std::vector<double> stepRates;
  const auto ingestStart = Clock::now();
  for (int64_t done = 0; done < totalBatches; done += stepBatches) {
    const int64_t n = std::min(stepBatches, totalBatches - done);
    const auto t = Clock::now();
    const int64_t stored = intake.Run(n, 0, never);
    stepRates.push_back(static_cast<double>(stored) / seconds(Clock::now() - t));
    std::printf("  records %9lld..%9lld: %8.0f records/s\n", static_cast<long long>(done * kBatch),
                static_cast<long long>((done + n) * kBatch), stepRates.back());
  }
  std::printf("  all: %.0f s\n", seconds(Clock::now() - ingestStart));

  rowmill::FetchRows(db.QueryContext(nullptr, "ANALYZE TABLE api_call_record, api_call_index, api_call_prop"));
  const int64_t stored = count(db, "SELECT COUNT(*) AS n FROM api_call_record");
  const int64_t tableBytes = count(db,
                                   "SELECT SUM(data_length + index_length) AS n FROM information_schema.tables "
                                   "WHERE table_schema = 'vantrel'");
  const int64_t logBytes = std::stoll(benchcommon::Run("du -cb " + dir + "/db/ib_logfile* | tail -n1 | cut -f1"));
  const int64_t dirBytes = std::stoll(benchcommon::Run("du -sb " + dir + "/db | cut -f1")) - logBytes;
  const double millions = static_cast<double>(stored) / 1e6;
  std::printf("\ndisk for %lld records:\n", static_cast<long long>(stored));
  std::printf("  tables (data_length + index_length): %8.0f MiB, %6.0f MiB per million records\n",
              tableBytes / 1048576.0, tableBytes / 1048576.0 / millions);
  std::printf("  data directory without the redo log:  %8.0f MiB, %6.0f MiB per million records\n",
              dirBytes / 1048576.0, dirBytes / 1048576.0 / millions);
  std::printf("  redo log (fixed size):               %8.0f MiB\n", logBytes / 1048576.0);
  // The secondary indexes and the newest rows are what the buffer pool has to hold.
  std::printf("  per million records, by table:        data MiB  index MiB\n");
  rowmill::FetchRow(db.QueryContext(nullptr,
                                    "SELECT table_name AS t, data_length AS d, index_length AS i "
                                    "FROM information_schema.tables WHERE table_schema = 'vantrel' "
                                    "ORDER BY data_length + index_length DESC"),
                    [&](const rowmill::Record& r) {
                      std::printf("    %-34s %9.1f %10.1f\n", r.Text("t").c_str(), r.Int("d") / 1048576.0 / millions,
                                  r.Int("i") / 1048576.0 / millions);
                      return true;
                    });

  // The list shapes; the window is one hour in the middle of the data, the deep page
  // is page 50,000 of 20 or the deepest page there is.
  const int64_t mid = benchcommon::Traffic::StartOf(stored / 2);
  std::vector<shape> shapes = {
      {"no filter", {}},
      {"service filter", {{"svc", kServiceNames[3]}}},
      {"index filter", {{"idx.user_login", "138" + benchcommon::Hex(4242, 8)}}},
      {"time window",
       {{"since", vantreld::formatLocalDateTime(mid - 1800LL * 1000000000LL)},
        {"until", vantreld::formatLocalDateTime(mid + 1800LL * 1000000000LL)}}},
      {"1000-span trace walk", {{"trace", benchcommon::Traceparent(kBigTrace, 5)}}, 100},
      {"deep page", {}, 20, std::max<int64_t>(1, std::min<int64_t>(50000, stored / 20))},
  };
  shapes.back().name = "deep page " + std::to_string(shapes.back().page);

  // Rate of the intake that runs beside the busy measurements: half of the rate alone.
  const double busyRate = stepRates.back() / 2;
  benchcommon::Client http(base);
  int setupFailed = 0;
  // Times the shape through the service and directly, counting the failed requests
  // and the answers whose total is an estimate.
  auto measure = [&](const shape& sh) {
    shapeResult res;
    const std::string t = benchcommon::TokenWithFilters(http, sh.filters);
    if (t.empty()) {
      ++setupFailed;
      return res;
    }
    const vantreld::scope sc(*vantreld::Viewers().Get(t));
    const std::string q = "/api/logs?t=" + benchcommon::Escape(t) + "&limit=" + std::to_string(sh.limit) +
                          "&page=" + std::to_string(sh.page);
    std::tie(res.viaHTTP, res.viaSQL) = benchcommon::MeasurePair(
        rounds,
        [&] {
          boost::json::value v = http.Get(q);
          if (v.is_null()) {
            ++res.failed;
            return;
          }
          const auto& data = v.at("data").as_object();
          if (const auto* e = data.if_contains("estimated"); e && e->is_bool() && e->as_bool()) ++res.estimated;
        },
        [&] { benchcommon::DirectList(db, sc, sh.limit, sh.page); });
    return res;
  };
  std::vector<shapeResult> idle, busy;
  const int64_t busyBefore = intake.NextBatch();
  for (const auto& sh : shapes) {
    idle.push_back(measure(sh));
    std::atomic<bool> done{false};
    std::thread background([&] { intake.Run(-1, busyRate, done); });
    busy.push_back(measure(sh));
    done = true;
    background.join();
  }
  std::printf("\nlist latency in ms, %d requests each; busy: intake at %.0f records/s "
              "(%lld records added meanwhile)\n",
              rounds, busyRate, static_cast<long long>((intake.NextBatch() - busyBefore) * kBatch));
  std::printf("%-22s %-5s %9s %9s %9s %9s %7s %10s\n", "shape", "when", "http p50", "http p95", "sql p50",
              "sql p95", "failed", "estimated");
  for (size_t i = 0; i < shapes.size(); ++i) {
    for (const auto& [when, r] : {std::pair{"idle", &idle[i]}, std::pair{"busy", &busy[i]}}) {
      std::printf("%-22s %-5s %9.2f %9.2f %9.2f %9.2f %7d %10d\n", shapes[i].name.c_str(), when, r->viaHTTP.median,
                  r->viaHTTP.p95, r->viaSQL.median, r->viaSQL.p95, r->failed, r->estimated);
    }
  }

  // Intake alone against intake while the service's own pruner pass removes the
  // oldest fifth, on a thread of its own, for at most pruneWindow: intake goes on at
  // full rate meanwhile, and a whole pass over ten million records would add more
  // records than it removes (and fill the disk) before it ends.
  const int64_t now = count(db, "SELECT COUNT(*) AS n FROM api_call_record");
  const int64_t cutoff = count(db, "SELECT start_nano AS n FROM api_call_record ORDER BY start_nano LIMIT 1 OFFSET " +
                                       std::to_string(now / 5));
  std::atomic<bool> pruned{false};
  vantreld::PruneCounts removed;
  const auto pruneStart = Clock::now();
  double pruneSeconds = 0;
  const platform::ContextPtr window = platform::Context::Background()->WithTimeout(pruneWindow);
  std::thread pruner([&] {
    // The end of the window cuts the pass short: no failure.
    const vantreld::PruneOptions whole{.PassRows = std::numeric_limits<int64_t>::max()};
    vow::Catch([&] { vantreld::PruneOnce(db, cutoff, whole, window, &removed); },
               [&](vow::Err e) { return window->Done() ? vow::Err() : e; });
    pruneSeconds = seconds(Clock::now() - pruneStart);
    pruned = true;
  });
  const int64_t whilePruning = intake.Run(-1, 0, pruned);
  pruner.join();
  const double pruningRate = static_cast<double>(whilePruning) / seconds(Clock::now() - pruneStart);
  std::printf("\npruning the oldest fifth (%lld records) for at most %.0f s: %lld removed in %.1f s (%.0f records/s)\n",
              static_cast<long long>(now / 5), seconds(pruneWindow), static_cast<long long>(removed.Records),
              pruneSeconds, removed.Records / std::max(pruneSeconds, 1e-9));
  std::printf("  ingest meanwhile: %.0f records/s (alone, last step: %.0f records/s)\n", pruningRate,
              stepRates.back());

  std::printf("\ngoals:\n");
  verdicts goals;
  goals.Check(stepRates.back() >= 0.5 * stepRates.front(),
              fmt("last step's ingest rate %.0f >= 0.5 x first %.0f records/s", stepRates.back(), stepRates.front()));
  for (size_t i = 0; i < shapes.size(); ++i) {
    for (const auto& [when, r] : {std::pair{"idle", &idle[i]}, std::pair{"busy", &busy[i]}}) {
      goals.Check(r->viaHTTP.median < 100 && r->viaHTTP.p95 < 300,
                  shapes[i].name + " (" + when + "): " +
                      fmt("median %.1f ms < 100, p95 %.1f ms < 300", r->viaHTTP.median, r->viaHTTP.p95));
    }
  }
  int64_t failed = intake.Failed() + setupFailed;
  for (size_t i = 0; i < shapes.size(); ++i) failed += idle[i].failed + busy[i].failed;
  goals.Check(failed == 0, "failed requests: " + std::to_string(failed));
  goals.Check(pruningRate >= 0.7 * stepRates.back(),
              fmt("ingest while pruning %.0f >= 0.7 x alone %.0f records/s", pruningRate, stepRates.back()));
  std::printf("%d goal(s) missed\n", goals.missed);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t records = argc > 1 ? std::atoll(argv[1]) : 10000000;
  const char* roundsEnv = std::getenv("ROUNDS");
  const int rounds = roundsEnv && *roundsEnv ? std::max(1, std::atoi(roundsEnv)) : 30;
  const char* pruneEnv = std::getenv("PRUNE_SECONDS");
  const std::chrono::seconds pruneWindow(pruneEnv && *pruneEnv ? std::max(1, std::atoi(pruneEnv)) : 300);
  if (records < 10 * kBatch) {
    std::fprintf(stderr, "usage: bench_scale [RECORDS]   (at least %d records)\n", 10 * kBatch);
    return 2;
  }
  // Line by line, so that a long run shows its progress in a file or a pipe too.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const char* src = std::getenv("VANTRELD_SOURCE_DIR");
  const std::string root = src ? src : VANTRELD_SOURCE_DIR;
  int rc = 1;
  const vow::Err err = vow::Catch([&] { rc = benchMain(records, rounds, pruneWindow, root); });
  return err ? 1 : rc;
}
