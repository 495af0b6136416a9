// /api/logs over HTTP: pages with chosen columns, each filter, the trace walk; and
// /api/spans, the trace's spans for the timeline.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "service/viewer/viewer_service.h"

namespace vantreld {
namespace {

using namespace viewertest;

// Drives the list and span endpoints as a client would: a test stores records, takes a token, sets
// filters or columns with POST under that token, then reads them back with GET and compares ids in
// order. Filters and columns stay with the token between requests, so a later GET shows what the
// earlier POSTs left, and a test that needs a clean scope takes a new token. Records are numbered
// by trace and span, and expected ids are built from the same numbers as the stored ones. Without
// a trace filter the list runs newest first; with one it becomes a walk of that whole trace.
class ViewerLogs : public ViewerAPI {};

TEST_F(ViewerLogs, PageWithChosenIndexAndPropertyColumns) {
  StoreList();
  std::string t = Token();
  // The columns keep the order given here. They land between the three fixed ones and trace_id,
  // and the prefixes "index." and "prop." are dropped from the ids in the head.
  ASSERT_EQ(Post("/api/cols", {{"t", t}, {"cols", "spent_nano,index.user_login,prop.role,cli_addr"}}).Code(), 200);
  Answer a = Get("/api/logs", {{"t", t}, {"limit", "3"}});
  ASSERT_EQ(a.Code(), 200) << a.body;
  EXPECT_EQ(a.Data().at("total").as_int64(), 5);
  EXPECT_EQ(ListIDs(a), (std::vector<std::string>{RecID(104, 1), RecID(103, 1), RecID(102, 1)}));
  EXPECT_EQ(Text(a.Data().at("head")),
            R"([{"id":"time","name":"请求时间","width":"210","fixed":"left"},)"
            R"({"id":"svcname","name":"服务名称","width":"120","fixed":"left"},)"
            R"({"id":"api_path","name":"API","fixed":"left"},)"
            R"({"id":"spent_nano","name":"耗时","width":"100"},)"
            R"({"id":"user_login","name":"user_login"},)"
            R"({"id":"role","name":"role"},)"
            R"({"id":"cli_addr","name":"客户端地址","width":"180"},)"
            R"({"id":"trace_id","name":"追踪ID","width":"100"}])");
  const auto& rows = a.Data().at("list").as_array();
  // The row also carries id and http_method, which are not columns of the head. The duration comes
  // as text, "2m30s", not as nanoseconds.
  EXPECT_EQ(Text(rows[0]),
            R"({"api_path":"/api/list","cli_addr":"10.0.0.2:5000","http_method":"GET","id":")" + RecID(104, 1) +
                R"(","role":"admin","spent_nano":"2m30s","svcname":"tyq","time":"2025-04-01 18:40:00",)"
                R"("trace_id":")" + TraceID(104) + R"(","user_login":"13800138004"})");
  EXPECT_FALSE(rows[1].as_object().contains("user_login"));  // the record has no such key
  EXPECT_FALSE(rows[1].as_object().contains("role"));

  // Five records at three a page leave two for page 2.
  Answer page2 = Get("/api/logs", {{"t", t}, {"limit", "3"}, {"page", "2"}});
  EXPECT_EQ(ListIDs(page2), (std::vector<std::string>{RecID(101, 1), RecID(100, 1)}));
  // Page 9 would start at row 24 of 5. The answer is still a success with the full total and all
  // eight columns (3 fixed, 4 chosen, trace_id), so a client can find its way back.
  Answer past = Get("/api/logs", {{"t", t}, {"limit", "3"}, {"page", "9"}});
  ASSERT_EQ(past.Code(), 200);
  EXPECT_EQ(past.Data().at("total").as_int64(), 5);
  EXPECT_TRUE(past.Data().at("list").as_array().empty());
  EXPECT_EQ(HeadIDs(past).size(), 8u);
}

