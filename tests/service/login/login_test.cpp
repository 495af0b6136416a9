// Login end to end: the real service on a loopback port, its outbound calls going to
// an HTTPS stand-in of the user-management service whose certificate a test
// authority issued.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "platform/router.h"
#include "platform/server.h"
#include "service/login/api_login.h"
#include "service/viewer/api_scope.h"
#include "service/viewer/viewer.h"
#include "support/fake_ums.h"
#include "utils/consts.h"
#include "ziv/api/api.h"
#include "ziv/register.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::FakeUMS;
using testsupport::UmsAnswer;

// Letters, digits and hyphens only, so loginForm can put it into a form body without escaping and
// TearDown can search the log for exactly the text that was posted.
constexpr std::string_view kPassword = "Pa55-w0rd-Secret";
constexpr std::string_view kTechnicalIssue =
    "Request failed due to a technical issue. Please retry later or contact support.";

// One answer of the service as a browser would see it.
struct Answer {
  // Stays 0 when no HTTP response arrived at all, which no expected status matches.
  long status = 0;
  std::vector<std::string> cookies;  // Set-Cookie values
  std::string body;
  boost::json::value json;  // the body parsed, null when it is not JSON
};

// libcurl may hand over a body in several pieces, so each is appended. Returning anything but size
// * n would make libcurl abort the transfer with a write error.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// libcurl calls this once for each header line, status line included, with the line ending still
// attached. A line "Set-Cookie: a=b; Path=/\r\n" is stored as "a=b; Path=/"; other lines are
// skipped. Repeated cookies become separate entries, so tests can count them.
size_t collectCookie(char* data, size_t size, size_t n, void* out) {
  std::string_view line(data, size * n);
  constexpr std::string_view kName = "set-cookie:";
  // Only a line longer than the name can carry a value, and the check keeps substr and
  // remove_prefix within the line.
  if (line.size() > kName.size()) {
    std::string head(line.substr(0, kName.size()));
    // Header names are case-insensitive, so a lower-case copy is compared while the value keeps
    // its case. The cast matters because std::tolower is undefined for negative char values.
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (head == kName) {
      line.remove_prefix(kName.size());
      while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
      static_cast<std::vector<std::string>*>(out)->emplace_back(line);
    }
  }
  // Skipped headers are reported as consumed too; a smaller number would end the transfer.
  return size * n;
}

// A plain HTTP call to the service under test, bounded by 30 seconds.
Answer call(const std::string& method, const std::string& url, const std::string& form = "",
            const std::vector<std::string>& headers = {}) {
  // libcurl gets pointers to the body and the cookies in here, so the object must stay in place
  // until the transfer is over.
  Answer a;
  CURL* h = curl_easy_init();
  EXPECT_NE(h, nullptr);
  curl_slist* list = nullptr;
  for (const auto& line : headers) list = curl_slist_append(list, line.c_str());
  if (!form.empty()) {
    list = curl_slist_append(list, "Content-Type: application/x-www-form-urlencoded");
  }
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // This replaces only the method word in the request line. The body comes from CURLOPT_POSTFIELDS
  // below, so a POST with an empty form goes out without one.
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  // libcurl does not copy this text; form has to stay alive until curl_easy_perform returns, which
  // the caller's argument does.
  if (!form.empty()) curl_easy_setopt(h, CURLOPT_POSTFIELDS, form.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &collectCookie);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &a.cookies);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
  // The server under test runs in this same process, so libcurl must not use signals for its
  // timeouts.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  CURLcode rc = curl_easy_perform(h);
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value. A
  // failed transfer marks the test as failed and still reaches the clean-up below.
  EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
  // The list belongs to this function, and libcurl reads it during the transfer, so it is freed
  // only afterwards.
  curl_slist_free_all(list);
  curl_easy_cleanup(h);
  boost::system::error_code ec;
  // The error_code overload reports bad input instead of throwing. An empty body is an error as
  // well and ends up as null, which is why some tests check is_object() before they call at().
  a.json = boost::json::parse(a.body, ec);
  if (ec) a.json = nullptr;
  return a;
}

