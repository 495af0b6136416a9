// Dispatch over HTTP: the real server on a loopback port, endpoints registered with a
// router of the test's own, requests sent with libcurl.
#include "ziv/api/api.h"

#include <gtest/gtest.h>

#include "dispatch_client.h"
#include "gunzip.h"
#include "platform/router.h"
#include "platform/server.h"
#include "ziv/actors.h"
#include "ziv/api/manifest.h"
#include "ziv/param/param.h"
#include "ziv/sessions.h"

namespace {

using ziv::handler::ActionResult;
using ziv::Args;
using ziv::Reply;
using ziv::dispatchtest::Answer;
using ziv::dispatchtest::Call;
using ziv::dispatchtest::Gunzip;
namespace handler = ziv::handler;
namespace param = ziv::param;

// Generic text that the client gets in "mesg" when an action raises something other than a Reply.
const char kTechnical[] = "Request failed due to a technical issue. Please retry later or contact support.";

// Answers with every argument the bag holds (declared ones and extras).
ActionResult echo(Args& bag, platform::ResponseWriter&, platform::Request&) {
  // The bag's JSON text is parsed again so that it lands in the envelope as an object, not as one
  // quoted string. Every argument shows up as an array, even when it has a single value.
  return Reply(200).WithData(boost::json::parse(bag.String()));
}

// Exposes the request's trace context as JSON, so that a test can inspect it from the client's
// side. The "args" member compares addresses: it is true only if the context points to the very
// bag that was handed to the action.
ActionResult traceInfo(Args& bag, platform::ResponseWriter&, platform::Request& r) {
  ziv::TraceContext* tc = ziv::GetTraceContext(r);
  boost::json::object o;
  o["trace"] = tc->TraceId;
  o["parent"] = tc->ParentSpanId;
  o["span"] = tc->SpanId;
  o["flags"] = tc->Flags;
  o["route"] = tc->Route;
  o["traceparent"] = tc->Traceparent();
  o["args"] = tc->Args == &bag;
  return Reply(200).WithData(boost::json::value(std::move(o)));
}

// Shares one router and one running server among all tests of the suite. The members are static
// because SetUpTestSuite runs once, before any fixture object exists. Tests should therefore leave
// no state behind in the server, and a new endpoint shows up in the listing tests too if its path
// starts with a prefix they query.
class Dispatch : public ::testing::Test {
 protected:
  // The order matters: the policy and the endpoints are in place before the server starts taking
  // requests, and the port is read after Start because every request of the tests is sent to it.
  static void SetUpTestSuite() {
    router_ = new platform::Router;
    // The lambda needs no capture, since router_ is a static member.
    auto reg = [](const std::shared_ptr<ziv::api::API>& api) { ziv::Register(api, {router_}); };
    // Applies to the endpoints that set no policy of their own with WithCors; here that is all but
    // /t/open.
    ziv::SetGlobalPolicy(ziv::SameOrigin({"example.org"}));

    using handler::GET;
    using handler::POST;
    // Only GET declares "page" as an integer. The same argument therefore comes back as the number
    // 4 from GET but as the text "2" from POST, which treats it as an undeclared extra.
    reg(ziv::api::New("/t/echo")->WithHandlers(
        GET().WithParams(param::New<ziv::arg::Int>("page")).WithActions(echo),
        POST().WithActions(echo), handler::New("PUT").WithActions(echo),
        handler::DELETE().WithActions(echo)));
    // The path lacks its leading slash and the parameter is declared as "ID" on purpose: the
    // listing test expects "/t/item/{id}" and "id", and the path value still reaches the
    // parameter.
    reg(ziv::api::New("t/item/{id}")->WithHandlers(
        GET().WithParams(param::New<std::string>("ID").WithHelp("the item"))
            .WithHelp("One item.\n\n    Second paragraph.")
            .WithActions(echo)));
    // Hidden endpoints are registered like the others but must not appear in the listing.
    reg(ziv::api::New("/t/hidden")->WithHandlers(GET().IsHidden().WithActions(echo)));
    reg(ziv::api::New("/t/files/{path...}")->WithHandlers(GET().WithActions(echo)));
    // The "/?" ending makes one registration answer both for /t/sub itself and for everything
    // below it.
    reg(ziv::api::New("/t/sub/?")->NeverBlocks()->WithHandlers(GET().WithActions(echo)));
    reg(ziv::api::New("/t/any")->WithHandlers(handler::New("*").WithActions(echo)));
    // With a raw body the JSON is not split into arguments. The action sends the request's body
    // back as a string, which shows that it arrived untouched.
    reg(ziv::api::New("/t/raw")->WithRawJSONBody()->WithHandlers(POST().WithActions(
        [](Args&, platform::ResponseWriter&, platform::Request& r) -> ActionResult {
          return Reply(200).WithData(boost::json::value(r.body));
        })));
    // The checker's help text is what the client reads in "mesg" when the range check fails; the
    // exact reason goes to "data".
    reg(ziv::api::New("/t/limit")->WithHandlers(
        GET().WithParams(param::New<ziv::arg::Int>("limit").WithDefault(20).WithCheckers(
                             param::ValueBetween(1, 100).WithHelp("1~100之间的整数")))
            .WithActions(echo)));
    // A thrown Reply counts as an answer and keeps its own code and text, unlike the failure
    // raised by /t/fail.
    reg(ziv::api::New("/t/raise")->NeverBlocks()->WithHandlers(GET().WithActions(
        [](Args&, platform::ResponseWriter&, platform::Request&) -> ActionResult {
          throw Reply(403).WithHelp("not for you");
        })));
    reg(ziv::api::New("/t/fail")->WithHandlers(GET().WithActions(
        [](Args&, platform::ResponseWriter&, platform::Request&) -> ActionResult {
          vow::Assert(false, "disk on fire");
          // Not reached, because Assert raises on false.
          return ActionResult{};
        })));
    // A returned error becomes code 500 with the error's text as "mesg". The percent sign in it
    // must come through unformatted.
    reg(ziv::api::New("/t/err")->WithHandlers(GET().WithActions(
        [](Args&, platform::ResponseWriter&, platform::Request&) -> ActionResult {
          return vow::Err::New("db down 100%");
        })));
    // There is no action here, only a reply specification, so the specification itself is sent as
    // mock data. The next endpoint has neither and answers 501.
    reg(ziv::api::New("/t/mock")->WithHandlers(
        GET().WithReplySpec(Reply(200).WithData(boost::json::object()).WithHelp("ok"))));
    reg(ziv::api::New("/t/todo")->WithHandlers(GET()));
    reg(ziv::api::New("/t/self")->WithHandlers(GET().WithActions(
        [](Args&, platform::ResponseWriter& w, platform::Request&) -> ActionResult {
          w.Header().Set("Content-Type", "text/plain");
          w.WriteHeader(202);
          w.Write("done");
          // An empty result after the action has written its own response means that no envelope
          // is added.
          return ActionResult{};
        })));
    reg(ziv::api::New("/t/trace")->NeverBlocks()->WithHandlers(GET().WithActions(traceInfo),
                                                POST().WithActions(traceInfo)));
    reg(ziv::api::New("/t/open")->WithCors(ziv::AllowAll())->WithHandlers(GET().WithActions(echo)));
    reg(ziv::ListAPIs("api"));

    platform::ServerSettings settings;
    settings.address = "127.0.0.1";
    // The endpoints that never block run on the socket threads: the tests below see
    // the same answers from them.
    server_ = new platform::Server(settings, router_->AsHandler(), router_->AsDispatchFilter());
    server_->Start();
    port_ = server_->Port();
  }

  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // Sends a call to the shared server; a test can use it only after the suite's set-up has filled
  // port_.
  static Answer Do(Call c) { return ziv::dispatchtest::Do(port_, c); }
  static Answer Get(const std::string& target,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    return Do(Call{"GET", target, std::move(headers), ""});
  }

