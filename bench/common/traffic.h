// Realistic traffic for the benchmarks that post records: batches of calls as a set of
// services would report them, made from their number alone, and a feeder that posts
// them to /api/submit from several threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "bench_common.h"

namespace benchcommon {

inline constexpr int kBatch = 200;  // records per posted batch
inline constexpr int kServices = 20;
inline constexpr int kPathsPerService = 50;
inline constexpr int kUsers = 200000;
inline constexpr int64_t kT0 = 1743465600LL * 1000000000LL;  // 2025-04-01 00:00:00 UTC
// Mean distance of start times: about 1.4 million calls a day, so ten million
// records span about a week.
inline constexpr int64_t kSpacing = 60'000'000;
inline constexpr int64_t kBigTrace = 0x5ca1e;  // the trace id of the 1000-span trace

// Ranks 0..n-1 drawn with probability proportional to 1/(rank+1).
class Zipf {
 public:
  explicit Zipf(int n) {
    double sum = 0;
    for (int i = 0; i < n; ++i) cumulative_.push_back(sum += 1.0 / (i + 1));
    for (auto& c : cumulative_) c /= sum;
  }
  int operator()(std::mt19937_64& rng) const {
    double u = std::uniform_real_distribution<double>(0, 1)(rng);
    return static_cast<int>(std::lower_bound(cumulative_.begin(), cumulative_.end(), u) - cumulative_.begin()) %
           static_cast<int>(cumulative_.size());
  }

 private:
  std::vector<double> cumulative_;
};

inline const char* const kServiceNames[kServices] = {
    "user-service",    "order-service",   "payment-gateway", "catalog-service", "search-api",
    "cart-service",    "inventory",       "shipping",        "notification",    "auth-service",
    "review-service",  "pricing-engine",  "coupon-service",  "report-builder",  "media-store",
    "billing",         "address-book",    "loyalty-points",  "chat-support",    "audit-trail"};

inline const char* const kResources[] = {"users", "orders", "items", "accounts", "sessions", "carts", "invoices",
                                  "tickets", "files", "groups"};
inline const char* const kActions[] = {"list", "detail", "create", "update", "remove"};

// Words for argument and reply texts, so that they look like text rather than one
// repeated character.
inline const char* const kWords[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel",
                              "india", "juliet", "kilo", "lima", "mike", "november", "oscar", "papa",
                              "quebec", "romeo", "sierra", "tango", "uniform", "victor", "whiskey", "xray"};

inline std::string words(std::mt19937_64& rng, size_t bytes) {
  std::string out;
  out.reserve(bytes + 16);
  while (out.size() < bytes) {
    if (!out.empty()) out += ' ';
    out += kWords[rng() % std::size(kWords)];
  }
  return out;
}

// The calls a set of services would report: batch k holds records k*kBatch.. in start
// order, grouped into traces of 1 to 20 spans linked by prev; services and paths are
// drawn with Zipf-like popularity. Batches are made from their index alone, so client
// threads can make them independently. The batches bigFirst..bigFirst+4 hold the one
// trace of 1000 spans instead.
class Traffic {
 public:
  explicit Traffic(int64_t bigFirst) : bigFirst_(bigFirst), services_(kServices), paths_(kPathsPerService) {}

  // The start time of record number seq, before jitter.
  static int64_t StartOf(int64_t seq) { return kT0 + seq * kSpacing; }

  std::string Batch(int64_t k) const {
    std::mt19937_64 rng(static_cast<uint64_t>(k) * 0x9e3779b97f4a7c15ULL + 1);
    boost::json::array out;
    out.reserve(kBatch);
    if (k >= bigFirst_ && k < bigFirst_ + 5) {
      // A complete ternary tree: span s (1-based) has parent (s - 2) / 3 + 1.
      for (int i = 0; i < kBatch; ++i) {
        const int s = static_cast<int>(k - bigFirst_) * kBatch + i + 1;
        out.push_back(record(rng, Traceparent(kBigTrace, static_cast<uint64_t>(s)),
                             s > 1 ? Hex(static_cast<uint64_t>((s - 2) / 3 + 1), 16) : "",
                             StartOf(k * kBatch) + s * 1000000LL, 0));
      }
      return boost::json::serialize(out);
    }
    int64_t seq = k * kBatch;
    const int64_t end = seq + kBatch;
    while (seq < end) {
      const int spans = static_cast<int>(std::min<int64_t>(1 + static_cast<int>(rng() % 20), end - seq));
      // Trace ids are the record number of the root (plus a marker well above the
      // big trace's id), so they are unique over the whole run.
      const uint64_t trace = (1ULL << 40) + static_cast<uint64_t>(seq);
      const int64_t rootStart = StartOf(seq) + static_cast<int64_t>(rng() % 2000) * 1000000LL - 1000000000LL;
      std::vector<uint64_t> spanIDs;
      for (int s = 0; s < spans; ++s) {
        const uint64_t span = (rng() | 1) & 0x7fffffffffffffffULL;
        const std::string prev = s == 0 ? "" : Hex(spanIDs[rng() % spanIDs.size()], 16);
        spanIDs.push_back(span);
        out.push_back(record(rng, Traceparent(trace, span), prev, rootStart + s * 3000000LL, seq + s));
      }
      seq += spans;
    }
    return boost::json::serialize(out);
  }

