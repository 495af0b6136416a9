/*
 * Checks the Metrics registry, whose families come from CounterOf, HistogramOf or a Collect
 * callback and are rendered by Text. The tests compare the complete text output, the identity of a
 * series, the refusal of bad names and the totals after concurrent use. The process metrics vary
 * from run to run, so for them the last test checks presence and lower bounds instead of exact
 * values.
 */
#include "platform/metrics.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace platform {
namespace {

TEST(Metrics, TextFormatOfEveryKind) {
  Metrics m;
  // The label value holds a quote, a backslash and a newline, all of which Text has to escape. The
  // labels come out in the order given, path before code.
  m.CounterOf("b_requests_total", "Requests.", {{"path", "/a\"b\\c\nd"}, {"code", "200"}}).Add(3);
  m.CounterOf("b_requests_total", "Requests.", {{"path", "/x"}, {"code", "500"}}).Add();
  // The bounds are deliberately out of order, as the output must list them ascending. The help
  // text holds a backslash and a newline to be escaped.
  auto& h = m.HistogramOf("a_seconds", "Time\\taken\nin seconds.", {0.5, 0.125, 1});
  // 0.0625 and 0.125 count for le="0.125", as a bound includes its own value; 0.25 makes it 3 at
  // 0.5, and 2.0 shows up at +Inf alone. The sum is 2.4375, exact because these values are binary
  // fractions.
  for (double v : {0.0625, 0.125, 0.25, 2.0}) h.Observe(v);
  // The second sample has no labels and is printed without braces, as "c_open 7".
  m.Collect("c_open", "Open things.", MetricType::kGauge, [] {
    return std::vector<Sample>{{{{"kind", "x"}}, 2.5}, {{}, 7}};
  });
  m.Collect("d_empty", "Collected nothing.", MetricType::kGauge, [] { return std::vector<Sample>{}; });

  // Families sorted by name; series by their labels; buckets cumulative with le sorted;
  // a family without series left out.
  EXPECT_EQ(m.Text(),
            "# HELP a_seconds Time\\\\taken\\nin seconds.\n"
            "# TYPE a_seconds histogram\n"
            "a_seconds_bucket{le=\"0.125\"} 2\n"
            "a_seconds_bucket{le=\"0.5\"} 3\n"
            "a_seconds_bucket{le=\"1\"} 3\n"
            "a_seconds_bucket{le=\"+Inf\"} 4\n"
            "a_seconds_sum 2.4375\n"
            "a_seconds_count 4\n"
            "# HELP b_requests_total Requests.\n"
            "# TYPE b_requests_total counter\n"
            "b_requests_total{path=\"/a\\\"b\\\\c\\nd\",code=\"200\"} 3\n"
            "b_requests_total{path=\"/x\",code=\"500\"} 1\n"
            "# HELP c_open Open things.\n"
            "# TYPE c_open gauge\n"
            "c_open{kind=\"x\"} 2.5\n"
            "c_open 7\n");
}

// Compares addresses, since two separate counters could hold equal values. Another label value
// under the same name has to give another counter.
TEST(Metrics, SameSeriesIsOneCounter) {
  Metrics m;
  Counter& a = m.CounterOf("x_total", "X.", {{"k", "v"}});
  Counter& b = m.CounterOf("x_total", "X.", {{"k", "v"}});
  EXPECT_EQ(&a, &b);
  EXPECT_NE(&a, &m.CounterOf("x_total", "X.", {{"k", "w"}}));
}

TEST(Metrics, BadNamesAndTypeClashesAreRaised) {
  Metrics m;
  // Registered as a counter first, so that the last row clashes on type alone.
  m.CounterOf("taken_total", "T.");
  struct Case {
    const char* what;
    std::function<void()> act;
  } cases[] = {
      {"name with a dash", [&] { m.CounterOf("bad-name", "B."); }},
      {"name starting with a digit", [&] { m.CounterOf("1st", "B."); }},
      {"label with a dot", [&] { m.CounterOf("ok_total", "B.", {{"a.b", "v"}}); }},
      {"reserved label", [&] { m.CounterOf("ok_total", "B.", {{"__name", "v"}}); }},
      {"le on a histogram", [&] { m.HistogramOf("h", "H.", {1}, {{"le", "1"}}); }},
      {"counter taken as histogram", [&] { m.HistogramOf("taken_total", "T.", {1}); }},
  };
  // The label rows use a valid family name, which leaves the label as the reason for the
  // exception. "le" is refused on a histogram because its buckets use that label for their bounds.
  for (const auto& c : cases) EXPECT_THROW(c.act(), std::exception) << c.what;
}

// The threads look up the series on every pass, so creation and lookup race as well as the
// counting. 4 threads with 10000 passes give 40000, and 40000 times 0.5 gives a sum of 20000, with
// no rounding on the way.
TEST(Metrics, ConcurrentCountsAddUp) {
  Metrics m;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        m.CounterOf("n_total", "N.", {{"t", "same"}}).Add();
        m.HistogramOf("h_seconds", "H.", {1}).Observe(0.5);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(m.CounterOf("n_total", "N.", {{"t", "same"}}).Value(), 40000);
  auto snap = m.HistogramOf("h_seconds", "H.", {1}).Read();
  EXPECT_EQ(snap.cumulative.back(), 40000u);
  EXPECT_EQ(snap.sum, 20000);
}

TEST(Metrics, ProcessFamiliesReadThisProcess) {
  Metrics m;
  AddProcessMetrics(m);
  const std::string text = m.Text();
  for (const char* family : {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_open_fds",
                             "process_max_fds", "process_threads", "process_start_time_seconds",
                             "process_virtual_memory_bytes"}) {
    // The newline before the name and the blank after it match a sample line; in the HELP and TYPE
    // lines the name follows a blank instead.
    EXPECT_NE(text.find(std::string("\n") + family + " "), std::string::npos) << family << "\n" << text;
  }
  // At least one thread and one open descriptor (the standard streams), and a start
  // after 2020.
  auto value = [&](const std::string& family) {
    auto at = text.find("\n" + family + " ");
    // The 2 skips the newline and the blank around the name, and stod stops where the number ends.
    // The family must be in the text, or the offset is meaningless.
    return std::stod(text.substr(at + family.size() + 2));
  };
  EXPECT_GE(value("process_threads"), 1);
  EXPECT_GE(value("process_open_fds"), 1);
  EXPECT_GT(value("process_resident_memory_bytes"), 1 << 20);
  EXPECT_GT(value("process_start_time_seconds"), 1.6e9);
}

}  // namespace
}  // namespace platform
