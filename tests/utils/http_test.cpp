/*
 * Runs utils::HttpReq and the envelope reader utils::ZivReq against a local HTTPS fake. A test
 * sets the fake's answer for a path, makes the call, then checks both sides: the returned error or
 * body, and the request as the fake recorded it. The first half covers encoding, methods,
 * statuses, redirects, trust and time limits; the rest covers trace headers and the decoding of
 * reply envelopes. Calls() accumulates within one test, so tests that send several requests look
 * at the last one or compare counts taken before and after.
 */
#include "utils/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/json.hpp>

#include "platform/http.h"
#include "support/fake_ums.h"
#include "ziv/json.h"
#include "ziv/reply.h"
#include "ziv/sessions.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::FakeUMS;
using testsupport::UmsAnswer;

// Decoding target for the ZivReq tests; the defaults show which fields an answer left unset.
struct Who {
  uint64_t id = 0;
  std::string token;
};

// Boost.JSON finds this by argument-dependent lookup when it converts a value to Who. A missing
// member keeps its default, but a value that is no object, a negative id or a text id throws; the
// test of unfitting envelopes needs those failures.
Who tag_invoke(boost::json::value_to_tag<Who>, const boost::json::value& v) {
  Who w;
  const auto& o = v.as_object();
  if (auto* id = ziv::FindMember(o, "id")) w.id = boost::json::value_to<uint64_t>(*id);
  if (auto* token = ziv::FindMember(o, "token")) w.token = boost::json::value_to<std::string>(*token);
  return w;
}

class HttpReqTest : public ::testing::Test {
 protected:
  void SetUp() override { testsupport::TrustTestAuthority(); }

  // A context that bounds a test that goes wrong.
  static platform::ContextPtr shortCtx() {
    // Five seconds is shorter than the nine that HttpReq grants a call without a deadline.
    return platform::Context::Background()->WithTimeout(std::chrono::seconds(5));
  }

  // GoogleTest builds a new fixture object for each test, so every test starts with its own fake
  // and an empty call list.
  FakeUMS ums_;
};

TEST(FormEncode, EscapesAndSortsByName) {
  struct Row {
    utils::Values args;
    std::string want;
  };
  // Names are sorted, but the values of one name keep their order: "2", "1", "" gives m=2&m=1&m=.
  // Names are escaped like values, and the UTF-8 text is escaped byte by byte.
  const Row rows[] = {
      {{}, ""},
      {{{"b", {"2"}}, {"a", {"1"}}}, "a=1&b=2"},
      {{{"q", {"a b"}}}, "q=a+b"},
      {{{"k", {"&=+%?/#"}}}, "k=%26%3D%2B%25%3F%2F%23"},
      {{{"name", {"\xc3\xa9t\xc3\xa9"}}}, "name=%C3%A9t%C3%A9"},
      {{{"safe", {"AZaz09-_.~"}}}, "safe=AZaz09-_.~"},
      {{{"m", {"2", "1", ""}}}, "m=2&m=1&m="},
      {{{"a b", {"x"}}}, "a+b=x"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.want);
    EXPECT_EQ(utils::FormEncode(row.args), row.want);
  }
}

TEST_F(HttpReqTest, PostSendsSortedFormBodyWithContentType) {
  ums_.Set("/echo", UmsAnswer::Ok("hello"));
  std::string got;
  vow::Err err = utils::HttpReq(shortCtx(), "POST", ums_.BaseURL() + "/echo",
                                {{"zeta", {"last"}}, {"alpha", {"a b&c"}}, {"multi", {"1", "2"}}},
                                [&](std::string_view body) {
                                  got = body;
                                  return vow::Err();
                                });
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(got, "hello");
  auto calls = ums_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].path, "/echo");
  EXPECT_EQ(calls[0].query, "");
  EXPECT_EQ(calls[0].body, "alpha=a+b%26c&multi=1&multi=2&zeta=last");
  EXPECT_EQ(calls[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  // shortCtx() derives from the background context, which carries no trace to pass on.
  EXPECT_FALSE(calls[0].HasHeader("Traceparent"));
}

TEST_F(HttpReqTest, GetAndDeleteMergeArgumentsIntoTheQuery) {
  ums_.Set("/q", UmsAnswer::Ok("{}"));
  for (const char* method : {"GET", "DELETE"}) {
    SCOPED_TRACE(method);
    // An argument replaces every value the URL had under that name: b=new displaces both b=old and
    // b=old2. The names a and c stay, d is added, the result is sorted again, and the fragment is
    // not sent.
    vow::Err err = utils::HttpReq(shortCtx(), method, ums_.BaseURL() + "/q?b=old&c=keep+me&a=1&b=old2#frag",
                                  {{"b", {"new"}}, {"d", {"x y"}}});
    ASSERT_FALSE(err) << err.Error();
  }
  auto calls = ums_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(calls[i].method);
    EXPECT_EQ(calls[i].path, "/q");
    EXPECT_EQ(calls[i].query, "a=1&b=new&c=keep+me&d=x+y");
    EXPECT_EQ(calls[i].body, "");
    EXPECT_EQ(calls[i].Header("Content-Type"), "application/x-www-form-urlencoded");
  }
  EXPECT_EQ(calls[0].method, "GET");
  EXPECT_EQ(calls[1].method, "DELETE");
}

