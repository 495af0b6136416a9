// The log list under load: one million records written through the batch writer, then
// /api/logs latency against the same statements run directly on the database.
//
//   viewer_bench [RECORDS]     (default 1000000)
//
// Starts its own private MariaDB (scripts/mariadb-local) in a temporary directory and
// the real server on a loopback port. Prints, per query shape, the median and the 95th
// percentile of the HTTP request and of the direct statements, and their ratio.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_common.h"
#include "platform/router.h"
#include "platform/server.h"
#include "rowmill/rowmill.h"
#include "service/startup/conf.h"
#include "service/viewer/scope.h"
#include "service/viewer/viewer.h"
#include "vantrel/batch.h"
#include "vantrel/record.h"
#include "vow/vow.h"

namespace {

using Clock = std::chrono::steady_clock;
// Start time of record 0 in nanoseconds. The LL suffixes keep the product in 64 bits, where about
// 1.7e18 still leaves room for the offsets added in fill.
constexpr int64_t kT0 = 1743501600LL * 1000000000LL;
constexpr int kRounds = 100;

// n records: 50 services with 20 paths each, one in 10 with a user index, spread over
// one day, plus one trace of 1000 spans (a root, 9 levels of fan-out).
void fill(rowmill::Operator& db, int n) {
  // The batch is written once it holds exactly this many records. The vector is reserved once and
  // clear() keeps its capacity, so filling does not reallocate per batch.
  const int kBatch = 2000;
  std::vector<vantrel::Record> batch;
  batch.reserve(kBatch);
  // The empty check makes the closing call harmless when the last record has just filled a batch.
  // A failed write stops the benchmark, since timings over a partly filled table would mean
  // nothing.
  auto flush = [&] {
    if (batch.empty()) return;
    vow::Err err = vantrel::PersistBatch(batch, db, nullptr);
    vow::Assert(err);
    batch.clear();
  };
  // Builds the fields shared by plain records and trace spans, varying them by i alone so that
  // each run writes the same data. Record 57 gets service svc7 and path /api/17/item.
  auto base = [](std::string id, int i) {
    vantrel::Record r;
    r.Traceparent = std::move(id);
    r.ServiceName = "svc" + std::to_string(i % 50);
    r.APIPath = "/api/" + std::to_string(i % 20) + "/item";
    r.HttpRoute = "/api/:n/item";
    r.HttpMethod = "GET";
    r.Environ = "stable";
    r.ServiceAddr = "10.0.0.1";
    r.CliAddr = "10.0.0.2:5000";
    r.UserAgent = "bench";
    r.Args = R"({"page":1})";
    r.Reply = R"({"ok":true})";
    // The step is 86400e9 / 1000000 = 86,400,000 ns, or 86.4 ms per record. It is fixed for a
    // million records, so a smaller run covers a proportionally shorter part of the day instead of
    // spreading out.
    r.StartNano = kT0 + static_cast<int64_t>(i) * (86400LL * 1000000000LL / 1000000);
    r.SpentNano = 1000000 + i % 1000;
    r.LoggedNano = r.StartNano;
    return r;
  };
  auto start = Clock::now();
  for (int i = 0; i < n - 1000; ++i) {
    // The offset of 1000000 keeps these trace ids apart from id 7, which the large trace below
    // uses. Each plain record is a trace of its own with span 1.
    vantrel::Record r = base("00-" + benchcommon::Hex(static_cast<uint64_t>(i) + 1000000, 32) + "-" + benchcommon::Hex(1, 16) + "-01", i);
    if (i % 10 == 0) r.Indexes = {{"user_login", "138" + std::to_string(i % 5000)}};
    if (i % 7 == 0) r.Props = {{"role", "admin"}};
    batch.push_back(std::move(r));
    if (batch.size() == kBatch) flush();
    // Progress goes out every 100000 records and is flushed so that it shows at once when stdout
    // is a pipe.
    if (i % 100000 == 0 && i > 0) {
      std::printf("  %d records written (%.0f s)\n", i,
                  std::chrono::duration<double>(Clock::now() - start).count());
      std::fflush(stdout);
    }
  }
  // The trace: span s (1-based) has parent (s - 1) / 3 + ... a complete ternary tree.
  for (int s = 1; s <= 1000; ++s) {
    vantrel::Record r = base("00-" + benchcommon::Hex(7, 32) + "-" + benchcommon::Hex(static_cast<uint64_t>(s), 16) + "-01", s);
    // Integer division gives each span three children: spans 2, 3 and 4 get parent 1, and spans 5,
    // 6 and 7 get parent 2. Span 1 keeps no parent and is the root.
    if (s > 1) r.PrevSpan = benchcommon::Hex(static_cast<uint64_t>((s - 2) / 3 + 1), 16);
    batch.push_back(std::move(r));
    if (batch.size() == kBatch) flush();
  }
  flush();
  std::printf("  %d records written in %.0f s\n", n, std::chrono::duration<double>(Clock::now() - start).count());
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 1000000;
  // The environment variable takes precedence over the source directory fixed at compile time.
  const char* src = getenv("VANTRELD_SOURCE_DIR");
  std::string root = src ? src : VANTRELD_SOURCE_DIR;
  // Constructed before the first use of DB() and, as the earliest of these locals, destroyed after
  // the server and the client.
  benchcommon::PrivateService service("viewer_bench", root);
  rowmill::Operator& db = *vantreld::DB();
  std::printf("writing %d records through the batch writer\n", n);
  fill(db, n);
  // Refreshes the optimizer's statistics after the bulk load, so that query plans rest on the
  // filled tables.
  rowmill::FetchRows(db.QueryContext(nullptr, "ANALYZE TABLE api_call_record, api_call_index, api_call_prop"));

  platform::Router router;
  benchcommon::RegisterListAPIs(router);
  // Port 0 lets the system pick a free port, which is why Port() is read only after Start().
  platform::Server server(platform::ServerSettings{.address = "127.0.0.1", .port = 0}, router.AsHandler());
  server.Start();
  benchcommon::Client http("http://127.0.0.1:" + std::to_string(server.Port()));

  // One query shape: the label printed, the filters set before measuring, and the page size used
  // for both the HTTP request and the direct statements. The trace walk filters on trace 7, the
  // one fill writes with 1000 spans.
  struct shape {
    const char* name;
    std::vector<std::pair<std::string, std::string>> filters;
    int64_t limit;
  } shapes[] = {
      {"no filter", {}, 20},
      {"service filter", {{"svc", "svc7"}}, 20},
      {"index filter", {{"idx.user_login", "1381234"}}, 20},
      {"time window", {{"since", "2025-04-01 12:00:00"}, {"until", "2025-04-01 13:00:00"}}, 20},
      {"1000-span trace walk", {{"trace", benchcommon::Traceparent(7, 5)}}, 100},
  };
  std::printf("\n%-22s %12s %12s %12s %12s %8s %8s\n", "shape", "http p50 ms", "http p95 ms", "sql p50 ms",
              "sql p95 ms", "p50 x", "p95 x");
  std::string overOverhead, overTime;
  auto note = [](std::string& list, const char* name) { list += list.empty() ? name : std::string(", ") + name; };
  for (const auto& sh : shapes) {
    const std::string t = benchcommon::TokenWithFilters(http, sh.filters);
    vow::Assert(!t.empty(), "setting the filters of %s failed", sh.name);
    // The server runs in this process, so the scope behind the token can be fetched directly. Both
    // sides are then measured with the same filters.
    std::shared_ptr<vantreld::scope> sc = vantreld::Viewers().Get(t);
    std::string q = "/api/logs?t=" + benchcommon::Escape(t) + "&limit=" + std::to_string(sh.limit);
    auto [viaHTTP, viaSQL] = benchcommon::MeasurePair(
        kRounds, [&] { vow::Assert(!http.Get(q).is_null(), "GET %s failed", q); },
                                         [&] { benchcommon::DirectList(db, vantreld::scope(*sc), sh.limit, 1); });
    // Above 1 the HTTP path is slower: a median of 2.4 ms against 2.0 ms gives 1.20, which still
    // meets the goal.
    double r50 = viaHTTP.median / viaSQL.median, r95 = viaHTTP.p95 / viaSQL.p95;
    std::printf("%-22s %12.2f %12.2f %12.2f %12.2f %8.2f %8.2f\n", sh.name, viaHTTP.median, viaHTTP.p95,
                viaSQL.median, viaSQL.p95, r50, r95);
    // Either percentile over the limit puts the shape on the list, once.
    if (r50 > 1.2 || r95 > 1.2) note(overOverhead, sh.name);
    if (viaHTTP.p95 >= 100) note(overTime, sh.name);
  }
  std::printf("\ngoal: service at most 1.20x the direct statements: %s\n",
              overOverhead.empty() ? "met on every shape" : ("over on " + overOverhead).c_str());
  std::printf("goal: every page under 100 ms (95th percentile): %s\n",
              overTime.empty() ? "met on every shape" : ("over on " + overTime).c_str());
  // Missed goals show only in the printed text; the exit status stays 0.
  return 0;
}
