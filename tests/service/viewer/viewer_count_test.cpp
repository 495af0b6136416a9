// The log list's totals and deep pages on the per-minute counts, and the estimate that
// replaces an exact count once it runs out of time.
#include <algorithm>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "service/viewer/api_logs.h"
#include "service/viewer/scope.h"
#include "service/viewer/viewer_service.h"

namespace vantreld {
namespace {

using namespace viewertest;

class ViewerCount : public ViewerAPI {};

constexpr int64_t kMinute = 60 * kSecond;

struct stored {
  std::string id;
  std::string svc;
  int64_t start;
};

// 70 records 11 s apart from 10:00:07 over about 13 minutes, so that window bounds fall
// on and between minute starts (the record at 10:08:00 starts a minute); the services
// alternate, one in two spellings.
std::vector<stored> storeSpread() {
  std::vector<stored> out;
  std::vector<vantrel::Record> rs;
  const char* svcs[] = {"Mavo", "mavo", "tyq"};
  for (int i = 0; i < 70; ++i) {
    out.push_back({RecID(200 + i, 1), svcs[i % 3], kT0 + 7 * kSecond + i * 11 * kSecond});
    rs.push_back(Rec(out.back().id, out.back().svc, "/api/list", out.back().start));
  }
  Store(rs);
  return out;
}

TEST_F(ViewerCount, TotalsAndPagesMatchTheRecords) {
  const std::vector<stored> all = storeSpread();
  struct Case {
    const char* name;
    Form filters;
    int64_t since, until;  // nanoseconds after kT0 as the bounds give them; -1: open
    const char* svc;       // lower case; nullptr: every service
  } cases[] = {
      {"none", {}, -1, -1, nullptr},
      {"since a minute start", {{"since", "2025-04-01 10:03:00"}}, 3 * kMinute, -1, nullptr},
      {"since within a minute", {{"since", "2025-04-01 10:03:30"}}, 3 * kMinute + 30 * kSecond, -1, nullptr},
      {"until a minute start", {{"until", "2025-04-01 10:05:00"}}, -1, 5 * kMinute, nullptr},
      {"until a minute's last second", {{"until", "2025-04-01 10:05:59"}}, -1, 5 * kMinute + 59 * kSecond, nullptr},
      // A record starts at 10:08:00 exactly: first in the last, partial minute.
      {"until within the minute of a record at its start",
       {{"until", "2025-04-01 10:08:30"}},
       -1,
       8 * kMinute + 30 * kSecond,
       nullptr},
      {"since the start of a record", {{"since", "2025-04-01 10:08:00"}}, 8 * kMinute, -1, nullptr},
      {"window over several minutes",
       {{"since", "2025-04-01 10:02:10"}, {"until", "2025-04-01 10:07:45"}},
       2 * kMinute + 10 * kSecond,
       7 * kMinute + 45 * kSecond,
       nullptr},
      {"window inside one minute",
       {{"since", "2025-04-01 10:04:05"}, {"until", "2025-04-01 10:04:50"}},
       4 * kMinute + 5 * kSecond,
       4 * kMinute + 50 * kSecond,
       nullptr},
      {"window over two partial minutes",
       {{"since", "2025-04-01 10:04:30"}, {"until", "2025-04-01 10:05:30"}},
       4 * kMinute + 30 * kSecond,
       5 * kMinute + 30 * kSecond,
       nullptr},
      {"service in two spellings", {{"svc", "MAVO"}}, -1, -1, "mavo"},
      {"service and window",
       {{"svc", "mavo"}, {"since", "2025-04-01 10:02:10"}, {"until", "2025-04-01 10:07:45"}},
       2 * kMinute + 10 * kSecond,
       7 * kMinute + 45 * kSecond,
       "mavo"},
      {"other service since", {{"svc", "tyq"}, {"since", "2025-04-01 10:01:01"}}, kMinute + kSecond, -1, "tyq"},
      {"window past every record", {{"since", "2025-04-02 10:00:00"}}, 24 * 60 * kMinute, -1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> want;  // newest first
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      const int64_t at = it->start - kT0;
      if (c.since >= 0 && at < c.since) continue;
      if (c.until >= 0 && at > c.until) continue;
      std::string svc = it->svc;
      std::transform(svc.begin(), svc.end(), svc.begin(), ::tolower);
      if (c.svc != nullptr && svc != c.svc) continue;
      want.push_back(it->id);
    }
    std::string t = Token();
    for (const auto& [k, v] : c.filters) ASSERT_EQ(Post("/api/filter", {{"t", t}, {"key", k}, {"val", v}}).Code(), 200);
    // Every page of 6, the deep ones located through the counts, and one past the end.
    const size_t pages = want.size() / 6 + 2;
    for (size_t page = 1; page <= pages; ++page) {
      SCOPED_TRACE("page " + std::to_string(page));
      Answer a = Get("/api/logs", {{"t", t}, {"limit", "6"}, {"page", std::to_string(page)}});
      ASSERT_EQ(a.Code(), 200) << a.body;
      EXPECT_EQ(a.Data().at("total").as_int64(), static_cast<int64_t>(want.size()));
      EXPECT_FALSE(a.Data().as_object().contains("estimated"));
      const size_t from = std::min(want.size(), (page - 1) * 6), to = std::min(want.size(), page * 6);
      EXPECT_EQ(ListIDs(a), std::vector<std::string>(want.begin() + from, want.begin() + to));
    }
  }
}

// Counts that the per-minute table cannot answer (an index key here) become a lower
// bound once they outrun their budget; the bound is never below the rows shown.
TEST_F(ViewerCount, EstimateOnlyPastTheBudget) {
  std::vector<vantrel::Record> rs;
  for (int i = 0; i < 5; ++i) {
    rs.push_back(Rec(RecID(300 + i, 1), "mavo", "/api/list", kT0 + i * kSecond));
    rs.back().Indexes = {{"user_login", "u1"}};
  }
  Store(rs);
  scope s;
  s.set("idx.user_login", "u1");
  rowmill::DB& db = ViewerService::Shared().Pool();
  const auto read = [&](int64_t limit, int64_t page, countLimits limits) {
    return listLogs(nullptr, db, s, limit, page, limits).as_object();
  };

  boost::json::object exact = read(2, 1, {.budget = std::chrono::seconds(30), .cap = 3});
  EXPECT_EQ(exact.at("total").as_int64(), 5);
  EXPECT_FALSE(exact.contains("estimated"));

  struct Case {
    int64_t limit, page, total;
  } cases[] = {
      {2, 1, 3},  // the capped count
      {2, 3, 5},  // the rows up to the end of the page reach further
      {2, 9, 3},  // past the end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    boost::json::object a = read(c.limit, c.page, {.budget = std::chrono::milliseconds(0), .cap = 3});
    EXPECT_EQ(a.at("total").as_int64(), c.total);
    EXPECT_TRUE(a.at("estimated").as_bool());
  }
}

// The server's own time limit stops a count that takes longer than a millisecond, and
// lets it run when the budget is generous.
TEST_F(ViewerCount, ServerStopsACountAtTheBudget) {
  constexpr int kRecords = 20000;
  for (int b = 0; b < kRecords / 2000; ++b) {
    std::vector<vantrel::Record> rs;
    for (int i = 0; i < 2000; ++i) {
      const int n = b * 2000 + i;
      rs.push_back(Rec(RecID(10000 + n, 1), "svc" + std::to_string(n % 7), "/p", kT0 + n * kSecond));
      rs.back().Indexes = {{"user_login", "u"}};
    }
    Store(rs);
  }
  scope s;
  s.set("idx.user_login", "u");
  rowmill::DB& db = ViewerService::Shared().Pool();
  boost::json::object cut = listLogs(nullptr, db, s, 20, 1, {.budget = std::chrono::milliseconds(1)}).as_object();
  EXPECT_TRUE(cut.at("estimated").as_bool());
  EXPECT_GE(cut.at("total").as_int64(), 20);
  EXPECT_LE(cut.at("total").as_int64(), kRecords);
  EXPECT_EQ(cut.at("list").as_array().size(), 20u);

  boost::json::object full = listLogs(nullptr, db, s, 20, 1, {.budget = std::chrono::seconds(60)}).as_object();
  EXPECT_EQ(full.at("total").as_int64(), kRecords);
  EXPECT_FALSE(full.contains("estimated"));
}

}  // namespace
}  // namespace vantreld