TEST_F(HttpReqTest, TheURLsOwnQueryIsReadAsAFormAndWrittenAgain) {
  ums_.Set("/q", UmsAnswer::Ok("{}"));
  struct Row {
    std::string query;  // of the URL, after "?"
    std::string sent;
  };
  // The query is decoded and encoded anew, not copied. In the third row the empty piece between
  // "&&" vanishes, "x" becomes "x=", "=v" keeps its empty name and %41 turns into A; sorting then
  // gives "", A, x. Lower-case escapes come back in upper case, and ";" is an ordinary character,
  // not a separator.
  const Row rows[] = {
      {"", ""},
      {"&&", ""},
      {"x&=v&&%41=1", "=v&A=1&x="},
      {"k=a%3Db+c%2B&k=%e4%b8%ad", "k=a%3Db+c%2B&k=%E4%B8%AD"},
      {"a;b=c;d&m=%00", "a%3Bb=c%3Bd&m=%00"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.query);
    vow::Err err = utils::HttpReq(shortCtx(), "GET", ums_.BaseURL() + "/q?" + row.query, {});
    ASSERT_FALSE(err) << err.Error();
    EXPECT_EQ(ums_.Calls().back().query, row.sent);
  }
}

TEST_F(HttpReqTest, OtherMethodsAreRefusedWithA400Reply) {
  // The refusal is logged as well as returned, so stderr is captured around the call.
  testing::internal::CaptureStderr();
  vow::Err err = utils::HttpReq(shortCtx(), "PUT", ums_.BaseURL() + "/q", {{"a", {"1"}}});
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(err);
  const ziv::Reply* reply = err.As<ziv::Reply>();
  ASSERT_NE(reply, nullptr) << err.Error();
  EXPECT_EQ(reply->Code(), 400);
  EXPECT_EQ(err.Error(), "HTTP/400 qmx.HttpReq: method 'PUT' not supported");
  EXPECT_NE(log.find("qmx.HttpReq: method 'PUT' not supported"), std::string::npos) << log;
  // The method is refused before anything is sent.
  EXPECT_TRUE(ums_.Calls().empty());
}

TEST_F(HttpReqTest, AnUnparsableUrlIsAnError) {
  // The bracket of the IPv6 host is never closed, so the URL cannot be parsed; the error must
  // quote it.
  vow::Err err = utils::HttpReq(shortCtx(), "GET", "https://[::1/x", {});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Error().find("https://[::1/x"), std::string::npos) << err.Error();
}

TEST_F(HttpReqTest, NonOkStatusFailsWithTheStatusLineAndSkipsTheReader) {
  struct Row {
    int status;
    std::string want;
  };
  const Row rows[] = {
      {503, "503 Service Unavailable"},
      {404, "404 Not Found"},
      {500, "500 Internal Server Error"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.want);
    // The body claims success on purpose: the HTTP status alone must decide, without the reader
    // seeing the envelope.
    ums_.Set("/s", UmsAnswer::Status(row.status, R"({"code":200})"));
    bool read = false;
    vow::Err err = utils::HttpReq(shortCtx(), "GET", ums_.BaseURL() + "/s", {}, [&](std::string_view) {
      read = true;
      return vow::Err();
    });
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Error(), row.want);
    EXPECT_FALSE(read);
  }
}