// /api/login, and /api/scope to try the tokens, on a private router and token cache;
// the service's calls go to the base address that utils::SetUMS set.
class LoginTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite. Both APIs get the same token cache, so a token that /api/login
  // keeps is known to /api/scope. utils::UMS is passed as a function, not as its result, so the
  // address that each test sets later still takes effect. The routes are registered before the
  // server starts.
  static void SetUpTestSuite() {
    testsupport::TrustTestAuthority();
    tokens_ = new vantreld::tokenCache;
    router_ = new platform::Router;
    ziv::Register(vantreld::loginAPI(*tokens_, utils::UMS), {router_});
    ziv::Register(vantreld::scopeAPI(*tokens_), {router_});
    platform::ServerSettings settings;
    settings.address = "127.0.0.1";
    server_ = new platform::Server(settings, router_->AsHandler());
    server_->Start();
  }
  static void TearDownTestSuite() {
    // The server goes first because it was given the router's handler, then the router, and last
    // the cache that the registered APIs were built on.
    delete server_;
    server_ = nullptr;
    delete router_;
    router_ = nullptr;
    delete tokens_;
    tokens_ = nullptr;
  }

  void SetUp() override {
    // The setting outlives a test and some tests change it, so it is set again each time.
    // GoogleTest makes a new fixture object for each test, hence ums_ is new here and its list of
    // calls holds this test's calls only.
    utils::SetUMS(ums_.BaseURL());
    testing::internal::CaptureStderr();
  }

  // No test may leave a posted value on standard error; names are fine.
  void TearDown() override {
    // Ends the capture that SetUp or stderrSoFar began. Since log_ also holds what stderrSoFar
    // took out earlier, the search covers the output of the whole test.
    log_ += testing::internal::GetCapturedStderr();
    EXPECT_EQ(log_.find(kPassword), std::string::npos) << log_;
  }

  // Standard error so far (capturing goes on).
  std::string stderrSoFar() {
    // Reading the capture ends it, and GoogleTest allows one at a time, so the text is saved in
    // log_ and a new capture begins. TearDown relies on one being active.
    log_ += testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    return log_;
  }

  static std::string url(std::string_view path) {
    return "http://127.0.0.1:" + std::to_string(server_->Port()) + std::string(path);
  }

  // The extra text is appended as it stands, so it must bring its own leading "&" and be
  // form-encoded already.
  static std::string loginForm(std::string_view extra = "") {
    return "username=alice&password=" + std::string(kPassword) + std::string(extra);
  }

  // Shared by all tests of the suite and not emptied between them. Tests therefore use token names
  // of their own and compare Size() with its value before the call, not with zero.
  static inline vantreld::tokenCache* tokens_ = nullptr;
  static inline platform::Router* router_ = nullptr;
  static inline platform::Server* server_ = nullptr;
  FakeUMS ums_;
  std::string log_;
};

// Sets no answer, so the form comes from what FakeUMS gives by default. The comparison with the
// parsed JSON is exact: a member added to or missing from the reply fails it.
TEST_F(LoginTest, TheLoginFormIsPassedOnWithOnlyItsKeys) {
  Answer a = call("GET", url("/api/login"));
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.json, boost::json::parse(R"({"code":200,"data":{"auths":[{"id":1,"type":"password","args":[)"
                                       R"({"id":"username","icon":"user","type":"text","label":"User","hint":"your name"},)"
                                       R"({"id":"password","type":"password","label":"Password","hint":""}]}],"mfa":2}})"))
      << a.body;
  // Members keep the order the GUI knows.
  size_t at = 0;
  // Boost.JSON compares objects without regard to member order, so the order is checked on the raw
  // text. Each search starts where the previous member was found, so a member that comes too early
  // is not found. The space after the colon is part of the expected text.
  for (const char* member : {R"("id": "username")", R"("icon": "user")", R"("type": "text")",
                             R"("label": "User")", R"("hint": "your name")", R"("mfa": 2)"}) {
    SCOPED_TRACE(member);
    size_t found = a.body.find(member, at);
    ASSERT_NE(found, std::string::npos) << a.body;
    at = found;
  }

  auto calls = ums_.Calls();
  // Stops the test here on a wrong count, since the lines below index calls[0].
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "GET");
  EXPECT_EQ(calls[0].path, "/api/um/login/spec");
  EXPECT_EQ(calls[0].query, "realm=vantrel");
  EXPECT_EQ(calls[0].Header("Content-Type"), "application/x-www-form-urlencoded");
}