// Values under one key widen the match (two services list both), while different keys narrow it
// (user_login of 104 with network of 101 matches nothing). Record 101 passes both an until and a
// since of 10:10:00, so each bound takes in its own instant.
TEST_F(ViewerLogs, EachFilterNarrowsTheList) {
  StoreList();
  struct Case {
    const char* name;
    Form filters;
    std::vector<int> want;  // record numbers, newest first
  } cases[] = {
      {"none", {}, {104, 103, 102, 101, 100}},
      {"service in another case", {{"svc", "MAVO"}}, {102, 101, 100}},
      {"two services", {{"svc", "tyq"}, {"svc", "mavo"}}, {104, 103, 102, 101, 100}},
      {"path", {{"api", "/api/login"}}, {103, 101}},
      {"service and path", {{"svc", "mavo"}, {"api", "/api/login"}}, {101}},
      {"index value", {{"idx.user_login", "13800138001"}}, {101}},
      {"two index keys", {{"idx.user_login", "13800138004"}, {"idx.network", "b:1004"}}, {104}},
      {"index keys of different records", {{"idx.user_login", "13800138004"}, {"idx.network", "b:1001"}}, {}},
      {"since", {{"since", "2025-04-01 10:20:00"}}, {104, 103, 102}},
      {"until", {{"until", "2025-04-01 10:10:00"}}, {101, 100}},
      {"window", {{"since", "2025-04-01 10:10:00"}, {"until", "2025-04-01 10:30:00"}}, {103, 102, 101}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new token for each case, or the filters of earlier cases would still be in force.
    std::string t = Token();
    // A key given twice is posted twice; the second svc is added to the first and does not replace
    // it.
    for (const auto& [k, v] : c.filters) ASSERT_EQ(Post("/api/filter", {{"t", t}, {"key", k}, {"val", v}}).Code(), 200);
    Answer a = Get("/api/logs", {{"t", t}});
    ASSERT_EQ(a.Code(), 200) << a.body;
    std::vector<std::string> want;
    for (int n : c.want) want.push_back(RecID(n, 1));
    EXPECT_EQ(a.Data().at("total").as_int64(), static_cast<int64_t>(want.size()));
    EXPECT_EQ(ListIDs(a), want);
    // An empty list still has a head, but its columns come without width and fixed.
    if (want.empty()) {
      EXPECT_EQ(Text(a.Data().at("head")),
                R"([{"id":"time","name":"请求时间"},{"id":"svcname","name":"服务名称"},)"
                R"({"id":"api_path","name":"API"},{"id":"trace_id","name":"追踪ID"}])");
    }
  }
}

TEST_F(ViewerLogs, ParameterRules) {
  std::string t = Token();
  // Pages count from 1 and a limit must lie in 1 to 100. Both sides of the upper edge are tried:
  // 101 is refused here, 100 accepted below.
  for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"page", "0"}, {"limit", "0"}, {"limit", "101"}, {"page", "x"}}) {
    SCOPED_TRACE(k + "=" + v);
    EXPECT_EQ(Get("/api/logs", {{"t", t}, {k, v}}).Code(), 400);
  }
  EXPECT_EQ(Get("/api/logs", {{"t", t}, {"limit", "100"}}).Code(), 200);
}

