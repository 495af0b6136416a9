// Slow and failed calls over HTTP: the duration and failure filters, the list's order
// by duration, the failure rule end to end, the route overview and its minutes against
// a direct computation over the same records, and the scatter points.
#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "service/retention/pruner.h"
#include "service/viewer/viewer_service.h"
#include "vantrel/counts.h"
#include "vantrel/rollup.h"

namespace vantreld {
namespace {

using namespace viewertest;

// Records hold times and durations in nanoseconds, while the from, to and t of the endpoints are
// milliseconds; dividing by this goes from one to the other.
constexpr int64_t kMs = 1000000;
constexpr int64_t kMinute = 60 * kSecond;

// Each test stores calls, asks an endpoint about them and compares the answer with figures worked
// out from the very records it stored. storeCalls gives a small hand-made set for filters, order
// and points, where each id can be written down. storeTraffic gives a large random set for the
// route figures, which the tests group by service and route into direct values and check through
// expectRoutes. Percentiles are compared by bucket, since the answer gives a bucket's edge and not
// the exact duration. Windows are half-open and widened to whole minutes, so the tests round their
// own bounds in the same way before they choose records.
class ViewerOverview : public ViewerAPI {};

vantrel::Record call(int trace, int span, std::string svc, std::string route, int64_t start, int64_t spent,
                     std::string reply) {
  // The path is built from route before the next line moves it away, so these two lines must keep
  // their order. Path and route differ on purpose: the overview groups by the route.
  vantrel::Record r = Rec(RecID(trace, span), std::move(svc), route + "/x", start);
  r.HttpRoute = std::move(route);
  r.SpentNano = spent;
  r.Reply = std::move(reply);
  return r;
}

// Six calls of one route a minute apart, three of them failed (1, 3, 5), and a trace
// of two spans (300) whose child is slow.
std::vector<vantrel::Record> storeCalls() {
  // The values sit on the bounds the tests use: 250ms and 3s are exact filter limits, and 3s comes
  // twice to give a tie when sorting by duration.
  const int64_t spent[] = {100 * kMs, 3 * kSecond, 250 * kMs, 3 * kSecond, 90 * kSecond, kMs};
  // A numeric code other than 200 is a failure, and so is text that is not JSON ("boom"). An empty
  // reply and a code given as a string ("500") are not.
  const char* replies[] = {R"({"code":200})", R"({"code":500})", "", "boom", R"({"code":"500"})", R"({"code":503})"};
  std::vector<vantrel::Record> rs;
  for (int i = 0; i < 6; ++i) rs.push_back(call(200 + i, 1, "pay", "/o/:id", kT0 + i * kMinute, spent[i], replies[i]));
  rs.push_back(call(300, 1, "pay", "/t", kT0 + 10 * kMinute, kMs, ""));
  rs.push_back(call(300, 2, "pay", "/t", kT0 + 11 * kMinute, 5 * kSecond, ""));
  // The slow call pushed last is the child, so the link goes on back() and must be set before
  // Store.
  rs.back().PrevSpan = SpanID(1);
  Store(rs);
  // Returned in the order stored, oldest first; callers sort a copy or the vector itself into the
  // order they expect.
  return rs;
}

std::vector<std::string> idsOf(const std::vector<vantrel::Record>& rs) {
  std::vector<std::string> ids;
  for (const auto& r : rs) ids.push_back(r.Traceparent);
  return ids;
}

// Gives the ids of the rows marked failed, in list order. The mark is the string "1", and the key
// is absent from the other rows, so its presence alone decides.
std::vector<std::string> failedRows(const Answer& a) {
  std::vector<std::string> ids;
  for (const auto& row : a.Data().at("list").as_array()) {
    const auto& o = row.as_object();
    if (const auto* f = o.if_contains("failed")) {
      EXPECT_EQ(f->as_string(), "1");
      ids.emplace_back(o.at("id").as_string());
    }
  }
  return ids;
}

TEST_F(ViewerOverview, DurationAndFailureFiltersNarrowTheList) {
  storeCalls();
  const std::string t = Token();
  // The steps run in order under one token, and each starts from the scope the previous ones left.
  // Both bounds include their own value: call 202 took exactly 250ms and passes the first step,
  // and 201 and 203 took exactly 3s and pass the second. The spaces around "250ms" are ignored.
  struct Step {
    const char* method;
    Form form;
    int code;
    std::string mesg;                      // checked when the code is not 200
    std::vector<std::string> ids = {};     // the list afterwards, when the code is 200
    std::vector<std::string> failed = {};  // the rows marked failed among them
  } steps[] = {
      {"POST", {{"key", "min_spent"}, {"val", " 250ms "}}, 200, "",
       {RecID(300, 2), RecID(204, 1), RecID(203, 1), RecID(202, 1), RecID(201, 1)},
       {RecID(203, 1), RecID(201, 1)}},
      {"POST", {{"key", "max_spent"}, {"val", "3s"}}, 200, "", {RecID(203, 1), RecID(202, 1), RecID(201, 1)},
       {RecID(203, 1), RecID(201, 1)}},
      {"POST", {{"key", "failed"}, {"val", "1"}}, 200, "", {RecID(203, 1), RecID(201, 1)},
       {RecID(203, 1), RecID(201, 1)}},
      {"POST", {{"key", "min_spent"}, {"val", "fast"}}, 400, "'min_spent' must be a duration such as 250ms or 2s"},
      {"POST", {{"key", "max_spent"}, {"val", "-1s"}}, 400, "'max_spent' must be a duration such as 250ms or 2s"},
      {"POST", {{"key", "failed"}, {"val", "true"}}, 400, "'failed' must be 1"},
      // A new bound replaces the old one.
      {"POST", {{"key", "min_spent"}, {"val", "1m30s"}}, 200, "", {}},  // nothing that slow and failed
      {"POST", {{"key", "min_spent"}, {"val", "2.5s"}}, 200, "", {RecID(203, 1), RecID(201, 1)},
       {RecID(203, 1), RecID(201, 1)}},
      {"DELETE", {{"key", "failed"}}, 200, "", {RecID(203, 1), RecID(201, 1)}, {RecID(203, 1), RecID(201, 1)}},
      {"DELETE", {{"key", "max_spent"}}, 200, "", {RecID(300, 2), RecID(204, 1), RecID(203, 1), RecID(201, 1)},
       {RecID(203, 1), RecID(201, 1)}},
      // Whole-trace mode ignores them: the fast root is listed, parents first.
      {"POST", {{"key", "trace"}, {"val", RecID(300, 1)}}, 200, "", {RecID(300, 1), RecID(300, 2)}},
      {"DELETE", {{"key", "trace"}}, 200, "", {RecID(300, 2), RecID(204, 1), RecID(203, 1), RecID(201, 1)},
       {RecID(203, 1), RecID(201, 1)}},
      {"DELETE", {{"key", "min_spent"}}, 200, "",
       {RecID(300, 2), RecID(300, 1), RecID(205, 1), RecID(204, 1), RecID(203, 1), RecID(202, 1), RecID(201, 1),
        RecID(200, 1)},
       {RecID(205, 1), RecID(203, 1), RecID(201, 1)}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.method) + " " + Encode(s.form));
    // The token is added to a copy, as the steps are read through a const reference.
    Form form = s.form;
    form.emplace_back("t", t);
    // Call takes the method by name, which lets one loop send both POST and DELETE.
    Answer a = Call(ViewerService::Shared().Base(), s.method, "/api/filter", form);
    ASSERT_EQ(a.Code(), s.code) << a.body;
    // The list is not read after a refused step. That the old scope survived shows in later steps:
    // once "failed" is deleted, the 5s and 90s calls are still held back by the max_spent of 3s
    // that "-1s" did not replace.
    if (s.code != 200) {
      EXPECT_EQ(a.Mesg(), s.mesg);
      continue;
    }
    Answer list = Get("/api/logs", {{"t", t}, {"limit", "100"}});
    ASSERT_EQ(list.Code(), 200) << list.body;
    EXPECT_EQ(ListIDs(list), s.ids);
    // The total must count the filtered records, not all eight.
    EXPECT_EQ(list.Data().at("total").as_int64(), static_cast<int64_t>(s.ids.size()));
    EXPECT_EQ(failedRows(list), s.failed);
  }
}

TEST_F(ViewerOverview, FilterEntriesShowTheTextAsGivenAndGoOffInTraceMode) {
  const std::string t = Token();
  // The entry keeps the text as typed, without the outer spaces: it stays "1.5s" and is not turned
  // into a number or another unit.
  ASSERT_EQ(Post("/api/filter", {{"t", t}, {"key", "min_spent"}, {"val", " 1.5s "}}).Code(), 200);
  ASSERT_EQ(Post("/api/filter", {{"t", t}, {"key", "failed"}, {"val", "1"}}).Code(), 200);
  // The answer lists the scope after the request, sorted by key. A blank value leaves no max_spent
  // entry and is not an error.
  Answer a = Post("/api/filter", {{"t", t}, {"key", "max_spent"}, {"val", "   "}});  // blank: no change
  EXPECT_EQ(Text(a.Data()), R"([{"key":"failed","stat":1,"val":"1"},{"key":"min_spent","stat":1,"val":"1.5s"}])");
  // A trace filter turns the other entries to stat 0 but keeps their values, so they take effect
  // again once the trace is removed.
  a = Post("/api/filter", {{"t", t}, {"key", "trace"}, {"val", RecID(1, 1)}});
  EXPECT_EQ(Text(a.Data()), R"([{"key":"failed","stat":0,"val":"1"},{"key":"min_spent","stat":0,"val":"1.5s"},)"
                            R"({"key":"trace","stat":1,"val":")" + RecID(1, 1) + R"("}])");
  // The scope's query still has every value, whether in force or not, each as a list.
  Answer raw = Get("/api/scope", {{"t", t}});
  EXPECT_EQ(Text(raw.Data().at("query")),
            R"({"failed":["1"],"min_spent":["1.5s"],"trace":[")" + RecID(1, 1) + R"("]})");
}

TEST_F(ViewerOverview, ListBySpentIsSlowestFirstThenNewest) {
  std::vector<vantrel::Record> rs = storeCalls();
  const std::string t = Token();
  std::vector<vantrel::Record> bySpent = rs;
  // This is the order the service has to match: longest first, then latest start. The eight starts
  // all differ, so no tie is left to insertion order.
  std::stable_sort(bySpent.begin(), bySpent.end(), [](const auto& a, const auto& b) {
    return a.SpentNano != b.SpentNano ? a.SpentNano > b.SpentNano : a.StartNano > b.StartNano;
  });
  std::vector<vantrel::Record> byTime = rs;
  std::stable_sort(byTime.begin(), byTime.end(), [](const auto& a, const auto& b) { return a.StartNano > b.StartNano; });

  Answer a = Get("/api/logs", {{"t", t}, {"limit", "100"}, {"sort", "spent"}});
  ASSERT_EQ(a.Code(), 200) << a.body;
  // In full: 204 (90s), 300/2 (5s), 203 and 201 (3s), 202 (250ms), 200 (100ms), then 300/1 and 205
  // (1ms each, the later start first).
  EXPECT_EQ(ListIDs(a), idsOf(bySpent));
  // Equal durations (3s) come newest first.
  EXPECT_EQ(ListIDs(a)[2], RecID(203, 1));
  EXPECT_EQ(ListIDs(a)[3], RecID(201, 1));
  // The failed rows come in the order of the list, so 205, at 1ms, is last although it is the
  // newest of them.
  EXPECT_EQ(failedRows(a), (std::vector<std::string>{RecID(203, 1), RecID(201, 1), RecID(205, 1)}));

  // Pages follow the same order; deep pages too (the per-minute walk serves only the time order).
  Answer p2 = Get("/api/logs", {{"t", t}, {"limit", "3"}, {"page", "2"}, {"sort", "spent"}});
  const std::vector<std::string> slowest = idsOf(bySpent);
  // Rows 3 to 5 are 201, 202 and 200. The page edge falls between the two 3s calls, so the tie
  // must be settled the same way in both requests.
  EXPECT_EQ(ListIDs(p2), std::vector<std::string>(slowest.begin() + 3, slowest.begin() + 6));
  EXPECT_EQ(p2.Data().at("total").as_int64(), 8);

  // An empty sort and a missing one both mean time; an unknown name is refused, not ignored.
  for (const char* sort : {"", "time"}) {
    SCOPED_TRACE(sort);
    EXPECT_EQ(ListIDs(Get("/api/logs", {{"t", t}, {"limit", "100"}, {"sort", sort}})), idsOf(byTime));
  }
  EXPECT_EQ(ListIDs(Get("/api/logs", {{"t", t}, {"limit", "100"}})), idsOf(byTime));
  EXPECT_EQ(Get("/api/logs", {{"t", t}, {"sort", "slowest"}}).Code(), 400);

  ASSERT_EQ(Post("/api/filter", {{"t", t}, {"key", "trace"}, {"val", RecID(300, 2)}}).Code(), 200);
  // The walk of a trace keeps its own order: the 1ms root stays ahead of its 5s child even when
  // sorting by duration is asked for.
  EXPECT_EQ(ListIDs(Get("/api/logs", {{"t", t}, {"sort", "spent"}})),
            (std::vector<std::string>{RecID(300, 1), RecID(300, 2)}));
}

// Calls of three services and two routes over some seconds from kT0 (five minutes
// unless told), with durations from microseconds to minutes and replies of every kind.
std::vector<vantrel::Record> storeTraffic(int n, int seconds = 5 * 60) {
  // The seed is fixed, but the distribution's values may differ between standard libraries. The
  // tests therefore take their expectations from the returned records and not from written
  // numbers.
  std::mt19937_64 gen(17);
  // The median is e^17 ns, about 24ms, and one standard deviation is a factor of e^2.5, about 12,
  // either way. That spreads the durations over many buckets.
  std::lognormal_distribution<double> spent(17.0, 2.5);
  // Two of the six replies count as failures, so about a third of the calls fail.
  const char* replies[] = {R"({"code":200})", R"({"code":200})", R"({"code":500})", "not json", "", R"({"code":"500"})"};
  std::vector<vantrel::Record> rs, batch;
  for (int i = 0; i < n; ++i) {
    // A start is a whole second plus less than a microsecond, which keeps it inside the minute its
    // second belongs to.
    const int64_t start = kT0 + static_cast<int64_t>(gen() % static_cast<uint64_t>(seconds)) * kSecond +
                          static_cast<int64_t>(gen() % 1000);
    // The remainders by 3 and by 4 are independent, so any twelve calls in a row cover all six
    // pairs of service and route, with "/b" getting a quarter of the calls.
    vantrel::Record r = call(1000 + i, 1, "svc" + std::to_string(i % 3), i % 4 == 0 ? "/b" : "/a/:id", start,
                             static_cast<int64_t>(spent(gen)), replies[gen() % 6]);
    // The copy for the caller comes first, since the next line moves the record into the batch.
    rs.push_back(r);
    batch.push_back(std::move(r));
    if (batch.size() == 200) {
      Store(batch);
      batch.clear();
    }
  }
  // The loop stores full batches of 200 only. Of 1500 calls the last 100 are left for this line;
  // without it they would be expected but not stored.
  if (!batch.empty()) Store(batch);
  return rs;
}

// What the overview must say about some calls, computed from the calls themselves.
struct direct {
  // calls equals the size of spent, as add is the only place that changes either. An object that
  // has had no add must not be checked, because a percentile needs at least one duration.
  int64_t calls = 0, failed = 0;
  std::vector<int64_t> spent;