  static platform::Router* router_;
  static platform::Server* server_;
  static int port_;
};

platform::Router* Dispatch::router_ = nullptr;
platform::Server* Dispatch::server_ = nullptr;
int Dispatch::port_ = 0;

// Checks the transport layer and returns the parsed body. Replies in the envelope travel with HTTP
// status 200 even when they report an error; the outcome is in the JSON member "code". Answers
// outside the envelope, such as a 404 or 405 in plain text, must not go through here.
boost::json::value envelope(const Answer& a) {
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.header.Get("Content-Type"), "application/json");
  return a.Json();
}

// Each row sends one request and names the arguments the action should see. The rows pin the
// precedence when a name comes from two places: in "query beats form" the query has a=2 and the
// form a=1 and b=3, so "a" is 2 while "b" is still taken from the form.
TEST_F(Dispatch, ArgumentSourcesAndPrecedence) {
  struct Row {
    const char* name;
    Call call;
    const char* data;  // JSON of the answer's data
  } rows[] = {
      {"query", {"GET", "/t/echo?page=4&x=1&x=2", {}, ""}, R"({"page":[4],"x":["1","2"]})"},
      {"query beats header", {"GET", "/t/echo?page=4", {{"X-Page", "3"}}, ""}, R"({"page":[4]})"},
      {"header alone", {"GET", "/t/echo", {{"X-Page", "3"}, {"X-Request-Id", "r1"}}, ""},
       R"({"page":[3],"request-id":["r1"]})"},
      {"query beats form",
       {"POST", "/t/echo?a=2", {{"Content-Type", "application/x-www-form-urlencoded"}}, "a=1&b=3"},
       R"({"a":["2"],"b":["3"]})"},
      {"JSON body kept byte for byte",
       {"POST", "/t/echo", {{"Content-Type", "application/json; charset=utf-8"}},
        R"({"Page": 2, "tags": ["a", "b"], "o": {"k":  1}})"},
       R"({"o":["{\"k\":  1}"],"page":["2"],"tags":["a","b"]})"},
      {"GET body not read", {"GET", "/t/echo", {{"Content-Type", "application/json"}}, R"({"a":"1"})"},
       R"({})"},
      {"DELETE form not read",
       {"DELETE", "/t/echo", {{"Content-Type", "application/x-www-form-urlencoded"}}, "a=1"}, R"({})"},
      {"empty JSON body", {"POST", "/t/echo", {{"Content-Type", "application/json"}}, ""}, R"({})"},
      {"path value", {"GET", "/t/item/abc", {}, ""}, R"({"id":["abc"]})"},
      {"rest of path", {"GET", "/t/files/a/b.txt", {}, ""}, R"({"path":["a/b.txt"]})"},
      {"empty rest of path", {"GET", "/t/files/", {}, ""}, R"({"path":[""]})"},
      {"subtree form, bare", {"GET", "/t/sub", {}, ""}, R"({})"},
      {"subtree form, below", {"GET", "/t/sub/x/y?q=1", {}, ""}, R"({"q":["1"]})"},
      {"any method", {"PATCH", "/t/any", {{"Content-Type", "application/json"}}, R"({"m":"p"})"},
       R"({"m":["p"]})"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    Answer a = Do(row.call);
    boost::json::value got = envelope(a);
    // Compared as JSON values, so neither member order nor white space counts. The exact layout
    // has its own test below.
    boost::json::object want{{"code", 200}, {"data", boost::json::parse(row.data)}};
    EXPECT_EQ(got, boost::json::value(want)) << a.body;
    // No row sends Accept-Language, which makes English the answer's language.
    EXPECT_EQ(a.header.Get("Content-Language"), "en");
  }
}

