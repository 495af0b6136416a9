/*
 * Counts events into named metric families and renders them as Prometheus text. CounterOf,
 * HistogramOf and Collect go through familyOf, which finds or creates the family and holds it to
 * one type; callers then count on the returned object with atomics, without a lock. Text copies
 * each family's values under that family's lock, runs its collector with no registry lock held,
 * and writes the samples. AddProcessMetrics registers collectors that read the process's own
 * figures at each scrape.
 */
#include "platform/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

#include "vow/vow.h"

namespace platform {

namespace {

bool validName(std::string_view name, bool colonAllowed) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colonAllowed && c == ':') ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

void appendNumber(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    char buf[64];
    // Without a precision, to_chars writes the shortest text that reads back as the same double,
    // such as 0.1, whatever the locale.
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
  }
}

// Escapes \ and line ends, and " where quoted (label values).
void appendEscaped(std::string& out, std::string_view text, bool quoted) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quoted && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// name{a="b",c="d"} value, with extra (the bucket's le) after the series' own labels.
void appendSample(std::string& out, std::string_view name, const Labels& labels, double value,
                  const std::pair<std::string_view, std::string_view>* extra = nullptr) {
  out += name;
  if (!labels.empty() || extra) {
    out += '{';
    bool first = true;
    auto label = [&](std::string_view k, std::string_view v) {
      if (!first) out += ',';
      first = false;
      out += k;
      out += "=\"";
      appendEscaped(out, v, true);
      out += '"';
    };
    for (const auto& [k, v] : labels) label(k, v);
    if (extra) label(extra->first, extra->second);
    out += '}';
  }
  out += ' ';
  appendNumber(out, value);
  out += '\n';
}

std::string_view typeName(MetricType t) {
  switch (t) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kHistogram:
      return "histogram";
  }
  return "untyped";
}

void checkLabels(std::string_view family, const Labels& labels, MetricType type) {
  for (const auto& [k, v] : labels) {
    // Prometheus keeps names starting with "__" for itself, and Text adds "le" to each histogram
    // bucket, so a caller's own "le" would appear twice.
    if (!validName(k, false) || k.starts_with("__") || (type == MetricType::kHistogram && k == "le")) {
      throw vow::Failure(vow::Sprintf("metrics: invalid label name %q in %s", k, family));
    }
  }
}

}  // namespace

