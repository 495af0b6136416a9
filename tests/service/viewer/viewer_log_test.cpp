// /api/log/{id} over HTTP: the detail of one record, its entries in display order.
#include <algorithm>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "service/viewer/viewer_service.h"

namespace vantreld {
namespace {

using namespace viewertest;

// Checks the detail answer for single records over HTTP. Each test builds records with Rec, saves
// them with Store before any request, then calls Get with a token and inspects the returned array
// of entries. Fixed positions are used where the whole key list has been compared first, and a
// search by key where it has not. Optional parts of a record add entries and shift the later ones.
class ViewerLog : public ViewerAPI {};

// Keeps order and repeats, so the "___" separators count in a comparison. An entry without "key"
// makes at() throw, which fails the test.
std::vector<std::string> keysOf(const boost::json::value& entries) {
  std::vector<std::string> keys;
  for (const auto& e : entries.as_array()) keys.emplace_back(e.at("key").as_string());
  return keys;
}

TEST_F(ViewerLog, RootSpanWithoutArgsReplyOrProperties) {
  vantrel::Record r = Rec(RecID(9, 1), "mavo", "/api/user/1", kT0 + 123000000);
  r.SpentNano = 0;
  Store({r});
  std::string t = Token();
  Answer a = Get("/api/log/" + RecID(9, 1), {{"t", t}});
  ASSERT_EQ(a.Code(), 200) << a.body;
  // Comparing the whole list also proves that entries for the previous span, arguments, reply and
  // properties are absent, not merely empty.
  EXPECT_EQ(keysOf(a.Data()), (std::vector<std::string>{"ID", "请求时间", "___", "服务名称", "路由规则", "请求方法",
                                                        "请求路径", "___", "请求耗时", "客户端UA", "客户地址",
                                                        "记录时间", "服务环境"}));
  const auto& e = a.Data().as_array();
  EXPECT_EQ(Text(e[0]), R"({"key":"ID","val":")" + RecID(9, 1) + R"("})");
  // The 123000000 ns added to kT0 are 123 ms, hence the .123 here.
  EXPECT_EQ(e[1].at("val").as_string(), "2025-04-01T18:00:00.123+08:00");
  EXPECT_EQ(Text(e[2]), R"({"key":"___"})");
  EXPECT_EQ(e[8].at("val").as_string(), "");  // no time spent: empty, where the list shows 0s
  EXPECT_EQ(e[11].at("val").as_string(), "2025-04-01T18:00:01.123+08:00");
  EXPECT_EQ(e[12].at("val").as_string(), "stable");
}

TEST_F(ViewerLog, ChildSpanWithArgsReplyAndProperties) {
  vantrel::Record child = Rec(RecID(9, 2), "mavo", "/api/user/1", kT0);
  // A previous span puts an entry at index 1. With arguments, reply, properties and one more
  // separator, the time spent moves from index 8 in the root span to 13 here.
  child.PrevSpan = SpanID(1);
  child.Args = R"({"id": 1})";
  child.Reply = R"({"z": [1, 2.5, "x"], "a": {"k": true, "b": null}})";
  child.Props = {{"role", "admin"}, {"user_login", "prop-value"}};
  // Same name as a property but another value: the answer must show one user_login entry, holding
  // the index value.
  child.Indexes = {{"user_login", "13800138000"}};
  vantrel::Record broken = Rec(RecID(9, 3), "mavo", "/api/x", kT0);
  broken.Reply = "{not json";
  Store({child, broken});
  std::string t = Token();
  Answer a = Get("/api/log/" + RecID(9, 2), {{"t", t}});
  ASSERT_EQ(a.Code(), 200) << a.body;
  EXPECT_EQ(keysOf(a.Data()), (std::vector<std::string>{"ID", "前一跨度", "请求时间", "___", "服务名称", "路由规则",
                                                        "请求方法", "请求路径", "请求参数", "返回结果", "___",
                                                        "附加属性", "___", "请求耗时", "客户端UA", "客户地址",
                                                        "记录时间", "服务环境"}));
  const auto& e = a.Data().as_array();
  EXPECT_EQ(e[1].at("val").as_string(), SpanID(1));
  // Arguments come back as a string with their stored spacing, unlike the reply, which becomes a
  // JSON value.
  EXPECT_EQ(e[8].at("val").as_string(), R"({"id": 1})");
  EXPECT_EQ(e[9].at("type").as_string(), "json");
  // Object equality ignores member order, so the order is checked on the raw body below.
  EXPECT_EQ(e[9].at("val"), boost::json::parse(R"({"a":{"b":null,"k":true},"z":[1,2.5,"x"]})"));
  // Members come out sorted by name, without the stored text's white space.
  EXPECT_NE(a.body.find(R"("a": {)"), std::string::npos) << a.body;
  EXPECT_LT(a.body.find(R"("a": {)"), a.body.find(R"("z": [)"));
  EXPECT_LT(a.body.find(R"("b": null)"), a.body.find(R"("k": true)"));
  EXPECT_EQ(e[11].at("type").as_string(), "prop");
  EXPECT_EQ(Text(e[11].at("val")),
            R"([{"key":"role","val":"admin"},{"key":"user_login","val":"13800138000"}])");
  EXPECT_EQ(e[13].at("val").as_string(), "1.23ms");

  Answer b = Get("/api/log/" + RecID(9, 3), {{"t", t}});
  ASSERT_EQ(b.Code(), 200);
  const auto& be = b.Data().as_array();
  auto it = std::find_if(be.begin(), be.end(), [](const auto& v) { return v.at("key").as_string() == "返回结果"; });
  ASSERT_NE(it, be.end());
  // rfind with position 0 can match only at the start, so this is a prefix test. An unparsable
  // reply still gives a 200, with a message string as its value.
  EXPECT_EQ(std::string(it->at("val").as_string()).rfind("vantreld: ", 0), 0u) << Text(*it);

  Answer missing = Get("/api/log/nothing-here", {{"t", t}});
  EXPECT_EQ(missing.Code(), 404);
  EXPECT_EQ(missing.Mesg(), "not found");
}

// A stored reply is read as intake reads records: an unpaired surrogate escape becomes
// U+FFFD, and nesting deeper than the JSON reader's default limit is fine.
TEST_F(ViewerLog, ReplyIsReadAsIntakeReadsRecords) {
  std::string deep = "1";
  // 100 arrays inside the outer object make 101 levels, past Boost.JSON's default of 32.
  for (int i = 0; i < 100; ++i) deep = "[" + deep + "]";
  vantrel::Record r = Rec(RecID(9, 4), "mavo", "/api/x", kT0);
  r.Reply = R"({"name": "a\ud800b", "deep": )" + deep + "}";
  Store({r});
  Answer a = Get("/api/log/" + RecID(9, 4), {{"t", Token()}});
  ASSERT_EQ(a.Code(), 200) << a.body;
  const auto& e = a.Data().as_array();
  auto it = std::find_if(e.begin(), e.end(), [](const auto& v) { return v.at("key").as_string() == "返回结果"; });
  ASSERT_NE(it, e.end());
  EXPECT_EQ(it->at("type").as_string(), "json") << Text(*it);
  boost::json::parse_options opt;
  // The expected text is just as deep, so the test's own parse needs a raised limit too, or it
  // would throw.
  opt.max_depth = 200;
  EXPECT_EQ(it->at("val"), boost::json::parse(R"({"deep": )" + deep + R"(, "name": "a\ufffdb"})", {}, opt))
      << Text(*it);
}

}  // namespace
}  // namespace vantreld