// Asks the router directly instead of going over HTTP, because a client cannot tell from the
// answer which thread ran the action.
TEST_F(Dispatch, EndpointsThatNeverBlockAreRoutedInline) {
  for (auto [path, inlined] : {std::pair{"/t/sub", true}, {"/t/sub/x/y", true}, {"/t/trace", true},
                               {"/t/echo", false}, {"/t/item/7", false}}) {
    SCOPED_TRACE(path);
    platform::Request r;
    r.method = "GET";
    // Both fields are filled by hand, as no server has parsed this request. They are equal because
    // the path has no query.
    r.target = r.path = path;
    EXPECT_EQ(router_->RunsInline(r), inlined);
  }
}

// Pins the exact bytes: four blanks for each level, one array item per line and a newline at the
// end.
TEST_F(Dispatch, EnvelopeIsIndentedWithFourBlanks) {
  Answer a = Get("/t/item/7");
  EXPECT_EQ(a.body, "{\n    \"code\": 200,\n    \"data\": {\n        \"id\": [\n            \"7\"\n"
                    "        ]\n    }\n}\n");
}

TEST_F(Dispatch, RawJsonBodyIsLeftToTheAction) {
  // An array body would be refused by /t/echo, as the next test shows; a raw endpoint accepts it
  // because nothing tries to turn it into named arguments.
  Answer a = Do({"POST", "/t/raw", {{"Content-Type", "application/json"}}, "[1, 2]"});
  EXPECT_EQ(envelope(a), boost::json::parse(R"({"code":200,"data":"[1, 2]"})"));
}