TEST_F(ViewerLogs, TraceWalkParentsFirst) {
  // Trace 7: root 1 -> (2 -> (4, 5), 3 -> 6); children started in reverse order of
  // their span numbers so that start time, not insertion, decides within a level.
  std::vector<vantrel::Record> rs;
  auto span = [&](int s, int prev, int64_t start) {
    vantrel::Record r = Rec(RecID(7, s), "svc" + std::to_string(s), "/p" + std::to_string(s), start);
    // Span 0 stands for no parent, so the root keeps the PrevSpan that Rec gave it, which the list
    // shows as "".
    if (prev) r.PrevSpan = SpanID(prev);
    rs.push_back(std::move(r));
  };
  span(1, 0, kT0);
  span(3, 1, kT0 + 2 * kSecond);
  span(2, 1, kT0 + 3 * kSecond);
  span(6, 3, kT0 + 4 * kSecond);
  span(5, 2, kT0 + 5 * kSecond);
  span(4, 2, kT0 + 6 * kSecond);
  rs.push_back(Rec(RecID(8, 1), "other", "/o", kT0));  // another trace
  Store(rs);

  std::string t = Token();
  // On its own this filter would empty the list. The total of 6 below shows that a trace filter
  // sets it aside.
  ASSERT_EQ(Post("/api/filter", {{"t", t}, {"key", "svc"}, {"val", "nomatch"}}).Code(), 200);
  // The id of span 5, a leaf, is enough to get the whole trace from its root.
  ASSERT_EQ(Post("/api/filter", {{"t", t}, {"key", "trace"}, {"val", RecID(7, 5)}}).Code(), 200);
  Answer a = Get("/api/logs", {{"t", t}, {"limit", "4"}});
  ASSERT_EQ(a.Code(), 200) << a.body;
  EXPECT_EQ(a.Data().at("total").as_int64(), 6);
  // The levels are {1}, {3, 2} and {6, 5, 4}, each by start time. A limit of 4 cuts inside the
  // last level, so page 2 must go on with 5 and 4.
  EXPECT_EQ(ListIDs(a), (std::vector<std::string>{RecID(7, 1), RecID(7, 3), RecID(7, 2), RecID(7, 6)}));
  std::vector<std::string> head = HeadIDs(a);
  ASSERT_GE(head.size(), 3u);
  // In trace mode two more columns follow trace_id, so that a reader can match each row to its
  // parent.
  EXPECT_EQ(std::vector<std::string>(head.end() - 3, head.end()),
            (std::vector<std::string>{"trace_id", "span", "prev"}));
  const auto& row = a.Data().at("list").as_array()[1].as_object();
  EXPECT_EQ(row.at("prev").as_string(), SpanID(1));
  EXPECT_EQ(row.at("span").as_string(), SpanID(3));
  EXPECT_EQ(a.Data().at("list").as_array()[0].at("prev").as_string(), "");
  Answer rest = Get("/api/logs", {{"t", t}, {"limit", "4"}, {"page", "2"}});
  EXPECT_EQ(ListIDs(rest), (std::vector<std::string>{RecID(7, 5), RecID(7, 4)}));

  // This value has dashes but names no stored trace, so the list is empty. It also takes the place
  // of the earlier trace value; otherwise the six records would still show.
  ASSERT_EQ(Post("/api/filter", {{"t", t}, {"key", "trace"}, {"val", "no-dashes-but"}}).Code(), 200);
  EXPECT_EQ(Get("/api/logs", {{"t", t}}).Data().at("total").as_int64(), 0);
  ASSERT_EQ(Post("/api/filter", {{"t", t}, {"key", "trace"}, {"val", "nodash"}}).Code(), 200);
  EXPECT_EQ(Get("/api/logs", {{"t", t}}).Code(), 500);
}

TEST_F(ViewerLogs, SpansOfTheTraceOfARecord) {
  vantrel::Record root = Rec(RecID(12, 1), "a", "/a", kT0);
  vantrel::Record child = Rec(RecID(12, 2), "b", "/b", kT0 + kSecond);
  child.PrevSpan = SpanID(1);
  // The child is stored ahead of its root, so the expected order cannot come from insertion.
  Store({child, root, Rec(RecID(13, 1), "c", "/c", kT0)});
  std::string t = Token();
  // The trace is named in the request itself, by the child's record id; no filter is posted.
  Answer a = Get("/api/spans", {{"t", t}, {"trace", RecID(12, 2)}});
  ASSERT_EQ(a.Code(), 200) << a.body;
  std::vector<std::string> ids;
  for (const auto& s : a.Data().at("spans").as_array()) ids.emplace_back(s.at("id").as_string());
  EXPECT_EQ(ids, (std::vector<std::string>{RecID(12, 1), RecID(12, 2)}));
  // Both spans fit in the answer, so nothing more is announced.
  EXPECT_FALSE(a.Data().at("more").as_bool());
  Answer bad = Get("/api/spans", {{"t", t}, {"trace", "00-%-01"}});
  EXPECT_EQ(bad.Code(), 400);
  EXPECT_EQ(bad.Mesg(), "'trace' must be a record id or a trace id");
}