// bounds_ is declared before counts_, so it is already filled when the array is sized from it.
// That happens before duplicates are dropped: bounds {1, 0.5, 1} allocate four counters, of which
// three are used.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), counts_(new std::atomic<unsigned long long>[bounds_.size() + 1]) {
  std::sort(bounds_.begin(), bounds_.end());
  bounds_.erase(std::unique(bounds_.begin(), bounds_.end()), bounds_.end());
  for (size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

void Histogram::Observe(double v) {
  // With bounds {0.1, 1}, a value of 0.1 lands in bucket 0, 0.5 in bucket 1, and 3 finds no bound
  // and lands in bucket 2, the +Inf one. Just one bucket is raised; Read does the summing.
  size_t i = std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin();  // first bound >= v
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.bounds = bounds_;
  s.cumulative.resize(bounds_.size() + 1);
  unsigned long long total = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    // Turns separate buckets into running totals: counts 1, 1, 1 become 1, 2, 3, so the last total
    // covers every bucket.
    total += counts_[i].load(std::memory_order_relaxed);
    s.cumulative[i] = total;
  }
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

// name, help and type are set before the family enters the map and then stay as they are, so they
// are read without mu. The maps hold pointers and no series is erased, so references handed out
// stay valid while others are added.
struct Metrics::family {
  std::string name;
  std::string help;
  MetricType type;
  std::vector<double> bounds;  // of its histograms

  mutable std::shared_mutex mu;
  std::map<Labels, std::unique_ptr<Counter>> counters;      // guarded by mu
  std::map<Labels, std::unique_ptr<Histogram>> histograms;  // guarded by mu
  std::function<std::vector<Sample>()> read;                // guarded by mu
};

Metrics::Metrics() = default;
Metrics::~Metrics() = default;

Metrics::family& Metrics::familyOf(std::string_view name, std::string_view help, MetricType type) {
  {
    std::shared_lock lock(mu_);
    auto it = families_.find(name);
    if (it != families_.end() && it->second->type == type) return *it->second;
  }
  // The shared lock can't be upgraded, so the lookup is repeated: another thread may have added
  // the family in between. A type clash also comes this way, to raise below.
  std::unique_lock lock(mu_);
  auto it = families_.find(name);
  if (it == families_.end()) {
    if (!validName(name, true)) throw vow::Failure(vow::Sprintf("metrics: invalid metric name %q", name));
    auto f = std::make_unique<family>();
    f->name = std::string(name);
    f->help = std::string(help);
    f->type = type;
    it = families_.emplace(f->name, std::move(f)).first;
  }
  if (it->second->type != type) {
    throw vow::Failure(vow::Sprintf("metrics: %s is a %s, not a %s", name, typeName(it->second->type), typeName(type)));
  }
  return *it->second;
}

Counter& Metrics::CounterOf(std::string_view name, std::string_view help, const Labels& labels) {
  family& f = familyOf(name, help, MetricType::kCounter);
  {
    std::shared_lock lock(f.mu);
    if (auto it = f.counters.find(labels); it != f.counters.end()) return *it->second;
  }
  // Labels are checked just for a series not found above. A raise here can leave behind a family
  // without series, which Text skips.
  checkLabels(name, labels, MetricType::kCounter);
  std::unique_lock lock(f.mu);
  // Another thread may have made the series since the shared lock was released; the null test
  // keeps its counter. Label order is part of the key, so {a, b} and {b, a} are two series.
  auto& slot = f.counters[labels];
  if (!slot) slot = std::make_unique<Counter>();
  return *slot;
}

Histogram& Metrics::HistogramOf(std::string_view name, std::string_view help, const std::vector<double>& bounds,
                                const Labels& labels) {
  family& f = familyOf(name, help, MetricType::kHistogram);
  {
    std::shared_lock lock(f.mu);
    if (auto it = f.histograms.find(labels); it != f.histograms.end()) return *it->second;
  }
  checkLabels(name, labels, MetricType::kHistogram);
  std::unique_lock lock(f.mu);
  // Must run before operator[] adds the slot, or the map would no longer be empty. Bounds passed
  // for later series are ignored, so a family's histograms share the same buckets.
  if (f.histograms.empty()) f.bounds = bounds;
  auto& slot = f.histograms[labels];
  if (!slot) slot = std::make_unique<Histogram>(f.bounds);
  return *slot;
}

void Metrics::Collect(std::string_view name, std::string_view help, MetricType type,
                      std::function<std::vector<Sample>()> read) {
  vow::Assert(type != MetricType::kHistogram, "metrics: %s: collected families are counters or gauges", name);
  family& f = familyOf(name, help, type);
  std::unique_lock lock(f.mu);
  f.read = std::move(read);
}

std::string Metrics::Text() const {
  // These pointers stay valid after mu_ is released, as families are added but not removed.
  std::vector<const family*> all;
  {
    std::shared_lock lock(mu_);
    for (const auto& [name, f] : families_) all.push_back(f.get());
  }
  std::string out;
  for (const family* f : all) {
    std::function<std::vector<Sample>()> read;
    std::vector<std::pair<Labels, double>> counters;
    std::vector<std::pair<Labels, Histogram::Snapshot>> histograms;
    {
      std::shared_lock lock(f->mu);
      // Copied, so a Collect that replaces the collector meanwhile does not destroy the one being
      // run.
      read = f->read;
      for (const auto& [labels, c] : f->counters) counters.emplace_back(labels, c->Value());
      for (const auto& [labels, h] : f->histograms) histograms.emplace_back(labels, h->Read());
    }
    // A collector runs outside every lock of the registry: it may take its owner's.
    std::vector<Sample> samples;
    if (read) samples = read();
    // A family without samples gets no HELP or TYPE lines either, which is how a process figure
    // that can't be read drops out.
    if (counters.empty() && histograms.empty() && samples.empty()) continue;

    out += "# HELP ";
    out += f->name;
    out += ' ';
    appendEscaped(out, f->help, false);
    out += "\n# TYPE ";
    out += f->name;
    out += ' ';
    out += typeName(f->type);
    out += '\n';
    for (const auto& [labels, v] : counters) appendSample(out, f->name, labels, v);
    for (const auto& s : samples) appendSample(out, f->name, s.labels, s.value);
    for (const auto& [labels, h] : histograms) {
      const std::string bucket = f->name + "_bucket";
      for (size_t i = 0; i < h.cumulative.size(); ++i) {
        std::string le;
        if (i < h.bounds.size()) {
          appendNumber(le, h.bounds[i]);
        } else {
          le = "+Inf";
        }
        std::pair<std::string_view, std::string_view> extra{"le", le};
        appendSample(out, bucket, labels, static_cast<double>(h.cumulative[i]), &extra);
      }
      appendSample(out, f->name + "_sum", labels, h.sum);
      // Taken from the last bucket rather than a counter of its own, so _count equals the +Inf
      // bucket in each scrape.
      appendSample(out, f->name + "_count", labels, static_cast<double>(h.cumulative.back()));
    }
  }
  return out;
}

Metrics& DefaultMetrics() {
  static Metrics* m = new Metrics();  // never destroyed: counted into until the process ends
  return *m;
}

namespace {

// Fields of /proc/self/stat after the command name (the first one is the state).
std::vector<std::string> procStatFields() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  std::getline(in, line);
  std::vector<std::string> fields;
  // The command name may itself hold blanks and parentheses, so the last ")" ends it: "7 (a) b) S
  // 1" yields "S" and "1". An unreadable file gives an empty line and so no fields.
  size_t close = line.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream rest(line.substr(close + 1));
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

// NAN stands for a missing field; it survives the callers' arithmetic, and one() turns it into no
// sample.
double field(const std::vector<std::string>& fields, size_t statIndex) {
  // statIndex counts as proc(5) does, from 1 (pid) and 2 (comm): fields[0] is index 3.
  if (statIndex < 3 || statIndex - 3 >= fields.size()) return NAN;
  return std::strtod(fields[statIndex - 3].c_str(), nullptr);
}

double bootTime() {
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("btime ")) return std::strtod(line.c_str() + 6, nullptr);
  }
  return NAN;
}