// Covers bodies that cannot be turned into arguments. The action is not run; the reply has code
// 500, and its data names the step that failed, the method and the full target including the
// query.
TEST_F(Dispatch, UnreadableBodyAnswers500WithItsOrigin) {
  struct Row {
    const char* name;
    Call call;
  } rows[] = {
      {"array body", {"POST", "/t/echo?z=1", {{"Content-Type", "application/json"}}, "[1,2]"}},
      {"broken JSON", {"POST", "/t/echo?z=1", {{"Content-Type", "application/json"}}, "{\"a\":"}},
      {"bad form escape",
       {"POST", "/t/echo?z=1", {{"Content-Type", "application/x-www-form-urlencoded"}}, "a=%zz"}},
      {"multipart without boundary",
       {"POST", "/t/echo?z=1", {{"Content-Type", "multipart/form-data"}}, "x"}},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    Answer a = Do(row.call);
    boost::json::value got = envelope(a);
    // The indented text itself is searched, because comparing parsed JSON would not show the order
    // of the keys.
    EXPECT_EQ(got.at("code"), 500);
    // The payload is a map: its keys go out sorted, as written on the wire.
    EXPECT_NE(a.body.find("    \"data\": {\n"
                          "        \"func\": \"parseArgs\",\n"
                          "        \"method\": \"POST\",\n"
                          "        \"uri\": \"/t/echo?z=1\"\n"
                          "    },\n"),
              std::string::npos)
        << a.body;
    // The wording is left open here; it only has to be present.
    EXPECT_FALSE(got.at("mesg").as_string().empty());
  }
}