TEST_F(ViewerLogs, IdsThatAreNotTraceparentsDoNotBreakTheList) {
  // The trace id shown is the second dash-separated part of the record id: "plain" has none and
  // gives "", "one-two" gives "two". Record a starts a second later than b and so is row 0.
  vantrel::Record a = Rec("plain", "odd", "/x", kT0 + 2 * kSecond);
  vantrel::Record b = Rec("one-two", "odd", "/x", kT0 + kSecond);
  b.PrevSpan = "x";
  Store({a, b});
  std::string t = Token();
  Answer list = Get("/api/logs", {{"t", t}});
  ASSERT_EQ(list.Code(), 200) << list.body;
  const auto& rows = list.Data().at("list").as_array();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].at("trace_id").as_string(), "");
  EXPECT_EQ(rows[1].at("trace_id").as_string(), "two");
  // Four parts, as in a traceparent, but x and y are not hex ids. Only the status matters here.
  ASSERT_EQ(Post("/api/filter", {{"t", t}, {"key", "trace"}, {"val", "00-x-y-01"}}).Code(), 200);
  EXPECT_EQ(Get("/api/logs", {{"t", t}}).Code(), 200);
}

TEST_F(ViewerLogs, TraceWalkShowsEachRecordOnce) {
  // Two records of trace 9 carry span 2 (their ids differ in the flags only), and
  // record 3 names span 2 as its parent, so the walk reaches it through both.
  vantrel::Record root = Rec(RecID(9, 1), "svc", "/p1", kT0);
  vantrel::Record first = Rec(RecID(9, 2), "svc", "/p2", kT0 + kSecond);
  vantrel::Record second = Rec("00-" + TraceID(9) + "-" + SpanID(2) + "-00", "svc", "/p2", kT0 + 2 * kSecond);
  vantrel::Record child = Rec(RecID(9, 3), "svc", "/p3", kT0 + 3 * kSecond);
  first.PrevSpan = second.PrevSpan = SpanID(1);
  child.PrevSpan = SpanID(2);
  Store({root, first, second, child});

  std::string t = Token();
  ASSERT_EQ(Post("/api/filter", {{"t", t}, {"key", "trace"}, {"val", RecID(9, 3)}}).Code(), 200);
  // Reads the rows without requiring an id, so a row that came back empty shows up in the
  // comparison as "-".
  auto ids = [](const Answer& a) {
    std::vector<std::string> out;  // a row without an id shows as "-"
    for (const auto& row : a.Data().at("list").as_array()) {
      const auto* id = row.as_object().if_contains("id");
      out.emplace_back(id ? std::string(id->as_string()) : "-");
    }
    return out;
  };
  Answer whole = Get("/api/logs", {{"t", t}});
  ASSERT_EQ(whole.Code(), 200) << whole.body;
  // Counting the child once for each record with span 2 would give 5.
  EXPECT_EQ(whole.Data().at("total").as_int64(), 4);
  EXPECT_EQ(ids(whole),
            (std::vector<std::string>{root.Traceparent, first.Traceparent, second.Traceparent, child.Traceparent}));
  // At three a page the fourth row stands alone; a repeated child would show here as a second row.
  Answer last = Get("/api/logs", {{"t", t}, {"limit", "3"}, {"page", "2"}});
  EXPECT_EQ(ids(last), std::vector<std::string>{child.Traceparent});
}

TEST_F(ViewerLogs, HugePageIsPastTheEnd) {
  StoreList();
  std::string t = Token();
  // The list of all records, then the walk of one trace.
  for (int64_t total : {5, 1}) {
    if (total == 1) {
      ASSERT_EQ(Post("/api/filter", {{"t", t}, {"key", "trace"}, {"val", RecID(102, 1)}}).Code(), 200);
    }
    // These are 2^62 and the largest int64_t. With a limit of 100, (page - 1) * limit does not fit
    // in 64 bits: wrapped, it would be -100 for the first and -200 for the second, no longer an
    // offset past the end.
    for (const char* page : {"4611686018427387904", "9223372036854775807"}) {
      SCOPED_TRACE(std::to_string(total) + " page " + page);
      Answer a = Get("/api/logs", {{"t", t}, {"page", page}, {"limit", "100"}});
      ASSERT_EQ(a.Code(), 200) << a.body;
      EXPECT_EQ(a.Data().at("total").as_int64(), total);
      EXPECT_TRUE(a.Data().at("list").as_array().empty());
    }
  }
}

}  // namespace
}  // namespace vantreld
