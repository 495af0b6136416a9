// Span intake through /v1/traces against the same calls as call records through
// /api/submit, on one private MariaDB in the same run. The traffic is that of the
// scale benchmark (benchcommon::Traffic: traces of 1 to 20 spans over 20 services, two
// index and two or three property keys a call) as the services would export it with
// OpenTelemetry; each /api/submit batch holds the records that the OTLP mapping makes
// of such a batch, so both ways store rows of one shape (without arguments and reply,
// which spans do not carry). The two ways post in alternating phases of `batches`
// batches from `clients` threads, the first way taking turns, `rounds` times.
//
//   ROUNDS=10 BATCHES=10 CLIENTS=4 bench_otlp
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "bench_common.h"
#include "platform/router.h"
#include "platform/server.h"
#include "service/intake/api_submit.h"
#include "service/intake/api_traces.h"
#include "service/startup/conf.h"
#include "traffic.h"
#include "vantrel/otlp.h"
#include "vantrel/parse.h"
#include "vow/vow.h"
#include "ziv/api/api.h"
#include "ziv/register.h"

namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

struct Options {
  int rounds, batches, clients;
};

json::object textAttr(std::string_view key, std::string_view value) {
  return {{"key", key}, {"value", {{"stringValue", value}}}};
}

// The calls of `records` as their services would export them: one resource a service
// and environment, a server span a call with the attributes of the newer HTTP naming
// convention, index keys and properties as attributes of their own.
std::string otlpBody(const std::vector<vantrel::Record>& records) {
  std::map<std::pair<std::string, std::string>, json::array> spans;
  for (const vantrel::Record& r : records) {
    json::array attrs{textAttr("http.request.method", r.HttpMethod), textAttr("http.route", r.HttpRoute),
                      textAttr("url.path", r.APIPath), textAttr("server.address", r.ServiceAddr),
                      textAttr("user_agent.original", r.UserAgent)};
    const size_t colon = r.CliAddr.rfind(':');
    attrs.push_back(textAttr("client.address", r.CliAddr.substr(0, colon)));
    attrs.push_back({{"key", "client.port"}, {"value", {{"intValue", r.CliAddr.substr(colon + 1)}}}});
    for (const vantrel::KV* kv : {&r.Indexes, &r.Props}) {
      for (const auto& [k, v] : *kv) attrs.push_back(textAttr(k, v));
    }
    spans[{r.ServiceName, r.Environ}].push_back(json::object{
        {"traceId", r.Traceparent.substr(3, 32)},
        {"spanId", r.Traceparent.substr(36, 16)},
        {"parentSpanId", r.PrevSpan},
        {"name", r.HttpMethod + " " + r.HttpRoute},
        {"kind", 2},
        {"startTimeUnixNano", std::to_string(r.StartNano)},
        {"endTimeUnixNano", std::to_string(r.StartNano + r.SpentNano)},
        {"attributes", std::move(attrs)},
    });
  }
  json::array resources;
  for (auto& [key, list] : spans) {
    json::object scope{{"scope", {{"name", "bench"}}}, {"spans", std::move(list)}};
    resources.push_back(json::object{
        {"resource",
         {{"attributes", {textAttr("service.name", key.first), textAttr("deployment.environment.name", key.second)}}}},
        {"scopeSpans", json::array{std::move(scope)}}});
  }
  return json::serialize(json::object{{"resourceSpans", std::move(resources)}});
}

std::vector<vantrel::Record> traffic(const benchcommon::Traffic& t, int64_t k) {
  vantrel::ParseResult parsed = vantrel::ParseRecords(t.Batch(k));
  vow::Assert(parsed.err);
  return std::move(parsed.records);
}