 private:
  boost::json::object record(std::mt19937_64& rng, std::string id, std::string prev, int64_t start,
                             int64_t seq) const {
    const int svc = services_(rng);
    const int path = paths_(rng);
    const std::string route = std::string("/api/v1/") + kResources[(svc + path) % std::size(kResources)] + "/" +
                              kActions[path % std::size(kActions)] + std::to_string(path / 5);
    const int64_t spent = 200000 + static_cast<int64_t>(std::exponential_distribution<double>(1.0 / 30e6)(rng));
    boost::json::object o;
    o["traceparent"] = std::move(id);
    o["prev_span"] = std::move(prev);
    o["environ"] = rng() % 10 == 0 ? "beta" : "stable";
    o["svcname"] = kServiceNames[svc];
    o["svcaddr"] = "10.0." + std::to_string(svc) + "." + std::to_string(1 + rng() % 8);
    o["http_method"] = path % 5 == 2 || path % 5 == 3 ? "POST" : "GET";
    o["http_route"] = route;
    o["api_path"] = route;
    o["cli_addr"] = "172.16." + std::to_string(rng() % 256) + "." + std::to_string(rng() % 256) + ":" +
                    std::to_string(30000 + rng() % 30000);
    o["user_agent"] = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/124.0 Safari/537.36";
    boost::json::object idx, props;
    if (rng() % 10 != 0) idx["user_login"] = "138" + Hex(rng() % kUsers, 8);
    if (rng() % 5 < 2) idx["device"] = "dev-" + Hex(rng() % 50000, 6);
    props["role"] = rng() % 7 == 0 ? "admin" : "member";
    props["tenant"] = std::string("t").append(std::to_string(rng() % 100));
    if (rng() % 3 == 0) props["region"] = rng() % 2 ? "north" : "south";
    o["indexes"] = std::move(idx);
    o["props"] = std::move(props);
    o["args"] = R"({"request_id":")" + Hex(static_cast<uint64_t>(seq), 12) + R"(","page":)" +
                std::to_string(1 + rng() % 20) + R"(,"size":50,"query":")" + words(rng, 930) + R"("})";
    o["reply"] = R"({"code":200,"msg":"ok","data":{"total":)" + std::to_string(rng() % 5000) +
                 R"(,"summary":")" + words(rng, 940) + R"("}})";
    o["start_nano"] = start;
    o["spent_nano"] = spent;
    o["logged_nano"] = start + spent;
    return o;
  }

  int64_t bigFirst_;
  Zipf services_, paths_;
};

// Posts batches to /api/submit from `clients` threads. The batch numbers continue from
// one call of Run to the next, so every record is new.
class Feeder {
 public:
  Feeder(std::string base, const Traffic& t, int clients) : base_(std::move(base)), traffic_(t), clients_(clients) {}

  // Posts `batches` batches (until stop is set when batches < 0), at most `rate`
  // records per second over all threads when rate > 0. Returns the records stored.
  int64_t Run(int64_t batches, double rate, const std::atomic<bool>& stop) {
    const int64_t first = next_.load(), end = batches < 0 ? INT64_MAX : first + batches;
    std::atomic<int64_t> stored{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients_; ++i) {
      threads.emplace_back([&] {
        Client c(base_);
        // Each thread keeps its share of the rate by starting batch n of its own at
        // start + n * interval.
        const auto interval = rate > 0 ? std::chrono::duration<double>(clients_ * kBatch / rate)
                                       : std::chrono::duration<double>(0);
        const auto start = std::chrono::steady_clock::now();
        for (int64_t n = 0; !stop; ++n) {
          if (rate > 0) {
            std::this_thread::sleep_until(
                start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(n * interval));
          }
          const int64_t k = next_.fetch_add(1);
          if (k >= end) {
            next_.fetch_sub(1);
            break;
          }
          if (c.Post("/api/submit", traffic_.Batch(k), Body::JSON).is_null())
            ++failed_;
          else
            stored += kBatch;
        }
      });
    }
    for (auto& t : threads) t.join();
    // Batches taken past `end` by racing threads were given back above; keep the
    // numbering dense for the next run.
    if (next_.load() > end) next_.store(end);
    return stored;
  }

  int64_t Failed() const { return failed_; }
  int64_t NextBatch() const { return next_; }

 private:
  std::string base_;
  const Traffic& traffic_;
  int clients_;
  std::atomic<int64_t> next_{0};
  std::atomic<int64_t> failed_{0};
};

}  // namespace benchcommon