TEST_F(HttpReqTest, TheReadersErrorIsReturned) {
  ums_.Set("/r", UmsAnswer::Ok("x"));
  vow::Err err = utils::HttpReq(shortCtx(), "GET", ums_.BaseURL() + "/r", {},
                                [](std::string_view) { return vow::Err::New("reader says no"); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "reader says no");
}

TEST_F(HttpReqTest, RedirectsAreFollowedUpToTen) {
  ums_.Set("/old", UmsAnswer::Redirect(302, "/new"));
  ums_.Set("/new", UmsAnswer::Ok("moved here"));
  std::string got;
  vow::Err err = utils::HttpReq(shortCtx(), "GET", ums_.BaseURL() + "/old", {{"a", {"1"}}},
                                [&](std::string_view body) {
                                  got = body;
                                  return vow::Err();
                                });
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(got, "moved here");

  ums_.Set("/loop", UmsAnswer::Redirect(302, "/loop"));
  // The two requests of the first half are already recorded, so only the difference belongs to the
  // loop.
  size_t before = ums_.Calls().size();
  err = utils::HttpReq(shortCtx(), "GET", ums_.BaseURL() + "/loop", {});
  ASSERT_TRUE(err);
  // The first request is not a redirect, hence the 1 on top of the limit.
  EXPECT_EQ(ums_.Calls().size() - before, 1u + utils::kMaxRedirects);
}

TEST_F(HttpReqTest, AServerOfAnUnknownAuthorityIsNotTrusted) {
  FakeUMS stranger(FakeUMS::Issuer::kUnknownAuthority);
  bool read = false;
  vow::Err err = utils::HttpReq(shortCtx(), "GET", stranger.BaseURL() + "/api/um/login/spec", {},
                                [&](std::string_view) {
                                  read = true;
                                  return vow::Err();
                                });
  ASSERT_TRUE(err);
  EXPECT_NE(err.Error().find("certificate"), std::string::npos) << err.Error();
  EXPECT_FALSE(read);
  // The TLS handshake fails before any HTTP request is written, so the fake has nothing to record.
  EXPECT_TRUE(stranger.Calls().empty());
}

TEST_F(HttpReqTest, TheCallEndsAtTheCallersDeadline) {
  // The stall far exceeds the limits tested, so only the client can end the call early. It does
  // not hold up the test's end, because the fake stops waiting when it is stopped.
  ums_.Set("/slow", UmsAnswer::Stall(std::chrono::seconds(60), "late"));
  auto ctx = platform::Context::Background()->WithTimeout(std::chrono::milliseconds(400));
  auto start = Clock::now();
  vow::Err err = utils::HttpReq(ctx, "GET", ums_.BaseURL() + "/slow", {});
  auto took = Clock::now() - start;
  ASSERT_TRUE(err);
  EXPECT_NE(err.Error().find("context deadline exceeded"), std::string::npos) << err.Error();
  // Slightly below the 400 ms deadline to allow for timer slack; an immediate failure would still
  // be caught.
  EXPECT_GE(took, std::chrono::milliseconds(350));
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST_F(HttpReqTest, ACancelledCallerStopsTheCall) {
  ums_.Set("/slow", UmsAnswer::Stall(std::chrono::seconds(60), "late"));
  // The deadline lies beyond the 10 s bound checked below, so only the Cancel after 300 ms can
  // explain a call that ends in time.
  auto ctx = platform::Context::Background()->WithTimeout(std::chrono::seconds(20));
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ctx->Cancel();
  });
  auto start = Clock::now();
  vow::Err err = utils::HttpReq(ctx, "GET", ums_.BaseURL() + "/slow", {});
  auto took = Clock::now() - start;
  // Joined before the first fatal assertion: leaving the test with a joinable std::thread would
  // call std::terminate.
  canceller.join();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Error().find("context canceled"), std::string::npos) << err.Error();
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST_F(HttpReqTest, WithoutADeadlineTheCallGetsNineSeconds) {
  ums_.Set("/slow", UmsAnswer::Stall(std::chrono::seconds(60), "late"));
  auto start = Clock::now();
  // The background context has no deadline, so this test really waits about nine seconds for
  // HttpReq's own limit.
  vow::Err err = utils::HttpReq(platform::Context::Background(), "GET", ums_.BaseURL() + "/slow", {});
  auto took = Clock::now() - start;
  ASSERT_TRUE(err);
  EXPECT_NE(err.Error().find("context deadline exceeded"), std::string::npos) << err.Error();
  EXPECT_GE(took, std::chrono::milliseconds(8900));
  EXPECT_LT(took, std::chrono::seconds(25));
}

