/*
 * Counts requests and intake batches as they happen, reads other figures when scraped, and serves
 * the lot as text at /metrics. Both kinds live in the one registry that platform::DefaultMetrics()
 * gives: counting code asks it for a family by name and labels, while RegisterMetrics hands it
 * callbacks that are run for a scrape. RegisterMetrics belongs to start-up and may run before the
 * database pool exists, since its pool callbacks look the pool up anew each time. Access to the
 * endpoint follows the loaded configuration, checked per request.
 */
#include "service/ops/metrics.h"

#include <map>
#include <mutex>
#include <string>

#include "platform/router.h"
#include "rowmill/db.h"
#include "service/ops/plain.h"
#include "service/startup/conf.h"
#include "service/viewer/viewer.h"

namespace vantreld {

namespace {

// From a millisecond (a list page served from memory) to the 9 s deadline of a request
// and past it.
const std::vector<double> kLatencyBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                            0.25,  0.5,    1,     2.5,  5,    10,   30};

// Binds one source's counters to the registry. The two lambdas share the source label and differ
// in family, so {source="submit", outcome="stored"} exists once for records and once for batches.
intakeCounters makeIntakeCounters(std::string_view source) {
  auto& m = platform::DefaultMetrics();
  const std::string s(source);
  auto records = [&](const char* outcome) -> platform::Counter& {
    return m.CounterOf("vantreld_intake_records_total", "Call records received, by endpoint and outcome.",
                       {{"source", s}, {"outcome", outcome}});
  };
  auto batches = [&](const char* outcome) -> platform::Counter& {
    return m.CounterOf("vantreld_intake_batches_total", "Batches of call records received, by endpoint and outcome.",
                       {{"source", s}, {"outcome", outcome}});
  };
  // The members are references, so each must be bound here: a counter added to the struct without
  // an entry does not compile. Designated initialisers must also keep the struct's order.
  return intakeCounters{
      .RecordsStored = records("stored"),
      .RecordsRefused = records("refused"),
      .RecordsFailed = records("failed"),
      .BatchesStored = batches("stored"),
      .BatchesRefused = batches("refused"),
      .BatchesFailed = batches("failed"),
      .Retries = m.CounterOf("vantreld_intake_retries_total",
                             "Batches written again after a conflict with a concurrent transaction.",
                             {{"source", s}}),
  };
}

// Refuses by method first, then by network. With metrics.open set the client's address is not
// looked at.
void serveMetrics(platform::ResponseWriter& w, platform::Request& r) {
  if (!ReadOnly(w, r)) return;
  if (!Config().Metrics.Open && !Config().IsTrusted(r)) {
    PlainAnswer(w, 403, "403 Forbidden: /metrics answers trusted networks only (see metrics.open)\n");
    return;
  }
  // Rendered before any header is written, so a collector that raises does so while no status has
  // gone out yet.
  const std::string text = platform::DefaultMetrics().Text();
  w.Header().Set("Content-Type", std::string(platform::Metrics::kContentType));
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  w.Write(text);
}

// Wraps a figure as the single sample, without labels, of its family.
std::vector<platform::Sample> one(double v) { return {platform::Sample{{}, v}}; }

}  // namespace

// Builds a source's counters at its first use and hands out the same object afterwards. The
// reference stays good without the lock, because std::map does not move its elements on insertion
// and no entry is erased.
const intakeCounters& IntakeCounters(std::string_view source) {
  static std::mutex mu;
  static std::map<std::string, intakeCounters, std::less<>> bySource;  // guarded by mu
  std::scoped_lock lock(mu);
  auto it = bySource.find(source);
  // Search and insertion happen under one lock, so two threads asking for a new source cannot both
  // build it.
  if (it == bySource.end()) it = bySource.emplace(std::string(source), makeIntakeCounters(source)).first;
  return it->second;
}

void ObserveRequest(const platform::Request& r, int status, std::chrono::nanoseconds took) {
  auto& m = platform::DefaultMetrics();
  // The route pattern, not the requested path, is the label: paths made up by clients all fall
  // under "none" instead of each opening a series.
  const std::string endpoint = r.pattern.empty() ? "none" : r.pattern;
  m.CounterOf("vantreld_http_requests_total",
              "HTTP requests answered, by route pattern and status (0: no answer, the handler failed or the client left).",
              {{"endpoint", endpoint}, {"code", std::to_string(status)}})
      .Add();
  // Observed in seconds, the unit of kLatencyBounds: 250 ms is recorded as 0.25.
  m.HistogramOf("vantreld_http_request_duration_seconds",
                "Time from reading a request to its handler's return, waiting for a worker included.",
                kLatencyBounds, {{"endpoint", endpoint}})
      .Observe(std::chrono::duration<double>(took).count());
}

void RegisterMetrics(platform::Router& router) {
  auto& m = platform::DefaultMetrics();
  platform::AddProcessMetrics(m);
  // Shown from the first scrape on, at zero.
  IntakeCounters("submit");
  IntakeCounters("otlp");

  // Uses DB() rather than ServicePool(), which would raise while no pool is open. Without a pool
  // the collectors give no sample, which a reader can tell from a true zero.
  auto poolStats = [] {
    const auto& db = DB();
    return db ? std::optional(db->GetStats()) : std::nullopt;
  };
  m.Collect("vantreld_db_connections_open", "Database connections open or being opened.", platform::MetricType::kGauge,
            [poolStats] {
              auto s = poolStats();
              return s ? one(static_cast<double>(s->Open)) : std::vector<platform::Sample>{};
            });
  m.Collect("vantreld_db_connections_in_use", "Database connections taken from the pool.", platform::MetricType::kGauge,
            [poolStats] {
              auto s = poolStats();
              // With 10 open and 7 idle this shows 3.
              return s ? one(static_cast<double>(s->Open - s->Idle)) : std::vector<platform::Sample>{};
            });
  m.Collect("vantreld_db_waits_total", "Times a request had to wait for a free database connection.",
            platform::MetricType::kCounter, [poolStats] {
              auto s = poolStats();
              return s ? one(static_cast<double>(s->WaitCount)) : std::vector<platform::Sample>{};
            });
  m.Collect("vantreld_db_wait_seconds_total", "Time spent waiting for a free database connection.",
            platform::MetricType::kCounter, [poolStats] {
              auto s = poolStats();
              return s ? one(std::chrono::duration<double>(s->WaitDuration).count()) : std::vector<platform::Sample>{};
            });
  // The cache is asked for its size at scrape time, not here.
  m.Collect("vantreld_token_cache_entries", "Access tokens held by the token cache, expired ones included.",
            platform::MetricType::kGauge, [] { return one(static_cast<double>(Viewers().Size())); });

  // Reads /proc and memory only: never queued behind requests that wait on the database.
  router.Handle("/metrics", serveMetrics, platform::Dispatch::kQuick);
}

}  // namespace vantreld
