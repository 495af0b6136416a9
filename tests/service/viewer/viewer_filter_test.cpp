// /api/filter and /api/scope over HTTP: every filter kind, its JSON form and the
// refusals that leave the scope unchanged.
#include <string>

#include <gtest/gtest.h>

#include "service/viewer/viewer_service.h"

namespace vantreld {
namespace {

using namespace viewertest;

// Drives /api/filter through its accepted and refused changes and reads the result back through
// /api/filter and /api/scope. A change answers with the filter list that is then in force, so most
// checks compare that text directly. Each test works on one token, whose scope gathers the changes
// in order. Times go in as UTC and come out in the list as local time at UTC+8, while the scope
// holds them as nanoseconds since 1970.
class ViewerFilter : public ViewerAPI {};

TEST_F(ViewerFilter, FreshScope) {
  std::string t = Token();
  Answer f = Get("/api/filter", {{"t", t}});
  EXPECT_EQ(f.Code(), 200);
  EXPECT_EQ(Text(f.Data()), "[]");
  Answer s = Get("/api/scope", {{"t", t}});
  EXPECT_EQ(s.Code(), 200);
  // Zero bounds stand for an open time window, which is why the filter list of the same scope is
  // empty.
  EXPECT_EQ(Text(s.Data()), R"({"id":0,"since":0,"until":0,"query":{},"cols":[]})");
}

TEST_F(ViewerFilter, EveryKindAndItsJSONForm) {
  std::string t = Token();
  // The steps share one scope and build on each other, so moving or removing one changes the lists
  // expected after it. They show that values are trimmed and lowered (" Mavo " becomes "mavo"),
  // that a repeated value is not added twice, that a blank value is ignored before its key is
  // looked at, and that keys are case-sensitive. While a trace is set the other filters stay
  // listed with stat 0, and they return to 1 once it is deleted.
  struct Step {
    const char* method;
    Form form;
    int code;
    std::string mesg;   // checked when not empty
    std::string data;   // the filter list after the step, checked when not empty
  } steps[] = {
      {"POST", {{"key", "svc"}, {"val", " Mavo "}}, 200, "", R"([{"key":"svc","stat":1,"val":"mavo"}])"},
      {"POST", {{"key", "svc"}, {"val", "mavo"}}, 200, "", R"([{"key":"svc","stat":1,"val":"mavo"}])"},
      {"POST", {{"key", "nonsense"}, {"val", "   "}}, 200, "", R"([{"key":"svc","stat":1,"val":"mavo"}])"},
      {"POST", {{"key", "API"}, {"val", "/x"}}, 400, "unknown query key 'API'", ""},
      {"POST", {{"key", "idx."}, {"val", "x"}}, 400, "unknown query key 'idx.'", ""},
      {"DELETE", {{"key", "idx."}}, 200, "", R"([{"key":"svc","stat":1,"val":"mavo"}])"},
      {"DELETE", {{"key", "bogus"}}, 400, "unknown query key 'bogus'", ""},
      {"POST", {{"key", "since"}, {"val", "2025-04-01"}}, 400, "'since' must be yyyy-mm-dd hh:nn:ss", ""},
      {"POST", {{"key", "until"}, {"val", "2025-02-30 00:00:00"}}, 400, "'until' must be yyyy-mm-dd hh:nn:ss", ""},
      {"DELETE", {{"key", "until"}}, 200, "", R"([{"key":"svc","stat":1,"val":"mavo"}])"},
      {"POST", {{"key", "api"}, {"val", "/User/Login"}}, 200, "", ""},
      {"POST", {{"key", "idx.user_login"}, {"val", "13800138000"}}, 200, "", ""},
      {"POST", {{"key", "idx.user_login"}, {"val", "13600136000"}}, 200, "", ""},
      {"POST", {{"key", "since"}, {"val", "2025-04-01 10:00:00"}}, 200, "",
       R"([{"key":"api","stat":1,"val":"/user/login"},)"
       R"({"key":"idx.user_login","stat":1,"val":"user_login:13800138000,13600136000"},)"
       R"({"key":"since","stat":1,"val":"从2025-04-01 18:00:00"},)"
       R"({"key":"svc","stat":1,"val":"mavo"}])"},
      {"POST", {{"key", "until"}, {"val", "2025-04-01 12:30:00"}}, 200, "", ""},
      {"POST", {{"key", "trace"}, {"val", " 00-" + TraceID(1) + "-" + SpanID(1) + "-01 "}}, 200, "",
       R"([{"key":"api","stat":0,"val":"/user/login"},)"
       R"({"key":"idx.user_login","stat":0,"val":"user_login:13800138000,13600136000"},)"
       R"({"key":"since","stat":0,"val":"从2025-04-01 18:00:00"},)"
       R"({"key":"svc","stat":0,"val":"mavo"},)"
       R"({"key":"trace","stat":1,"val":"00-)" + TraceID(1) + "-" + SpanID(1) + R"(-01"},)"
       R"({"key":"until","stat":0,"val":"到2025-04-01 20:30:00"}])"},
      {"DELETE", {{"key", "trace"}}, 200, "",
       R"([{"key":"api","stat":1,"val":"/user/login"},)"
       R"({"key":"idx.user_login","stat":1,"val":"user_login:13800138000,13600136000"},)"
       R"({"key":"since","stat":1,"val":"从2025-04-01 18:00:00"},)"
       R"({"key":"svc","stat":1,"val":"mavo"},)"
       R"({"key":"until","stat":1,"val":"到2025-04-01 20:30:00"}])"},
      {"DELETE", {{"key", "idx.user_login"}}, 200, "", ""},
      {"DELETE", {{"key", "since"}}, 200, "", ""},
      {"POST", {{"key", "since"}, {"val", "1969-12-31 23:59:59"}}, 200, "",
       R"([{"key":"api","stat":1,"val":"/user/login"},{"key":"svc","stat":1,"val":"mavo"},)"
       R"({"key":"until","stat":1,"val":"到2025-04-01 20:30:00"}])"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.method) + " " + viewertest::Encode(s.form));
    // The token is added to a copy, after the trace text is made from the bare form, so failure
    // messages show the step without the token.
    Form form = s.form;
    form.emplace_back("t", t);
    Answer a = Call(ViewerService::Shared().Base(), s.method, "/api/filter", form);
    ASSERT_EQ(a.Code(), s.code) << a.body;
    if (!s.mesg.empty()) {
      EXPECT_EQ(a.Mesg(), s.mesg);
    }
    if (!s.data.empty()) {
      EXPECT_EQ(Text(a.Data()), s.data);
    }
    // The answer to a change must equal a separate GET, which shows that the list returned is the
    // one that was stored.
    if (s.code == 200) {
      EXPECT_EQ(Text(a.Data()), Text(Get("/api/filter", {{"t", t}}).Data()));
    }
  }
  Answer sc = Get("/api/scope", {{"t", t}});
  ASSERT_EQ(sc.Code(), 200);
  // One second before 1970 is a legal bound and is kept as a negative number, although the filter
  // list of the last step does not show it.
  EXPECT_EQ(sc.Data().at("since").as_int64(), -kSecond);
  // 12:30 is two and a half hours, or 9000 seconds, after the 10:00 of kT0.
  EXPECT_EQ(sc.Data().at("until").as_int64(), kT0 + 9000 * kSecond);
  EXPECT_EQ(Text(sc.Data().at("query")), R"({"api":["/user/login"],"svc":["mavo"]})");
}

TEST_F(ViewerFilter, RepeatedPairsAreOneChange) {
  std::string t = Token();
  auto post = [&](Form form) {
    form.emplace_back("t", t);
    return Post("/api/filter", form);
  };
  // The posted 10:00:00 and 12:30:00 UTC read 18:00:00 and 20:30:00 here, eight hours on.
  const std::string window = R"([{"key":"since","stat":1,"val":"从2025-04-01 18:00:00"},)"
                             R"({"key":"until","stat":1,"val":"到2025-04-01 20:30:00"}])";
  // Keys and values are matched by position: the first val belongs to since, the second to until.
  Answer both = post({{"key", "since"}, {"val", "2025-04-01 10:00:00"}, {"key", "until"}, {"val", "2025-04-01 12:30:00"}});
  ASSERT_EQ(both.Code(), 200) << both.body;
  EXPECT_EQ(Text(both.Data()), window);

  // A bad second pair leaves the first unapplied too.
  Answer bad = post({{"key", "since"}, {"val", "2025-05-01 00:00:00"}, {"key", "until"}, {"val", "2025-02-30 00:00:00"}});
  EXPECT_EQ(bad.Code(), 400);
  EXPECT_EQ(bad.Mesg(), "'until' must be yyyy-mm-dd hh:nn:ss");
  EXPECT_EQ(Text(Get("/api/filter", {{"t", t}}).Data()), window);

  // Two keys with one value cannot be paired, so the request is refused before anything is
  // applied.
  Answer unpaired = post({{"key", "svc"}, {"key", "api"}, {"val", "mavo"}});
  EXPECT_EQ(unpaired.Code(), 400);
  EXPECT_EQ(unpaired.Mesg(), "each 'key' needs one 'val'");
  EXPECT_EQ(Text(Get("/api/filter", {{"t", t}}).Data()), window);
}

}  // namespace
}  // namespace vantreld