TEST_F(HttpReqTest, TheTraceOfTheIncomingRequestIsContinued) {
  ums_.Set("/t", UmsAnswer::Ok("{}"));
  struct Row {
    const char* incoming;
    const char* method;
    std::string wantTraceId;
    std::string wantFlags;
  };
  // An incoming trace id is kept but written in lower case, with its flags. Without a header the
  // id is new, so wantTraceId is empty and only the flags are fixed: 00 for GET, 01 for POST.
  const Row rows[] = {
      {"00-4BF92F3577B34DA6A3CE929D0E0E4736-00F067AA0BA902B7-01", "GET",
       "4bf92f3577b34da6a3ce929d0e0e4736", "01"},
      {"", "GET", "", "00"},
      {"", "POST", "", "01"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.incoming);
    platform::Request r;
    r.method = row.method;
    if (*row.incoming != '\0') r.header.Set("Traceparent", row.incoming);
    ziv::TraceContext* tc = ziv::ApiOnEnter(r, "/api/login");
    ASSERT_NE(tc, nullptr);
    // The outgoing header must name the span opened by ApiOnEnter, not the caller's span. The text
    // is built now so that tc is not read after ApiOnExit.
    std::string want = "00-" + tc->TraceId + "-" + tc->SpanId + "-" + row.wantFlags;
    if (!row.wantTraceId.empty()) {
      EXPECT_EQ(tc->TraceId, row.wantTraceId);
    }
    size_t before = ums_.Calls().size();
    vow::Err err = utils::HttpReq(r.Context()->WithTimeout(std::chrono::seconds(5)), row.method,
                                  ums_.BaseURL() + "/t", {});
    // Runs before the assertions, so that a failed call still closes the trace opened above.
    ziv::ApiOnExit(r, nullptr);
    ASSERT_FALSE(err) << err.Error();
    auto calls = ums_.Calls();
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().Header("Traceparent"), want);
  }
}

TEST_F(HttpReqTest, ZivReqHandsTheDataToTheTargetDroppingUnknownKeys) {
  // The id is 2^64 - 1, which neither a signed 64-bit integer nor a double can hold exactly.
  ums_.Set("/z", UmsAnswer::Ok(R"({"code":200,"data":{"id":18446744073709551615,"token":"tk","extra":[1]}})"));
  Who who;
  std::string url = ums_.BaseURL() + "/z";
  vow::Err err = utils::HttpReq(shortCtx(), "GET", url, {}, utils::ZivReq("GET", url, {}, &who));
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(who.id, 18446744073709551615ull);
  EXPECT_EQ(who.token, "tk");
}

// The answer's keys are matched as those of call records: exactly or without regard to
// letter case, the last member naming a field winning.
TEST_F(HttpReqTest, ZivReqMatchesKeysAsRecordsAreRead) {
  struct Row {
    std::string data;
    uint64_t id;
    std::string token;
  };
  // When two members name the same field, position decides, not the exact spelling: "Token":"b"
  // followed by "token":"a" gives a. Near misses such as "tokens" or "id " are ignored like other
  // unknown keys, and the call still succeeds.
  const Row rows[] = {
      {R"({"ID":5,"Token":"tk"})", 5, "tk"},
      {R"({"iD":5,"TOKEN":"tk"})", 5, "tk"},
      {R"({"to\u212aen":"kelvin"})", 0, "kelvin"},  // the Kelvin sign folds to k
      {R"({"token":"a","Token":"b"})", 0, "b"},
      {R"({"Token":"b","token":"a"})", 0, "a"},
      {R"({"tokens":"x","toke":"y","id ":1})", 0, ""},
  };
  std::string url = ums_.BaseURL() + "/z";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.data);
    ums_.Set("/z", UmsAnswer::Ok(R"({"code":200,"data":)" + row.data + "}"));
    Who who;
    vow::Err err = utils::HttpReq(shortCtx(), "GET", url, {}, utils::ZivReq("GET", url, {}, &who));
    ASSERT_FALSE(err) << err.Error();
    EXPECT_EQ(who.id, row.id);
    EXPECT_EQ(who.token, row.token);
  }
  // Call records follow the same rule.
  EXPECT_TRUE(ziv::KeyNames("SvcName", "svcname"));
  // U+017F, the long s, folds to s, so matching goes beyond ASCII letter case.
  EXPECT_TRUE(ziv::KeyNames("prev_\u017fpan", "prev_span"));
  EXPECT_FALSE(ziv::KeyNames("svcname2", "svcname"));
}