TEST_F(LoginTest, ALoginKeepsTheTokenWhichThenWorksAtOnce) {
  ums_.Set("/api/um/login", UmsAnswer::Ok(R"({"code":200,"data":{"id":4242,"token":"tok-works","name":"Alice"}})"));
  Answer a = call("POST", url("/api/login"), loginForm());
  ASSERT_EQ(a.status, 200);
  // The id and name from the user-management answer are left out; the client gets the token alone.
  EXPECT_EQ(a.json, boost::json::parse(R"({"code":200,"data":{"token":"tok-works"}})")) << a.body;
  ASSERT_EQ(a.cookies.size(), 1u);
  EXPECT_EQ(a.cookies[0], "vantrel_viewer=tok-works; Path=/; HttpOnly");

  auto calls = ums_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].path, "/api/um/login");
  EXPECT_EQ(calls[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  // The whole form is compared, so a field too many fails as well. The client sent only username
  // and password; realm and ttl are added by the service.
  EXPECT_EQ(calls[0].Form(), (testsupport::FormValues{{"password", {std::string(kPassword)}},
                                                      {"realm", {"vantrel"}},
                                                      {"ttl", {"86400"}},
                                                      {"username", {"alice"}}}));

  Answer scope = call("GET", url("/api/scope?t=tok-works"));
  ASSERT_EQ(scope.status, 200);
  ASSERT_TRUE(scope.json.is_object()) << scope.body;
  EXPECT_EQ(scope.json.at("code"), 200) << scope.body;
  // The client was never told this id, so finding it here shows that login stored it together with
  // the token.
  EXPECT_EQ(scope.json.at("data").at("id"), 4242) << scope.body;
}

// The answer is read as call records are: keys match exactly or without regard to
// letter case.
TEST_F(LoginTest, AnswerKeysMatchWithoutRegardToLetterCase) {
  // Each key is spelled in another way here, and the reply below must use the service's own
  // lower-case names. The null under "ARGS" has to stay null, not become an empty list.
  ums_.Set("/api/um/login/spec",
           UmsAnswer::Ok(R"({"code":200,"data":{"Auths":[{"ID":3,"Type":"sso","ARGS":null}],"MFA":1}})"));
  Answer form = call("GET", url("/api/login"));
  ASSERT_EQ(form.status, 200);
  EXPECT_EQ(form.json,
            boost::json::parse(R"({"code":200,"data":{"auths":[{"id":3,"type":"sso","args":null}],"mfa":1}})"))
      << form.body;

  ums_.Set("/api/um/login", UmsAnswer::Ok(R"({"code":200,"data":{"ID":77,"Token":"tok-case"}})"));
  Answer a = call("POST", url("/api/login"), loginForm());
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.json, boost::json::parse(R"({"code":200,"data":{"token":"tok-case"}})")) << a.body;
  Answer scope = call("GET", url("/api/scope?t=tok-case"));
  ASSERT_TRUE(scope.json.is_object()) << scope.body;
  EXPECT_EQ(scope.json.at("data").at("id"), 77) << scope.body;
}

TEST_F(LoginTest, RealmAndTtlPostedByTheClientAreReplaced) {
  ums_.Set("/api/um/login", UmsAnswer::Ok(R"({"code":200,"data":{"id":1,"token":"tok-realm"}})"));
  // Posts one foreign realm and two ttl values. The checks below want exactly one value for each,
  // so appending the service's own value to the client's would fail.
  Answer a = call("POST", url("/api/login"), loginForm("&realm=other&ttl=1&ttl=2"));
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.json.at("code"), 200) << a.body;
  auto calls = ums_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  auto form = calls[0].Form();
  EXPECT_EQ(form["realm"], std::vector<std::string>{"vantrel"});
  EXPECT_EQ(form["ttl"], std::vector<std::string>{"86400"});
  EXPECT_EQ(form["username"], std::vector<std::string>{"alice"});
}