// Two kinds of bad argument are told apart. If the value converts but fails its check, "mesg" is
// the checker's help and "data" the reason: limit=0 is below the minimum 1. If it does not
// convert, as with "abc", "mesg" holds the parser's complaint and "data" is empty. A null mesg in
// a row selects the second kind.
TEST_F(Dispatch, BadArgumentsAnswer400) {
  struct Row {
    const char* target;
    const char* mesg;
    const char* data;
  } rows[] = {
      {"/t/limit?limit=0", "1~100之间的整数", "value (0) less than min (1) (arg: limit)"},
      {"/t/limit?limit=101", "1~100之间的整数", "value (101) greater than max (100) (arg: limit)"},
      {"/t/limit?limit=abc", nullptr, ""},
      {"/t/limit?limit=1%25", nullptr, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    boost::json::value got = envelope(Get(row.target));
    EXPECT_EQ(got.at("code"), 400);
    EXPECT_EQ(got.at("data"), row.data);
    std::string mesg(got.at("mesg").as_string());
    if (row.mesg) {
      EXPECT_EQ(mesg, row.mesg);
    } else {
      // The parser's complaint names the argument and quotes the input unchanged.
      EXPECT_NE(mesg.find("argument 'limit' is not valid ("), std::string::npos) << mesg;
      // The input 1%25 decodes to "1%". Its percent sign must reach the message as plain text and
      // not be read as a format directive.
      EXPECT_EQ(mesg.find("%!"), std::string::npos) << mesg;
    }
  }
  // A missing argument is no error here: the default 20 takes its place, as a number.
  EXPECT_EQ(envelope(Get("/t/limit")), boost::json::parse(R"({"code":200,"data":{"limit":[20]}})"));
}

// Compares complete envelopes, so a member that should be absent, such as "data" on an error,
// would also make a row fail. The mock row uses the delimiter j because its text contains a
// closing parenthesis followed by a quote, which would end a plain raw string.
TEST_F(Dispatch, RepliesFromActionsAndFailures) {
  struct Row {
    const char* target;
    const char* json;
  } rows[] = {
      {"/t/raise", R"({"code":403,"mesg":"not for you"})"},
      {"/t/err", R"({"code":500,"mesg":"db down 100%"})"},
      {"/t/todo", R"({"code":501,"mesg":"Not Implemented"})"},
      {"/t/mock", R"j({"code":200,"data":{},"mesg":"ok (Mock data. Backend not implemented)"})j"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    EXPECT_EQ(envelope(Get(row.target)), boost::json::parse(row.json));
  }
}

TEST_F(Dispatch, RaisedFailureBecomesTheTechnicalIssueReply) {
  ::testing::internal::CaptureStderr();
  // The server runs in this process, so its stderr output falls into the capture. The capture must
  // span the whole request.
  Answer a = Get("/t/fail");
  std::string err = ::testing::internal::GetCapturedStderr();
  boost::json::value got = envelope(a);
  EXPECT_EQ(got.at("code"), 500);
  EXPECT_EQ(got.at("mesg"), kTechnical);
  // The client gets the cause only in encoded form, next to the generic message, while stderr has
  // it in plain text.
  EXPECT_EQ(got.at("data"), "ZGlzayBvbiBmaXJl");  // base64 of "disk on fire"
  EXPECT_NE(err.find("disk on fire"), std::string::npos) << err;
}

TEST_F(Dispatch, ActionWritingByItself) {
  Answer a = Get("/t/self");
  // The action's own status, body and content type arrive as written, with no envelope around
  // them. This is why the answer is not passed to envelope().
  EXPECT_EQ(a.status, 202);
  EXPECT_EQ(a.body, "done");
  EXPECT_EQ(a.header.Get("Content-Type"), "text/plain");
}

// A path that exists but lacks the method is answered in plain text, outside the envelope and
// without a language header. OPTIONS is the exception: without an Origin header it ends with
// status 200 and an empty body.
TEST_F(Dispatch, MethodWithoutHandler) {
  Answer a = Do({"POST", "/t/item/1", {}, ""});
  EXPECT_EQ(a.status, 405);
  EXPECT_EQ(a.body, "Method Not Allowed\n");
  EXPECT_EQ(a.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(a.header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(a.header.Has("Content-Language"));

  Answer pre = Do({"OPTIONS", "/t/item/1", {}, ""});
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.body, "");
  EXPECT_FALSE(pre.header.Has("Content-Language"));
}

// A query pair with an empty name, as in "?=zh-CN", overrides the Accept-Language header. In the
// rows a null accept means that no header is sent, and a null lang means that some Chinese tag is
// expected, whichever variant is chosen. Input that cannot be understood falls back to English.
TEST_F(Dispatch, ContentLanguage) {
  struct Row {
    const char* target;
    const char* accept;
    const char* lang;
  } rows[] = {
      {"/t/echo", nullptr, "en"},
      {"/t/echo", "en-US,en;q=0.9", "en"},
      {"/t/echo", "zh-CN,zh;q=0.9", nullptr},
      {"/t/echo", ";;;garbage", "en"},
      {"/t/echo?=zh-CN", "en", nullptr},
      // A pair that does not decode is dropped alone; the override stays.
      {"/t/echo?=zh-CN&x=%zz", "en", nullptr},
      {"/t/echo?x=%zz&=zh-CN", "en", nullptr},
      {"/t/echo?=%zz&=zh-CN", "en", nullptr},
      {"/t/echo?a;b&=zh-CN", "en", nullptr},
      {"/t/echo?=&x=%zz", "zh-CN", nullptr},  // an empty override leaves the header
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target + std::string(" ") + (row.accept ? row.accept : "-"));
    std::vector<std::pair<std::string, std::string>> h;
    if (row.accept) h.emplace_back("Accept-Language", row.accept);
    Answer a = Get(row.target, h);
    std::string lang = a.header.Get("Content-Language");
    if (row.lang) {
      EXPECT_EQ(lang, row.lang);
    } else {
      // Only the first two letters are compared, so the script or region part of the tag may vary.
      EXPECT_EQ(lang.substr(0, 2), "zh") << lang;
    }
  }
}

TEST_F(Dispatch, TraceContextPerRequest) {
  // The fields are version, trace id, parent span id and flags. The ids are sent in upper case to
  // show that they are normalised to lower case.
  const std::string kHeader = "00-4BF92F3577B34DA6A3CE929D0E0E4736-00F067AA0BA902B7-01";
  boost::json::value kept = envelope(Get("/t/trace", {{"traceparent", kHeader}})).at("data");
  EXPECT_EQ(kept.at("trace"), "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(kept.at("parent"), "00f067aa0ba902b7");
  EXPECT_EQ(kept.at("flags"), 1);
  EXPECT_EQ(kept.at("route"), "/t/trace");
  EXPECT_EQ(kept.at("args"), true);
  // The outgoing header keeps the trace id and flags but puts this request's own span where the
  // caller's span was, so that the next service sees this one as its parent.
  EXPECT_EQ(kept.at("traceparent").as_string(),
            "00-4bf92f3577b34da6a3ce929d0e0e4736-" + std::string(kept.at("span").as_string()) + "-01");

  // Without an incoming header a new trace starts for each request. Two GETs are sent so that
  // their ids can be compared with each other.
  boost::json::value get1 = envelope(Get("/t/trace")).at("data");
  boost::json::value get2 = envelope(Get("/t/trace")).at("data");
  boost::json::value post = envelope(Do({"POST", "/t/trace", {}, ""})).at("data");
  // The flags of a fresh trace depend on the method: 0 for GET and 1 for POST. The parent is empty
  // because nobody called with a span.
  EXPECT_EQ(get1.at("flags"), 0);
  EXPECT_EQ(post.at("flags"), 1);
  EXPECT_EQ(get1.at("parent"), "");
  EXPECT_NE(get1.at("trace"), get2.at("trace"));
  EXPECT_NE(get1.at("span"), get2.at("span"));
  EXPECT_NE(get1.at("span"), kept.at("span"));
}

// The policy was given "example.org". A subdomain over https and the bare host with port 8080 both
// match it, so neither scheme nor port takes part in the comparison. The allowed origin is sent
// back literally.
TEST_F(Dispatch, GlobalSameOriginPolicy) {
  Answer ok = Get("/t/echo", {{"Origin", "https://app.example.org"}});
  EXPECT_EQ(ok.header.Get("Access-Control-Allow-Origin"), "https://app.example.org");
  EXPECT_EQ(ok.header.Get("Access-Control-Allow-Headers"), "Content-Type, Authorization");
  EXPECT_EQ(envelope(ok).at("code"), 200);

  Answer refused = Get("/t/echo", {{"Origin", "https://evil.org"}});
  EXPECT_FALSE(refused.header.Has("Access-Control-Allow-Origin"));

  // A pre-flight on an endpoint without an OPTIONS handler ends after the procedure.
  Answer pre = Do({"OPTIONS", "/t/echo", {{"Origin", "http://example.org:8080"}}, ""});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(pre.header.Get("Access-Control-Allow-Methods"), "GET, HEAD, OPTIONS, POST, DELETE");
  Answer preRefused = Do({"OPTIONS", "/t/echo", {{"Origin", "http://other.org"}}, ""});
  // A refused pre-flight ends like an OPTIONS request without an Origin: status 200 and no allow
  // header, where an accepted one has 204.
  EXPECT_EQ(preRefused.status, 200);
  EXPECT_FALSE(preRefused.header.Has("Access-Control-Allow-Origin"));
}

// The endpoint's own policy replaces the global one, which would not match anyone.test. The
// caller's origin is echoed instead of a star, so without an Origin header there is nothing to
// send.
TEST_F(Dispatch, AllowAllPolicy) {
  Answer a = Get("/t/open", {{"Origin", "https://anyone.test"}});
  EXPECT_EQ(a.header.Get("Access-Control-Allow-Origin"), "https://anyone.test");
  EXPECT_EQ(a.header.Get("Access-Control-Allow-Headers"), "Content-Type, Authorization, X-CSRF-Token");
  Answer none = Get("/t/open");
  EXPECT_FALSE(none.header.Has("Access-Control-Allow-Origin"));
  Answer pre = Do({"OPTIONS", "/t/open", {{"Origin", "https://anyone.test"}}, ""});
  EXPECT_EQ(pre.status, 204);
}

TEST_F(Dispatch, ListingIsCompressedForGetThatAcceptsGzip) {
  // The plain answer is the reference: the compressed body must unpack to exactly the same bytes.
  Answer plain = Get("/api");
  Answer gz = Get("/api", {{"Accept-Encoding", "gzip, deflate"}});
  EXPECT_EQ(gz.header.Get("Content-Encoding"), "gzip");
  EXPECT_FALSE(gz.header.Has("Vary"));
  EXPECT_EQ(Gunzip(gz.body), plain.body);
  EXPECT_EQ(Get("/api", {{"Accept-Encoding", "gzip;q=0"}}).header.Get("Content-Encoding"), "gzip");

  // HEAD is not compressed even though it accepts gzip.
  Answer head = Do({"HEAD", "/api", {{"Accept-Encoding", "gzip"}}, ""});
  EXPECT_FALSE(head.header.Has("Content-Encoding"));
  EXPECT_FALSE(plain.header.Has("Content-Encoding"));
}

TEST_F(Dispatch, ListingOnlyForTrustedClients) {
  EXPECT_EQ(envelope(Get("/api")).at("code"), 200);
  // Behind a local proxy: the last forwarded address is the client.
  ::testing::internal::CaptureStderr();
  Answer blocked = Get("/api", {{"X-Forwarded-For", "127.0.0.1, 10.1.2.3"}});
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(blocked.status, 404);
  EXPECT_EQ(blocked.body, "Not Found\n");
  // The log line names the address of the connection, not the forwarded one. The search stops at
  // the colon because the client's port differs from run to run.
  EXPECT_NE(err.find("ziv.AllowRemoteFrom: bloked access from 127.0.0.1:"), std::string::npos) << err;

  EXPECT_EQ(envelope(Get("/api", {{"X-Forwarded-For", "10.1.2.3, ::1"}})).at("code"), 200);
  EXPECT_EQ(envelope(Get("/api", {{"X-Forwarded-For", "unknown"}})).at("code"), 200);
}

// Reduces each listed item to "endpoint method", which makes the listing easy to search, count and
// compare. The order is kept, since the tests check it as well.
std::vector<std::string> listed(const boost::json::value& data) {
  std::vector<std::string> out;
  for (const auto& d : data.as_array()) {
    out.push_back(std::string(d.at("endpoint").as_string()) + " " + std::string(d.at("method").as_string()));
  }
  return out;
}

TEST_F(Dispatch, ListingFiltersAndSorts) {
  using V = std::vector<std::string>;
  std::vector<std::string> all = listed(envelope(Get("/api")).at("data"));
  // The order is that of the joined strings, so items with the same endpoint are sorted by method.
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  EXPECT_NE(std::find(all.begin(), all.end(), "/api GET"), all.end());
  EXPECT_EQ(std::find(all.begin(), all.end(), "/t/hidden GET"), all.end());
  // The subtree form answers for two kinds of path but must be listed once, under the path it was
  // registered with.
  EXPECT_EQ(std::count(all.begin(), all.end(), "/t/sub/? GET"), 1);

  // The endpoint filter matches by prefix: "/t/e" finds both /t/echo and /t/err. A tag filter with
  // a category but no tag, "cat:", leaves the result unchanged.
  struct Row {
    const char* query;
    V want;
  } rows[] = {
      {"endpoint=/t/e", {"/t/echo DELETE", "/t/echo GET", "/t/echo POST", "/t/echo PUT", "/t/err GET"}},
      {"endpoint=/t/echo", {"/t/echo DELETE", "/t/echo GET", "/t/echo POST", "/t/echo PUT"}},
      {"endpoint=/t/echo&method=GET", {"/t/echo GET"}},
      {"endpoint=/t/e&tags=cat:", {"/t/echo DELETE", "/t/echo GET", "/t/echo POST", "/t/echo PUT", "/t/err GET"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.query);
    EXPECT_EQ(listed(envelope(Get(std::string("/api?") + row.query)).at("data")), row.want);
  }
}

// A filter that matches nothing gives code 404, whereas a value that breaks a parameter's rule
// gives 400 with the reason in "data". With tagsonly an empty result is a normal answer: code 200
// and an empty array.
TEST_F(Dispatch, ListingRefusals) {
  struct Row {
    const char* query;
    const char* json;
  } rows[] = {
      {"method=get", R"({"code":404,"mesg":"No matching endpoint"})"},
      {"tags=cat:x", R"({"code":404,"mesg":"No matching endpoint"})"},
      {"endpoint=/nothing", R"({"code":404,"mesg":"No matching endpoint"})"},
      {"method=PUT",
       R"j({"code":400,"data":"case-insensitive text 'PUT' is not allowed (arg: method)","mesg":"GET/POST/DELETE (case-insensitive)"})j"},
      {"endpoint=t", R"j({"code":400,"data":"'t' does not start with '/' (arg: endpoint)","mesg":"Must start with `/`"})j"},
      {"tagsonly=1&endpoint=/nothing", R"({"code":200,"data":[]})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.query);
    EXPECT_EQ(envelope(Get(std::string("/api?") + row.query)), boost::json::parse(row.json));
  }
}

TEST_F(Dispatch, ListingDescribesParametersAndExamples) {
  // The braces of the pattern are percent-encoded in the query. In the help text the blank line
  // separates two paragraphs, and the indentation of the second one is dropped.
  boost::json::value item = envelope(Get("/api?endpoint=/t/item/%7Bid%7D")).at("data");
  EXPECT_EQ(item, boost::json::parse(R"([{"endpoint":"/t/item/{id}","method":"GET",
      "help":["One item.","Second paragraph."],
      "params":[{"name":"id","type":"string","help":["the item"],"required":true}]}])"));

  // The default is listed as the text "20" although the action receives a number. Having a default
  // is also what makes the parameter optional.
  boost::json::value limit = envelope(Get("/api?endpoint=/t/limit")).at("data");
  EXPECT_EQ(limit.at(0).at("params"), boost::json::parse(R"([{"default":"20","name":"limit","type":"int",
      "rules":[["1~100之间的整数"]],"required":false}])"));

  // The specification is listed with its plain help "ok"; the remark about mock data is added only
  // when the endpoint is called.
  boost::json::value mock = envelope(Get("/api?endpoint=/t/mock")).at("data");
  EXPECT_EQ(mock.at(0).at("output"), boost::json::parse(R"([{"spec":{"code":200,"data":{},"mesg":"ok"},
      "mime":"application/json","raw":false}])"));

  // The listing endpoint describes itself through the same mechanism, so its own help, sample
  // output and parameters can be checked here.
  boost::json::value self = envelope(Get("/api?endpoint=/api")).at("data").at(0);
  EXPECT_EQ(self.at("help"), boost::json::parse(R"(["List of available APIs"])"));
  EXPECT_EQ(self.at("output").at(0).at("spec").at("mesg"), "List of APIs");
  EXPECT_EQ(self.at("output").at(0).at("spec").at("data").at(0).at("tags"),
            boost::json::parse(R"({"category1":["tag1","tag2"]})"));
  std::vector<std::string> names;
  for (const auto& p : self.at("params").as_array()) names.emplace_back(p.at("name").as_string());
  // Comparing vectors checks the order of the parameters as well as their names.
  EXPECT_EQ(names, (std::vector<std::string>{"endpoint", "method", "tags", "tagsonly"}));
}

}  // namespace