TEST_F(HttpReqTest, ZivReqFailsOnBodiesThatAreNotAFittingEnvelope) {
  struct Row {
    std::string body;
    std::string wantInError;
  };
  // An empty wantInError means that some error is required but its wording is left open.
  const Row rows[] = {
      {"<html>oops</html>", ""},
      {R"({"data":{"id":1}})", "reply.Unmarshal: code missing or invalid"},
      {R"({"code":"200","data":{"id":1}})", "reply.Unmarshal: code missing or invalid"},
      // 2^32 + 200 is no success code, however a 32-bit reading would cut it.
      {R"({"code":4294967496,"data":{"id":1,"token":"t"}})", "reply.Unmarshal: code missing or invalid"},
      {R"({"code":200,"data":{"id":"seven","token":"t"}})", ""},
      {R"({"code":200,"data":{"id":-1,"token":"t"}})", ""},
      {R"({"code":200,"data":[1,2]})", ""},
  };
  std::string url = ums_.BaseURL() + "/z";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    ums_.Set("/z", UmsAnswer::Ok(row.body));
    // Values other than the defaults reveal any write to the target. In the row with id "seven"
    // the token alone would fit, yet it must not be stored either.
    Who who{7, "untouched"};
    vow::Err err = utils::HttpReq(shortCtx(), "GET", url, {}, utils::ZivReq("GET", url, {}, &who));
    ASSERT_TRUE(err);
    // A malformed answer is no ziv::Reply, so callers can tell it from a refusal sent by the
    // service.
    EXPECT_EQ(err.As<ziv::Reply>(), nullptr);
    if (!row.wantInError.empty()) {
      EXPECT_EQ(err.Error(), row.wantInError);
    }
    EXPECT_EQ(who.id, 7u);
    EXPECT_EQ(who.token, "untouched");
  }
}

TEST_F(HttpReqTest, ZivReqReturnsARefusalEnvelopeAsTheErrorAndLogsOnlyNames) {
  // The HTTP status is 200; the refusal is only in the envelope's code.
  ums_.Set("/login", UmsAnswer::Ok(R"({"code":401,"mesg":"wrong password","data":{"tries":2}})"));
  std::string url = ums_.BaseURL() + "/login";
  utils::Values args{{"username", {"alice"}}, {"password", {"s3cret-Pa55"}}, {"realm", {"vantrel"}}};
  Who who{7, "untouched"};
  testing::internal::CaptureStderr();
  // The arguments go in twice: HttpReq sends them, while ZivReq needs them for its log lines.
  vow::Err err = utils::HttpReq(shortCtx(), "POST", url, args, utils::ZivReq("POST", url, args, &who));
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(err);
  const ziv::Reply* reply = err.As<ziv::Reply>();
  ASSERT_NE(reply, nullptr) << err.Error();
  EXPECT_EQ(reply->Code(), 401);
  EXPECT_EQ(reply->Mesg(), "wrong password");
  // Data() holds a variant, and get_if yields null when it holds something other than a JSON
  // value.
  const auto* data = std::get_if<boost::json::value>(&reply->Data());
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(*data, boost::json::parse(R"({"tries":2})"));
  EXPECT_EQ(err.Error(), "HTTP/401 wrong password");
  EXPECT_EQ(who.id, 7u);

  const std::string lines[] = {
      "POST " + url + "\n",
      "args=password=&realm=&username=\n",
      "code=401\n",
      "mesg=wrong password\n",
      "data={\"tries\":2}\n",
  };
  // Each search starts where the last match ended, so the lines must appear in this order, though
  // other output may stand between them.
  size_t at = 0;
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << log;
    at = found + line.size();
  }
  // Argument names may be logged but their values may not, the user name included.
  EXPECT_EQ(log.find("s3cret-Pa55"), std::string::npos) << log;
  EXPECT_EQ(log.find("alice"), std::string::npos) << log;
}

}  // namespace