TEST_F(LoginTest, ARefusalPassesTheEnvelopeOnAndKeepsNothing) {
  // The refusal carries an id and a token on purpose: the code alone must keep the token out of
  // the cache and the cookie, although the body is passed on whole.
  const std::string refusal = R"({"code":401,"data":{"id":9,"token":"tok-refused"},"mesg":"wrong password"})";
  ums_.Set("/api/um/login", UmsAnswer::Ok(refusal));
  size_t before = tokens_->Size();
  Answer a = call("POST", url("/api/login"), loginForm());
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.json, boost::json::parse(refusal)) << a.body;
  EXPECT_TRUE(a.cookies.empty());
  EXPECT_EQ(tokens_->Size(), before);
  // The envelope's code, not the HTTP status, tells that the token is unknown.
  EXPECT_EQ(call("GET", url("/api/scope?t=tok-refused")).json.at("code"), 401);
  // The refusal is diagnosed with the field names only.
  std::string log = stderrSoFar();
  // The newlines at both ends pin whole lines. In the args line each "=" is followed directly by
  // "&" or the line end, which shows that the values were left out.
  for (const char* line : {"\nargs=password=&realm=&ttl=&username=\n", "\ncode=401\n",
                           "\nmesg=wrong password\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
  }
}

TEST_F(LoginTest, AFailedCallAnswersTheFailureReplyAndKeepsNothing) {
  // A second server whose certificate comes from an authority that was not made known to the
  // process.
  FakeUMS stranger(FakeUMS::Issuer::kUnknownAuthority);
  struct Row {
    std::string name;
    std::string base;  // empty: ums_
    UmsAnswer answer;
  };
  // The 503 row has a body that would be a good login, so the status alone must make it fail. The
  // next three answer with HTTP 200 and fail by their content: no JSON, an id that is text, no
  // token. In the last row the answer is unused, as the call goes to the other server.
  const Row rows[] = {
      {"status 503", "", UmsAnswer::Status(503, R"({"code":200,"data":{"id":1,"token":"tok-503"}})")},
      {"garbage", "", UmsAnswer::Ok("<html>tok-garbage</html>")},
      {"data of the wrong shape", "", UmsAnswer::Ok(R"({"code":200,"data":{"id":"one","token":"tok-shape"}})")},
      {"no token", "", UmsAnswer::Ok(R"({"code":200,"data":{"id":5}})")},
      {"unknown certificate", stranger.BaseURL(), UmsAnswer::Ok("")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ums_.Set("/api/um/login", row.answer);
    utils::SetUMS(row.base.empty() ? ums_.BaseURL() : row.base);
    size_t before = tokens_->Size();
    Answer a = call("POST", url("/api/login"), loginForm());
    // Even a failed outbound call is answered with HTTP 200; the 500 stands in the envelope.
    ASSERT_EQ(a.status, 200);
    ASSERT_TRUE(a.json.is_object()) << a.body;
    EXPECT_EQ(a.json.at("code"), 500) << a.body;
    EXPECT_EQ(a.json.at("mesg").as_string(), kTechnicalIssue.data()) << a.body;
    EXPECT_TRUE(a.cookies.empty());
    EXPECT_EQ(tokens_->Size(), before);
  }
  // The connection must fail at the certificate, before any request and thus the password is sent.
  EXPECT_TRUE(stranger.Calls().empty());
}

TEST_F(LoginTest, AStalledServiceEndsAtTheDeadlineWithTheFailureReply) {
  ums_.Set("/api/um/login", UmsAnswer::Stall(std::chrono::seconds(60),
                                             R"({"code":200,"data":{"id":1,"token":"tok-late"}})"));
  size_t before = tokens_->Size();
  // A steady clock, so a change of the system time cannot bend the measurement.
  auto start = Clock::now();
  Answer a = call("POST", url("/api/login"), loginForm());
  auto took = Clock::now() - start;
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.json.at("code"), 500) << a.body;
  EXPECT_EQ(a.json.at("mesg").as_string(), kTechnicalIssue.data()) << a.body;
  EXPECT_TRUE(a.cookies.empty());
  EXPECT_EQ(tokens_->Size(), before);
  // Ends at the deadline (failure reports take a moment on a busy machine), long
  // before the stall would.
  EXPECT_GE(took, std::chrono::milliseconds(8900));
  EXPECT_LT(took, std::chrono::seconds(25));
}