double openFiles() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return NAN;
  double n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - 1;  // the directory's own descriptor
}

std::vector<Sample> one(double v) {
  if (std::isnan(v)) return {};
  return {Sample{{}, v}};
}

}  // namespace

void AddProcessMetrics(Metrics& m) {
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  m.Collect("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", MetricType::kCounter,
            [ticks] {
              // A single read serves both fields, user and system time, so they belong to the same
              // moment. Both are in clock ticks: 250 and 50 at 100 ticks a second make 3 seconds.
              auto f = procStatFields();
              return one((field(f, 14) + field(f, 15)) / ticks);
            });
  // Field 24 counts pages, hence the page size; field 23 of the next family is in bytes already.
  m.Collect("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::kGauge,
            [page] { return one(field(procStatFields(), 24) * page); });
  m.Collect("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::kGauge,
            [] { return one(field(procStatFields(), 23)); });
  m.Collect("process_threads", "Number of OS threads in the process.", MetricType::kGauge,
            [] { return one(field(procStatFields(), 20)); });
  // Field 22 is the start in ticks after boot: boot time 1000 and 500 ticks at 100 a second give
  // 1005.
  m.Collect("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
            MetricType::kGauge, [ticks] { return one(bootTime() + field(procStatFields(), 22) / ticks); });
  m.Collect("process_open_fds", "Number of open file descriptors.", MetricType::kGauge, [] { return one(openFiles()); });
  m.Collect("process_max_fds", "Maximum number of open file descriptors.", MetricType::kGauge, [] {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return std::vector<Sample>{};
    return one(static_cast<double>(rl.rlim_cur));
  });
}

}  // namespace platform
