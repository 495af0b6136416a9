// The operator's endpoints of the real service: the probes, and the metrics checked by
// Prometheus' own promtool.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

#include "service/fault/fault_service.h"
#include "service/record_batches.h"
#include "support/otlp_request.h"

namespace faulttest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The value of the one sample line that starts with series (name and labels), or -1.
double sample(const std::string& text, const std::string& series) {
  // The newline pins the start of a line and the space the end of the series, so "process_threads"
  // matches neither a comment line nor a longer name.
  size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  // Skips the newline, the series and the space: for "\nprocess_threads 7" the series has 15
  // characters and the value begins at offset 17. std::stod stops at the line end.
  return std::stod(text.substr(at + series.size() + 2));
}

struct checked {
  // Stays -1 when promtool could not be started or did not exit normally, so it cannot be mistaken
  // for success.
  int status = -1;
  std::string output;
};

// promtool check metrics on text.
checked promtoolCheck(const std::string& text, const std::string& dir) {
  const std::string path = dir + "/metrics.txt";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the shell command opens it.
  std::ofstream(path) << text;
  // popen passes on standard output only; 2>&1 adds what promtool writes to standard error, so its
  // complaints reach the test's message.
  const std::string cmd = std::string(PROMTOOL) + " check metrics < " + path + " 2>&1";
  checked out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.output.append(buf, n);
  // Waits for the command to end and returns its wait status, which has to be taken apart with the
  // macros below. The loop above has read up to end of file by then.
  int st = ::pclose(p);
  out.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

TEST(Probes, HealthAlwaysAndReadyOnlyWhileTheDatabaseAnswers) {
  FaultService f;
  auto get = [&](const char* path, std::chrono::milliseconds limit = 5s) {
    return CallWithin(f.Base() + path, "GET", "", limit);
  };
  EXPECT_EQ(get("/healthz").status, 200);
  EXPECT_EQ(get("/healthz").body, "ok\n");
  EXPECT_EQ(get("/readyz").status, 200);
  EXPECT_EQ(CallWithin(f.Base() + "/healthz", "POST", "", 5s).status, 405);

  // A stopped process keeps its connections open and just stays silent, so the service gets no
  // connection error and must give up by a time limit of its own.
  f.Signal(SIGSTOP);
  auto t0 = Clock::now();
  // The client waits up to 10 s, well beyond the 4 s allowed below, so the 503 has to come from
  // the service and not from the client's limit.
  auto frozen = get("/readyz", 10s);
  const double took = SecondsSince(t0);
  // Asked while the database is still frozen: the health probe must not depend on it.
  EXPECT_EQ(get("/healthz").status, 200);
  f.Signal(SIGCONT);
  EXPECT_EQ(frozen.status, 503);
  // The loopback is trusted: it is told why.
  EXPECT_NE(frozen.body.find("not ready: the database does not answer: "), std::string::npos) << frozen.body;
  EXPECT_LT(took, 4.0);

  // Thawed: ready again once the pool has dropped the abandoned connection.
  bool ready = false;
  // Polls every 200 ms for at most 15 s, because recovery takes a moment that varies.
  for (auto until = Clock::now() + 15s; !ready && Clock::now() < until; std::this_thread::sleep_for(200ms)) {
    ready = get("/readyz").status == 200;
  }
  EXPECT_TRUE(ready);
}

TEST(Metrics, CountsWhatHappenedAndPassesPromtool) {
  // The setting turns on the pruner that the end of the test waits for. At 720 hours it leaves the
  // records alone, as RecordBatch starts them now.
  FaultService f("retention:\n  max_age: 720h\n");
  const std::string token = f.Token();
  ASSERT_EQ(CallWithin(f.Base() + "/api/submit", "POST", servicetest::RecordBatch(1, 50, 2, 3, 4), 10s).Code(), 200);
  // Records 51 to 70, following 1 to 50 of the first batch, so no id repeats and the stored count
  // is 50 + 20 = 70.
  ASSERT_EQ(CallWithin(f.Base() + "/api/submit", "POST", servicetest::RecordBatch(51, 20, 2, 3, 4), 10s).Code(), 200);
  // The service name is a number, so the batch is refused. The 400 stands in the envelope, so this
  // request counts as the third with HTTP code 200.
  ASSERT_EQ(CallWithin(f.Base() + "/api/submit", "POST", "[{\"svcname\": 5}]", 10s).Code(), 400);
  // Two spans of three taken (one has no valid trace id); a protobuf body is refused whole.
  namespace otlp = testsupport::otlp;
  auto span = [](const char* traceID, const char* spanID) {
    return boost::json::object{{"traceId", traceID},           {"spanId", spanID},
                               {"name", "GET /things"},        {"kind", 2},
                               {"startTimeUnixNano", "1700000000000000000"},
                               {"endTimeUnixNano", "1700000000005000000"}};
  };
  const std::string spans = otlp::Request({otlp::ResourceSpans(
      {span("0af7651916cd43dd8448eb211c80319c", "b7c831c35306241b"),
       span("0af7651916cd43dd8448eb211c80319c", "00abbad3b4a0df1b"), span("not-hex", "00f067aa0ba902b8")},
      otlp::Resource(otlp::Texts({{"service.name", "shop"}})))});
  auto traced = CallWithin(f.Base() + "/v1/traces", "POST", spans, 10s);
  ASSERT_EQ(traced.status, 200) << traced.body;
  // Adds a refused batch but no refused record, as the body is not read into spans. The single
  // refused otlp record is the span with the bad trace id.
  ASSERT_EQ(CallWithin(f.Base() + "/v1/traces", "POST", "x", 10s, "application/x-protobuf").status, 415);
  ASSERT_EQ(CallWithin(f.Base() + "/api/logs?t=" + token, "GET", "", 10s).Code(), 200);
  // Counted below under the route "/api/log/{id}", not under the path asked for, so unknown ids do
  // not each create a series.
  ASSERT_EQ(CallWithin(f.Base() + "/api/log/nonesuch?t=" + token, "GET", "", 10s).Code(), 404);
  ASSERT_EQ(CallWithin(f.Base() + "/", "GET", "", 10s).status, 200);  // the GUI's index.html

  auto a = CallWithin(f.Base() + "/metrics", "GET", "", 10s);
  ASSERT_EQ(a.status, 200);
  const std::string& text = a.body;
  auto check = promtoolCheck(text, f.Dir());
  EXPECT_EQ(check.status, 0) << check.output << "\n" << text;
  // Exit status 0 is not enough: promtool must have nothing at all to remark.
  EXPECT_EQ(check.output, "");

  // Counters that this test drives have equal bounds; values that depend on the process or the
  // pool get a wide range.
  struct Case {
    std::string series;
    double atLeast;
    double atMost;
  } cases[] = {
      {R"(vantreld_intake_records_total{source="submit",outcome="stored"})", 70, 70},
      {R"(vantreld_intake_batches_total{source="submit",outcome="stored"})", 2, 2},
      {R"(vantreld_intake_batches_total{source="submit",outcome="refused"})", 1, 1},
      {R"(vantreld_intake_batches_total{source="submit",outcome="failed"})", 0, 0},
      {R"(vantreld_intake_records_total{source="otlp",outcome="stored"})", 2, 2},
      {R"(vantreld_intake_records_total{source="otlp",outcome="refused"})", 1, 1},
      {R"(vantreld_intake_batches_total{source="otlp",outcome="stored"})", 1, 1},
      {R"(vantreld_intake_batches_total{source="otlp",outcome="refused"})", 1, 1},
      {R"(vantreld_intake_batches_total{source="otlp",outcome="failed"})", 0, 0},
      {R"(vantreld_http_requests_total{endpoint="/v1/traces",code="415"})", 1, 1},
      // JSON answers carry HTTP 200 and their own code in the envelope.
      {R"(vantreld_http_requests_total{endpoint="/api/submit",code="200"})", 3, 3},
      {R"(vantreld_http_requests_total{endpoint="/api/logs",code="200"})", 1, 1},
      {R"(vantreld_http_requests_total{endpoint="/api/log/{id}",code="200"})", 1, 1},
      {R"(vantreld_http_requests_total{endpoint="/",code="200"})", 1, 1},
      {R"(vantreld_http_request_duration_seconds_count{endpoint="/api/submit"})", 3, 3},
      {R"(vantreld_http_request_duration_seconds_bucket{endpoint="/api/submit",le="+Inf"})", 3, 3},
      {"vantreld_db_connections_open", 1, 1e6},
      {"vantreld_db_connections_in_use", 0, 1e6},
      {"vantreld_db_waits_total", 0, 1e6},
      {"vantreld_db_wait_seconds_total", 0, 1e6},
      {"vantreld_token_cache_entries", 1, 128},
      {"process_open_fds", 5, 1e6},
      {"process_threads", 4, 1e6},
      {"process_resident_memory_bytes", 1 << 20, 1e12},
  };
  for (const auto& c : cases) {
    // A missing series gives -1 and so fails even the rows whose lower bound is 0.
    const double v = sample(text, c.series);
    EXPECT_GE(v, c.atLeast) << c.series << "\n" << text;
    EXPECT_LE(v, c.atMost) << c.series;
  }

  // The pruner's first pass runs 5 s after start-up; its families appear with it.
  double passes = -1;
  // Starts at -1 and stays there while the family is missing, so the loop goes on until a finished
  // pass is counted or 20 s are over.
  for (auto until = Clock::now() + 20s; passes < 1 && Clock::now() < until; std::this_thread::sleep_for(300ms)) {
    passes = sample(CallWithin(f.Base() + "/metrics", "GET", "", 10s).body,
                    R"(vantreld_retention_passes_total{outcome="done"})");
  }
  EXPECT_GE(passes, 1);
}

// Behind a listed proxy the forwarded address counts: an outside client is refused
// unless the setting opens the endpoint.
TEST(Metrics, OnlyTrustedNetworksUnlessOpened) {
  // An address from a range reserved for documentation, so it belongs to no network that the
  // service would trust.
  const std::string outside = "X-Forwarded-For: 203.0.113.7";
  struct Case {
    const char* conf;
    long outsideStatus;
  } cases[] = {
      {"proxies:\n  - 127.0.0.1/32\n", 403},
      {"proxies:\n  - 127.0.0.1/32\nmetrics:\n  open: true\n", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conf);
    // Each row starts a service of its own, since the configuration is given at construction.
    FaultService f(c.conf);
    EXPECT_EQ(CallWithin(f.Base() + "/metrics", "GET", "", 10s).status, 200);
    auto a = CallWithin(f.Base() + "/metrics", "GET", "", 10s, "application/json", {outside});
    EXPECT_EQ(a.status, c.outsideStatus) << a.body;
    if (c.outsideStatus == 403) {
      // The refusal must not carry any of the metrics in its body.
      EXPECT_EQ(a.body.find("process_"), std::string::npos);
    }
    EXPECT_EQ(CallWithin(f.Base() + "/metrics", "POST", "", 10s).status, 405);
  }
}

}  // namespace
}  // namespace faulttest