  void add(const vantrel::Record& r) {
    ++calls;
    if (vantrel::ReplyFailed(r.Reply)) ++failed;
    spent.push_back(r.SpentNano);
  }
  // Checks one percentile of the answer: in the bucket of the exact nearest-rank value,
  // at its upper edge unless the largest duration lies below that.
  void expectPercentile(const boost::json::value& got, int perMille) {
    // The sort serves two uses below: the rank indexes into it, and back() is the largest
    // duration.
    std::sort(spent.begin(), spent.end());
    // The nearest rank, rounded up in whole numbers: for 30 calls p99 gives (29700 + 999) / 1000 =
    // 30, the largest; for one call p50 gives 1499 / 1000 = 1. With at least one call the rank is
    // 1 or more, so rank - 1 is a valid index.
    const int64_t rank = (calls * perMille + 999) / 1000;
    const int64_t exact = spent[static_cast<size_t>(rank - 1)];
    const int b = vantrel::DurationBucket(exact);
    SCOPED_TRACE("p" + std::to_string(perMille / 10) + " exact " + std::to_string(exact));
    // The upper edge of the last bucket may lie beyond any real duration, so the answer is capped
    // at the largest one.
    EXPECT_EQ(got.as_int64(), std::min(vantrel::BucketUpper(b), spent.back()));
    EXPECT_GE(got.as_int64(), exact);
    // The answer may exceed the exact value, but by no more than the width of its bucket.
    EXPECT_LE(got.as_int64() - exact, vantrel::BucketUpper(b) - vantrel::BucketLower(b));
  }
  void expect(const boost::json::object& got) {
    EXPECT_EQ(got.at("calls").as_int64(), calls);
    EXPECT_EQ(got.at("failed").as_int64(), failed);
    // Read with to_number because a JSON number may arrive as an integer or as a double. The
    // division has calls above zero, as an entry exists only once a call was added.
    EXPECT_DOUBLE_EQ(got.at("failed_share").to_number<double>(), static_cast<double>(failed) / static_cast<double>(calls));
    expectPercentile(got.at("p50"), 500);
    expectPercentile(got.at("p95"), 950);
    expectPercentile(got.at("p99"), 990);
  }
};

using routeKey = std::pair<std::string, std::string>;

// Checks every route of an overview answer against the direct computation of its calls.
void expectRoutes(const boost::json::array& routes, std::map<routeKey, direct>& want) {
  // Catches routes that were expected but are missing from the answer; the loop catches those that
  // were not expected.
  ASSERT_EQ(routes.size(), want.size());
  for (const auto& v : routes) {
    const auto& o = v.as_object();
    const routeKey key{std::string(o.at("svc").as_string()), std::string(o.at("route").as_string())};
    SCOPED_TRACE(key.first + " " + key.second);
    // Asked before want[key], which would insert an empty entry for an unknown route. With no
    // calls its rank would be 0, and the percentile check would read outside the vector.
    ASSERT_TRUE(want.count(key));
    want[key].expect(o);
  }
}

TEST_F(ViewerOverview, RoutesAgreeWithADirectComputation) {
  const std::vector<vantrel::Record> rs = storeTraffic(1200);
  const std::string t = Token();
  // Half a minute into the first minute up to a millisecond into the fourth: whole
  // minutes 0 to 3.
  const int64_t t0 = kT0 / kMs;
  // Neither bound is on a minute: 30000 is rounded down to 0 and 180001 up to 240000, as the from
  // and to of the answer confirm.
  const Form window = {{"t", t}, {"from", std::to_string(t0 + 30000)}, {"to", std::to_string(t0 + 180001)}};
  std::map<routeKey, direct> want;
  for (const auto& r : rs) {
    // Only the upper end is tested, since no call starts before kT0. The calls of the fifth minute
    // are stored but must not be counted.
    if (r.StartNano < kT0 + 4 * kMinute) want[{r.ServiceName, r.HttpRoute}].add(r);
  }
  Answer a = Get("/api/routes", window);
  ASSERT_EQ(a.Code(), 200) << a.body;
  EXPECT_EQ(a.Data().at("from").as_int64(), t0);
  EXPECT_EQ(a.Data().at("to").as_int64(), t0 + 240000);
  EXPECT_FALSE(a.Data().at("truncated").as_bool());
  const auto& routes = a.Data().at("routes").as_array();
  expectRoutes(routes, want);
  int64_t lastCalls = INT64_MAX;
  for (const auto& v : routes) {
    EXPECT_LE(v.at("calls").as_int64(), lastCalls);  // by calls, most first
    lastCalls = v.at("calls").as_int64();
  }

  // Other orders, and one service.
  const auto column = [](const Answer& x, const char* name) {
    // Text gives a string with its JSON quotes, which is why the expected names below are built
    // with quotes too.
    std::vector<std::string> out;
    for (const auto& v : x.Data().at("routes").as_array()) out.push_back(Text(v.at("svc")) + Text(v.at(name)));
    return out;
  };
  Form byRoute = window;
  byRoute.emplace_back("sort", "route");
  Answer r = Get("/api/routes", byRoute);
  std::vector<std::string> names;
  // The map iterates by service and then route, which is the order expected of sort=route.
  for (const auto& [key, d] : want) names.push_back("\"" + key.first + "\"\"" + key.second + "\"");
  EXPECT_EQ(column(r, "route"), names);
  for (const char* sort : {"failed", "failed_share", "p50", "p95", "p99"}) {
    SCOPED_TRACE(sort);
    Form f = window;
    f.emplace_back("sort", sort);
    Answer x = Get("/api/routes", f);
    ASSERT_EQ(x.Code(), 200) << x.body;
    const auto& list = x.Data().at("routes").as_array();
    // Largest first for each of these columns. Equal neighbours are allowed, as durations in the
    // same bucket can give equal percentiles.
    for (size_t i = 1; i < list.size(); ++i) EXPECT_GE(list[i - 1].at(sort).to_number<double>(), list[i].at(sort).to_number<double>());
  }
  Form one = window;
  one.emplace_back("svc", "svc1");
  Answer s1 = Get("/api/routes", one);
  ASSERT_EQ(s1.Data().at("routes").as_array().size(), 2u);
  for (const auto& v : s1.Data().at("routes").as_array()) EXPECT_EQ(v.at("svc").as_string(), "svc1");
  // svc was added last, so back() is that pair. Case matters here, unlike in the svc filter of the
  // log list.
  one.back().second = "SVC1";  // exact, as stored
  EXPECT_EQ(Get("/api/routes", one).Data().at("routes").as_array().size(), 0u);
}

// Windows over several hours read whole hours from the hourly roll-up and the minutes
// at either end from the minute one: every split must add up to the calls themselves.
TEST_F(ViewerOverview, RoutesOverHoursAgreeWithADirectComputation) {
  // 1500 calls over three and a half hours, enough for whole hours in the middle and part hours at
  // the ends.
  const std::vector<vantrel::Record> rs = storeTraffic(1500, 3 * 3600 + 1800);  // 10:00 to 13:30
  const std::string t = Token();
  constexpr int64_t kHourMs = 3600000, kMinuteMs = 60000;
  const int64_t t0 = kT0 / kMs;  // 10:00, an hour's start
  struct Window {
    const char* name;
    int64_t from, to;  // ms from t0
  } windows[] = {
      {"whole hours", 0, 3 * kHourMs},
      {"all of it and more", -kHourMs, 5 * kHourMs},
      {"mid-hour to mid-hour", 20 * kMinuteMs + 5000, 3 * kHourMs + 10 * kMinuteMs},
      {"inside one hour", kHourMs + 5 * kMinuteMs, kHourMs + 50 * kMinuteMs},
      {"across one hour's end, under an hour", 50 * kMinuteMs, kHourMs + 10 * kMinuteMs},
      {"from an hour's start to mid-hour", kHourMs, 2 * kHourMs + 30 * kMinuteMs + 1},
      {"from mid-hour to an hour's end", 30 * kMinuteMs - 1, 2 * kHourMs},
  };
  for (const Window& w : windows) {
    SCOPED_TRACE(w.name);
    // The answer covers the whole minutes around the window.
    const int64_t first = vantrel::FloorDiv(t0 + w.from, kMinuteMs) * kMinuteMs;
    // Rounds up by negating around FloorDiv: a window ending 1ms after 12:30 ends at 12:31, while
    // one ending exactly on a minute stays there. A start is rounded down, so 1ms before 10:30
    // becomes 10:29.
    const int64_t end = -vantrel::FloorDiv(-(t0 + w.to), kMinuteMs) * kMinuteMs;
    std::map<routeKey, direct> want;
    for (const auto& r : rs) {
      // Half-open, so a call that starts exactly at the end belongs to the next window.
      if (r.StartNano >= first * kMs && r.StartNano < end * kMs) want[{r.ServiceName, r.HttpRoute}].add(r);
    }
    Answer a = Get("/api/routes", {{"t", t}, {"from", std::to_string(t0 + w.from)}, {"to", std::to_string(t0 + w.to)}});
    ASSERT_EQ(a.Code(), 200) << a.body;
    EXPECT_EQ(a.Data().at("from").as_int64(), first);
    EXPECT_EQ(a.Data().at("to").as_int64(), end);
    const auto& routes = a.Data().at("routes").as_array();
    expectRoutes(routes, want);
    // One service alone gives its own rows of the same figures.
    Answer one = Get("/api/routes", {{"t", t}, {"svc", "svc1"}, {"from", std::to_string(t0 + w.from)},
                                     {"to", std::to_string(t0 + w.to)}});
    ASSERT_EQ(one.Code(), 200) << one.body;
    std::vector<std::string> mine, all;
    for (const auto& v : one.Data().at("routes").as_array()) mine.push_back(Text(v));
    for (const auto& v : routes) {
      if (v.at("svc").as_string() == "svc1") all.push_back(Text(v));
    }
    // Whole rows are compared as text, so the figures and their order must be the same with and
    // without the service filter.
    EXPECT_EQ(mine, all);
  }
}

// After a retention pass the overview counts what its roll-up keeps: the records after
// the cutoff, and all calls of the cutoff's own minute and hour (their rows stay whole
// until a later pass); the minutes and hours before those are gone.
TEST_F(ViewerOverview, RoutesAfterPruningCountTheKeptMinutesAndHours) {
  const std::vector<vantrel::Record> rs = storeTraffic(1500, 3 * 3600 + 1800);  // 10:00 to 13:30
  const std::string t = Token();
  const int64_t hour = 3600 * kSecond;
  // The cutoff falls inside both a minute and an hour, so the minute 11:20 and the hour from 11:00
  // contain calls on both sides of it.
  const int64_t cutoff = kT0 + hour + 20 * kMinute + 30 * kSecond;  // 11:20:30
  const PruneCounts pruned = PruneOnce(ViewerService::Shared().Pool(), cutoff);
  // Each kind of row must have lost something, or the windows below would pass without any pruning
  // behind them.
  ASSERT_GT(pruned.Records, 0);
  ASSERT_GT(pruned.RouteMinutes, 0);
  ASSERT_GT(pruned.RouteHours, 0);
  // The same cutoff gives a different first call according to which roll-up answers. From 10:00
  // whole hours are read, and the hour row of 11:00 still holds all its calls; from 10:30 to 11:30
  // only minutes are read, and the first one kept is 11:20.
  struct Window {
    const char* name;
    int64_t from, to;  // instants of the window
    int64_t since;     // the first start the answer counts
  } windows[] = {
      {"after the cutoff's minute", kT0 + hour + 21 * kMinute, kT0 + 3 * hour + 30 * kMinute,
       kT0 + hour + 21 * kMinute},
      {"whole hours from before the cutoff", kT0, kT0 + 3 * hour + 30 * kMinute, kT0 + hour},
      {"minutes around the cutoff", kT0 + 30 * kMinute, kT0 + hour + 30 * kMinute, kT0 + hour + 20 * kMinute},
  };
  for (const Window& w : windows) {
    SCOPED_TRACE(w.name);
    std::map<routeKey, direct> want;
    for (const auto& r : rs) {
      // Counts from since, not from. The vector still holds the pruned records, so calls between
      // 11:00 and 11:20:30 are expected in the hour case although their records are gone.
      if (r.StartNano >= w.since && r.StartNano < w.to) want[{r.ServiceName, r.HttpRoute}].add(r);
    }
    Answer a = Get("/api/routes", {{"t", t}, {"from", std::to_string(w.from / kMs)}, {"to", std::to_string(w.to / kMs)}});
    ASSERT_EQ(a.Code(), 200) << a.body;
    expectRoutes(a.Data().at("routes").as_array(), want);
  }
}

TEST_F(ViewerOverview, RouteMinutesAgreeWithADirectComputation) {
  const std::vector<vantrel::Record> rs = storeTraffic(600);
  const std::string t = Token();
  const int64_t t0 = kT0 / kMs;
  // Keyed by the start of the minute in milliseconds, as in the answer. The map's order is by
  // time, so it can be walked in step with the minutes.
  std::map<int64_t, direct> want;
  for (const auto& r : rs) {
    // The window starts at the second minute, so the calls of the first are left out; the other
    // end, an hour after t0, lies beyond all of them.
    if (r.ServiceName == "svc2" && r.HttpRoute == "/a/:id" && r.StartNano >= kT0 + kMinute) {
      want[vantrel::StartMinute(r.StartNano) * 60000].add(r);
    }
  }
  Answer a = Get("/api/route", {{"t", t}, {"svc", "svc2"}, {"route", "/a/:id"}, {"from", std::to_string(t0 + 60000)},
                                {"to", std::to_string(t0 + 3600000)}});
  ASSERT_EQ(a.Code(), 200) << a.body;
  EXPECT_EQ(a.Data().at("svc").as_string(), "svc2");
  EXPECT_EQ(a.Data().at("route").as_string(), "/a/:id");
  EXPECT_EQ(a.Data().at("step").as_int64(), 60000);
  const auto& minutes = a.Data().at("minutes").as_array();
  ASSERT_EQ(minutes.size(), want.size());  // four minutes with calls; the empty rest is left out
  ASSERT_EQ(minutes.size(), 4u);
  auto it = want.begin();
  for (const auto& m : minutes) {
    SCOPED_TRACE(Text(m));
    EXPECT_EQ(m.at("t").as_int64(), it->first);
    // A minute is compared by calls, failed and percentiles. The share is filled in from the
    // expected figures only so that the same expect can be used for minutes as for routes.
    it->second.expect(boost::json::object{{"calls", m.at("calls")},
                                          {"failed", m.at("failed")},
                                          {"failed_share", static_cast<double>(it->second.failed) /
                                                               static_cast<double>(it->second.calls)},
                                          {"p50", m.at("p50")},
                                          {"p95", m.at("p95")},
                                          {"p99", m.at("p99")}});
    ++it;
  }
  EXPECT_EQ(Get("/api/route", {{"t", t}, {"svc", "svc2"}}).Code(), 400);  // the route is required
  // A route without calls is an empty answer, not an error.
  EXPECT_EQ(Get("/api/route", {{"t", t}, {"svc", "svc2"}, {"route", "/none"}}).Data().at("minutes").as_array().size(),
            0u);
}

TEST_F(ViewerOverview, RoutesRefuseBadWindowsAndStrangers) {
  const std::string t = Token();
  // Equal bounds are refused as well, since a half-open window between them would be empty.
  EXPECT_EQ(Get("/api/routes", {{"t", t}, {"from", "2000"}, {"to", "2000"}}).Code(), 400);
  EXPECT_EQ(Get("/api/routes", {{"t", t}, {"from", "3000"}, {"to", "2000"}}).Mesg(), "'from' must be before 'to'");
  EXPECT_EQ(Get("/api/routes", {{"t", t}, {"sort", "speed"}}).Code(), 400);
  EXPECT_EQ(Get("/api/routes", {{"t", "nobody"}}).Code(), 401);
  EXPECT_EQ(Get("/api/route", {{"t", "nobody"}, {"svc", "a"}, {"route", "b"}}).Code(), 401);
  EXPECT_EQ(Get("/api/points", {{"t", "nobody"}}).Code(), 401);
  // The default window is the hour up to now, in whole minutes.
  Answer a = Get("/api/routes", {{"t", t}});
  ASSERT_EQ(a.Code(), 200) << a.body;
  const int64_t from = a.Data().at("from").as_int64(), to = a.Data().at("to").as_int64();
  EXPECT_EQ(from % 60000, 0);
  EXPECT_EQ(to % 60000, 0);
  // Rounding from down and to up can each add less than a minute to the hour, so the length is at
  // least 3600000 and below 3600000 + 2 * 60000.
  EXPECT_GE(to - from, 3600000);
  EXPECT_LT(to - from, 3720000);
}

TEST_F(ViewerOverview, RoutesAreCutAtOneThousand) {
  std::vector<vantrel::Record> rs;
  for (int i = 0; i < 1001; ++i) {
    // One call for each route, from 1ms for /r0 to 1001ms for /r1000. A percentile is capped at
    // the largest duration, so with a single call it equals that duration and no two routes tie.
    rs.push_back(call(5000 + i, 1, "many", "/r" + std::to_string(i), kT0, (i + 1) * kMs, ""));
  }
  Store(rs);
  const int64_t t0 = kT0 / kMs;
  // Sorted by p99, as all routes have the same number of calls and sorting by calls would not say
  // which one is dropped.
  Answer a = Get("/api/routes",
                 {{"t", Token()}, {"from", std::to_string(t0)}, {"to", std::to_string(t0 + 60000)}, {"sort", "p99"}});
  ASSERT_EQ(a.Code(), 200) << a.body;
  EXPECT_TRUE(a.Data().at("truncated").as_bool());
  const auto& routes = a.Data().at("routes").as_array();
  ASSERT_EQ(routes.size(), 1000u);
  // The slowest first: the fastest route is the one left out.
  EXPECT_EQ(routes.front().at("route").as_string(), "/r1000");
  // The cut must come after the sort; cutting first could drop a slow route and keep /r0.
  for (const auto& v : routes) EXPECT_NE(v.at("route").as_string(), "/r0");
}

TEST_F(ViewerOverview, PointsFollowTheScope) {
  std::vector<vantrel::Record> rs = storeCalls();
  const std::string t = Token();
  // Points come newest first, like the list, and the starts all differ, so each index has one
  // right answer.
  std::stable_sort(rs.begin(), rs.end(), [](const auto& a, const auto& b) { return a.StartNano > b.StartNano; });

  Answer all = Get("/api/points", {{"t", t}});
  ASSERT_EQ(all.Code(), 200) << all.body;
  EXPECT_FALSE(all.Data().at("truncated").as_bool());
  const auto& points = all.Data().at("points").as_array();
  ASSERT_EQ(points.size(), rs.size());
  for (size_t i = 0; i < rs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(points[i].at("id").as_string(), rs[i].Traceparent);
    // t is in milliseconds but spent stays in nanoseconds, and failed is a boolean here, not the
    // "1" of the list.
    EXPECT_EQ(points[i].at("t").as_int64(), rs[i].StartNano / kMs);
    EXPECT_EQ(points[i].at("spent").as_int64(), rs[i].SpentNano);
    EXPECT_EQ(points[i].at("failed").as_bool(), vantrel::ReplyFailed(rs[i].Reply));
  }

  Answer three = Get("/api/points", {{"t", t}, {"limit", "3"}});
  // Eight calls match and three are returned, so the answer says it was cut and keeps the newest.
  EXPECT_TRUE(three.Data().at("truncated").as_bool());
  ASSERT_EQ(three.Data().at("points").as_array().size(), 3u);
  EXPECT_EQ(three.Data().at("points").as_array()[2].at("id").as_string(), rs[2].Traceparent);

  ASSERT_EQ(Post("/api/filter", {{"t", t}, {"key", "failed"}, {"val", "1"}}).Code(), 200);
  // Of the failed calls, 201 started at 10:01 and drops out; 203 (10:03) and 205 (10:05) remain.
  ASSERT_EQ(Post("/api/filter", {{"t", t}, {"key", "since"}, {"val", "2025-04-01 10:02:00"}}).Code(), 200);
  Answer failed = Get("/api/points", {{"t", t}, {"limit", "2"}});
  std::vector<std::string> ids;
  for (const auto& p : failed.Data().at("points").as_array()) {
    EXPECT_TRUE(p.at("failed").as_bool());
    ids.emplace_back(p.at("id").as_string());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{RecID(205, 1), RecID(203, 1)}));
  // Two matches with a limit of 2 fit exactly: a full answer alone does not count as truncated.
  EXPECT_FALSE(failed.Data().at("truncated").as_bool());

  // The limit for points goes up to 5000, far above the 100 of the list.
  EXPECT_EQ(Get("/api/points", {{"t", t}, {"limit", "0"}}).Code(), 400);
  EXPECT_EQ(Get("/api/points", {{"t", t}, {"limit", "5001"}}).Code(), 400);
}

}  // namespace
}  // namespace vantreld