// Posts bodies [from, to) to path from `clients` threads; returns the seconds taken.
// Raises unless every answer is a success.
double postAll(const std::string& base, const std::string& path, const std::vector<std::string>& bodies, size_t from,
               size_t to, int clients) {
  std::atomic<size_t> next{from};
  std::atomic<int> failed{0};
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      benchcommon::Client c(base);
      for (size_t k = next++; k < to; k = next++) {
        auto [status, body] = c.PostRaw(path, bodies[k]);
        // Both ways answer a full success: {} from /v1/traces, the envelope from
        // /api/submit.
        const bool ok = status == 200 && (body == "{}" || body.find("\"code\": 200") != std::string::npos);
        if (!ok && failed++ == 0) {
          std::fprintf(stderr, "bench_otlp: %s answered %ld: %s\n", path.c_str(), status, body.c_str());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  vow::Assert(failed == 0, "%d batches to %s failed", failed.load(), path);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

int benchMain(const Options& opt, const std::string& root) {
  benchcommon::PrivateService db("vantreld_bench_otlp", root);
  vantreld::otlpConfig settings;
  settings.Mapping.Indexes = {"user_login", "device"};

  // Batch 2k goes as spans, batch 2k + 1 as the records the mapping makes of it: the
  // same kind of calls with ids of their own.
  const benchcommon::Traffic calls(-100);  // no 1000-span trace
  const size_t total = static_cast<size_t>(opt.rounds) * opt.batches;
  std::vector<std::string> otlp, submit;
  size_t spans = 0, records = 0, otlpBytes = 0, submitBytes = 0;
  for (size_t k = 0; k < total; ++k) {
    otlp.push_back(otlpBody(traffic(calls, 2 * k)));
    // logged_nano as a service would send it: a time of its own for every batch, so
    // that each batch updates the summary rows as the spans' time of receipt does.
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const vantrel::OtlpSpans mapped =
        vantrel::ParseOtlpTraces(otlpBody(traffic(calls, 2 * k + 1)), settings.Mapping, now);
    vow::Assert(!mapped.err && mapped.Refused() == 0, "the bench's spans map without refusal");
    submit.push_back(benchcommon::SubmitBody(mapped.records));
    spans += benchcommon::kBatch;
    records += mapped.records.size();
    otlpBytes += otlp.back().size();
    submitBytes += submit.back().size();
  }

  platform::Router router;
  ziv::Register(vantreld::TracesAPI(&vantreld::ServicePool, [&]() -> const vantreld::otlpConfig& { return settings; }),
                {&router});
  ziv::Register(vantreld::SubmitAPI(&vantreld::ServicePool), {&router});
  platform::Server http(platform::ServerSettings{.address = "127.0.0.1", .port = 0}, router.AsHandler());
  http.Start();
  const std::string base = "http://127.0.0.1:" + std::to_string(http.Port());

  double otlpSeconds = 0, submitSeconds = 0;
  for (int round = 0; round < opt.rounds; ++round) {
    const size_t from = static_cast<size_t>(round) * opt.batches, to = from + opt.batches;
    const auto spansPhase = [&] { otlpSeconds += postAll(base, "/v1/traces", otlp, from, to, opt.clients); };
    const auto recordsPhase = [&] { submitSeconds += postAll(base, "/api/submit", submit, from, to, opt.clients); };
    if (round % 2 == 0) {
      spansPhase();
      recordsPhase();
    } else {
      recordsPhase();
      spansPhase();
    }
  }
  const double spanRate = spans / otlpSeconds, recordRate = records / submitSeconds;
  std::printf("intake of %d-call batches, %d rounds of %d batches each way from %d clients\n", benchcommon::kBatch,
              opt.rounds, opt.batches, opt.clients);
  std::printf("  /v1/traces  (OTLP JSON, %4zu bytes a span):   %8.0f spans/s    (%zu spans, %.1f s)\n",
              otlpBytes / spans, spanRate, spans, otlpSeconds);
  std::printf("  /api/submit (records,   %4zu bytes a record): %8.0f records/s  (%zu records, %.1f s)\n",
              submitBytes / records, recordRate, records, submitSeconds);
  std::printf("  spans/s / records/s = %.2f   (goal >= 0.80)\n", spanRate / recordRate);
  return 0;
}

}  // namespace

int main() {
  const auto setting = [](const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
  };
  const Options opt{
      .rounds = setting("ROUNDS", 10), .batches = setting("BATCHES", 10), .clients = setting("CLIENTS", 4)};
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const char* src = std::getenv("VANTRELD_SOURCE_DIR");
  int rc = 1;
  const vow::Err err = vow::Catch([&] { rc = benchMain(opt, src ? src : VANTRELD_SOURCE_DIR); });
  return err ? 1 : rc;
}
