// Process metrics in the text exposition format that Prometheus scrapes: counters and
// histograms kept by the code that counts, and values read at scrape time (gauges,
// counters kept elsewhere) through collectors.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// Label pairs of one series, in the order written: {{"endpoint", "/api/logs"}, {"code", "200"}}.
using Labels = std::vector<std::pair<std::string, std::string>>;

// A monotonically growing value. Thread-safe.
class Counter {
 public:
  void Add(double v = 1) { value_.fetch_add(v, std::memory_order_relaxed); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// Observations counted into fixed buckets (upper bounds, ascending), with their sum.
// Thread-safe; a scrape may see a bucket and the count from slightly different moments.
class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);
  void Observe(double v);

  struct Snapshot {
    std::vector<double> bounds;
    std::vector<unsigned long long> cumulative;  // per bound, then +Inf
    double sum = 0;
  };
  Snapshot Read() const;

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<unsigned long long>[]> counts_;  // per bound, then +Inf
  std::atomic<double> sum_{0};
};

enum class MetricType { kCounter, kGauge, kHistogram };

// One sampled value of a collected family.
struct Sample {
  Labels labels;
  double value = 0;
};

// A set of metric families. Series are created on first use and live as long as the
// registry; callers may keep the references returned. Thread-safe.
class Metrics {
 public:
  Metrics();
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // The counter of family name with these labels. Raises when name is taken by a
  // family of another type or is not a valid metric name.
  Counter& CounterOf(std::string_view name, std::string_view help, const Labels& labels = {});
  // The histogram of family name with these labels; bounds are those of the family's
  // first series.
  Histogram& HistogramOf(std::string_view name, std::string_view help, const std::vector<double>& bounds,
                         const Labels& labels = {});
  // A family whose samples read() returns at every scrape (kCounter or kGauge). A
  // second collector under the same name replaces the first.
  void Collect(std::string_view name, std::string_view help, MetricType type,
               std::function<std::vector<Sample>()> read);

  // Every family, sorted by name, in the text exposition format (version 0.0.4).
  std::string Text() const;

  // The content type of Text().
  static constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

 private:
  struct family;
  family& familyOf(std::string_view name, std::string_view help, MetricType type);

  mutable std::shared_mutex mu_;
  std::map<std::string, std::unique_ptr<family>, std::less<>> families_;  // guarded by mu_
};

// The process-wide registry the service's parts count into.
Metrics& DefaultMetrics();

// Collectors of the standard process families (process_cpu_seconds_total,
// process_resident_memory_bytes, process_virtual_memory_bytes, process_open_fds,
// process_max_fds, process_threads, process_start_time_seconds), read from /proc.
void AddProcessMetrics(Metrics& m);

}  // namespace platform