TEST_F(LoginTest, TheIncomingTraceIsContinued) {
  const std::string traceId = "4bf92f3577b34da6a3ce929d0e0e4736";
  const std::string callerSpan = "00f067aa0ba902b7";
  // A traceparent is version, trace id, parent span id and flags, joined by hyphens. The header
  // name is capitalised here and lower-case in the next request, and both must be understood. The
  // flags differ too, 01 and 00, to show that they are carried over.
  call("GET", url("/api/login"), "", {"Traceparent: 00-" + traceId + "-" + callerSpan + "-01"});
  ums_.Set("/api/um/login", UmsAnswer::Ok(R"({"code":200,"data":{"id":1,"token":"tok-trace"}})"));
  call("POST", url("/api/login"), loginForm(), {"traceparent: 00-" + traceId + "-" + callerSpan + "-00"});
  call("GET", url("/api/login"));

  auto calls = ums_.Calls();
  // One outbound call for each of the three requests, in the same order, so calls[i] belongs to
  // wants[i].
  ASSERT_EQ(calls.size(), 3u);
  std::smatch m;
  const std::regex form("^00-([0-9a-f]{32})-([0-9a-f]{16})-([0-9a-f]{2})$");
  struct Want {
    std::string traceId;  // empty: any, but not the incoming one
    std::string flags;
  };
  const Want wants[] = {{traceId, "01"}, {traceId, "00"}, {"", "00"}};
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    std::string sent = calls[i].Header("Traceparent");
    // The match results point into sent, so it has to be a named string that lives as long as m is
    // read.
    ASSERT_TRUE(std::regex_match(sent, m, form)) << sent;
    if (wants[i].traceId.empty()) {
      EXPECT_NE(m[1].str(), traceId);
    } else {
      EXPECT_EQ(m[1].str(), wants[i].traceId);
    }
    // The service's own span, not the caller's.
    EXPECT_NE(m[2].str(), callerSpan);
    EXPECT_EQ(m[3].str(), wants[i].flags);
  }
}

TEST_F(LoginTest, TheBaseAddressMayEndInASlashOrBeWrittenInCapitals) {
  const std::string base = ums_.BaseURL();  // "https://127.0.0.1:<port>"
  const std::string rows[] = {base + "/", "HTTPS" + base.substr(5)};
  for (const auto& setting : rows) {
    SCOPED_TRACE(setting);
    utils::SetUMS(setting);
    Answer a = call("GET", url("/api/login"));
    EXPECT_EQ(a.json.at("code"), 200) << a.body;
  }
  // The setting is given back as written; capitals are not normalised in what UMS() returns.
  EXPECT_EQ(utils::UMS(), rows[1]);
  auto calls = ums_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  // With the slash-ended base, plain joining would give "//api/um/login/spec", which this exact
  // comparison rejects.
  for (const auto& c : calls) EXPECT_EQ(c.path, "/api/um/login/spec");
}

TEST_F(LoginTest, ATokenThatACookieCannotHoldIsSanitisedInTheCookie) {
  ums_.Set("/api/um/login",
           UmsAnswer::Ok(R"({"code":200,"data":{"id":3,"token":"tok;\r\nSet-Cookie: x=1, y"}})"));
  Answer a = call("POST", url("/api/login"), loginForm());
  EXPECT_EQ(a.json.at("code"), 200) << a.body;
  ASSERT_EQ(a.cookies.size(), 1u);
  // The JSON escapes in the token become a real carriage return and line feed. These and the
  // semicolon are dropped, which joins "tok" and "Set-Cookie: x=1, y"; the value is quoted because
  // it holds spaces and a comma. That a.cookies has one entry shows that the token did not start a
  // header of its own.
  EXPECT_EQ(a.cookies[0], "vantrel_viewer=\"tokSet-Cookie: x=1, y\"; Path=/; HttpOnly");
}

}  // namespace
