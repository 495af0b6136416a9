// The viewer's query API over HTTP: the real server on a loopback port, a private
// MariaDB filled through the batch writer, the real token cache and scopes.
#include <ifaddrs.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <set>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "platform/router.h"
#include "platform/server.h"
#include "rowmill/rowmill.h"
#include "service/intake/api_submit.h"
#include "service/login/api_auth.h"
#include "service/startup/conf.h"
#include "service/viewer/api_cols.h"
#include "service/viewer/api_f_key.h"
#include "service/viewer/api_f_svc.h"
#include "service/viewer/api_f_uri.h"
#include "service/viewer/api_f_val.h"
#include "service/viewer/api_filter.h"
#include "service/viewer/api_log.h"
#include "service/viewer/api_logs.h"
#include "service/viewer/api_scope.h"
#include "service/viewer/api_spans.h"
#include "service/viewer/actions.h"
#include "service/viewer/viewer.h"
#include "service/viewer_client.h"
#include "support/mariadb.h"
#include "vantrel/init_db.h"
#include "vantrel/record.h"
#include "ziv/api/api.h"
#include "ziv/register.h"

namespace vantreld {
namespace {

using viewertest::Answer;
using viewertest::Call;
using viewertest::Form;

// Runs the viewer's endpoints behind a real HTTP server and checks their JSON answers.
// ViewerService owns the database, token cache, router and server; the ViewerAPI fixture starts
// the server for each suite and empties the tables before each test. A typical test stores records
// through /api/submit, gets a token from /api/auth, sets filters or columns on that token's scope
// and then reads a list, a detail or suggestions. Database, router and cache live as long as the
// process, so tests use fresh tokens. Record times are offsets from kT0.
constexpr int64_t kT0 = 1743501600LL * 1000000000LL;  // 2025-04-01 10:00:00 UTC
// Record times are in nanoseconds, so offsets in the tests are written as multiples of this.
constexpr int64_t kSecond = 1000000000LL;

// The viewer endpoints and /api/submit built on a private database and token cache
// and routed by a private router (once per test process), and the real server on a
// loopback port while a suite of this file runs. Only loopback callers are trusted, as
// the service trusts them whatever its configuration says.
class ViewerService {
 public:
  // The instance is created on the first call and lives until the process ends. It does no work by
  // itself: the database and routes appear with the first Start().
  static ViewerService& Get() {
    static ViewerService service;
    return service;
  }
  void Start() {
    // The database and the routes are built only once. Later suites find pool_ set and merely get
    // a new server over the same router.
    if (!pool_) build();
    server_ = std::make_unique<platform::Server>(
        platform::ServerSettings{.address = "127.0.0.1", .port = 0, .workers = 16}, router_.AsHandler());
    server_->Start();
    // With port 0 the system picks the port, so the address can be put together only after Start()
    // has bound it.
    base_ = "http://127.0.0.1:" + std::to_string(server_->Port());
  }
  // Only the server goes away. Stored tokens and the database remain for the next suite.
  void Stop() { server_.reset(); }
  // The server must be gone before the router, the cache and the pool, since requests still being
  // answered use all three.
  ~ViewerService() { server_.reset(); }

  // Valid only after the first Start(), because until then pool_ is null.
  rowmill::DB& Pool() { return *pool_; }
  // Moves the token cache's clock on, or back to real time with zero.
  void SetClockOffset(std::chrono::seconds offset) { clockOffset_ = offset.count(); }

  // Rewritten by each Start(), as the port may differ from suite to suite. It is empty before the
  // first one.
  static std::string base_;
  platform::Router router_;

 private:
  // Sets the time zone first, then opens the database and creates what the endpoints need, and
  // last registers the endpoints on the router. Handlers reach the pool and the cache through this
  // object, which works because it is never destroyed before the server.
  void build() {
    setenv("TZ", "Asia/Shanghai", 1);  // a UTC+8 zone for the local-time texts
    // Makes the C library take up the changed TZ. Expected texts rely on it: 10:00 UTC has to read
    // 18:00. The setting holds for the whole process.
    tzset();
    pool_ = testsupport::SharedMariaDB().FreshDSN().MustConnect("mysql");
    vantrel::InitDB(*pool_);
    config loopback;
    // Covers IPv4 and IPv6 loopback. The lambda below takes the config by value, so it stays
    // usable after build() returns.
    loopback.cidrs = {parseCIDR("127.0.0.0/8"), parseCIDR("::1/128")};
    // The pool is passed as a function that is called when a connection source is needed, not as a
    // fixed reference taken here.
    const viewerDeps deps{.pool = [this]() -> rowmill::DB& { return *pool_; }, .tokens = tokens_};
    // Only authAPI gets the trust check; the viewer endpoints rely on the token alone. Both sides
    // are given tokens_, so a token issued by the first opens the others. SubmitAPI receives just
    // the pool, which is why store() can post without a token.
    for (const auto& api :
         {authAPI(tokens_, [loopback](const platform::Request& r) { return loopback.IsTrusted(r); }),
          scopeAPI(tokens_), filterAPI(tokens_), logsAPI(deps), logAPI(deps), colsAPI(deps), fKeyAPI(deps),
          fSvcAPI(deps), fUriAPI(deps), fValAPI(deps), spansAPI(deps), SubmitAPI(deps.pool)}) {
      ziv::Register(api, {&router_});
    }
  }

  // Also serves as the mark that build() has run.
  std::shared_ptr<rowmill::DB> pool_;
  // Atomic because a test thread changes it while server workers read it through the cache's
  // clock.
  std::atomic<int64_t> clockOffset_{0};  // seconds added to the real time
  // The clock adds the offset at each reading, so moving the offset by 59 minutes ages the entries
  // already stored by 59 minutes at once.
  tokenCache tokens_{tokenCache::kCapacity, tokenCache::kLifetime, [this] {
                       return tokenCache::Clock::now() + std::chrono::seconds(clockOffset_.load());
                     }};
  // Declared last, so it is also the first member to be destroyed, ahead of everything its
  // handlers use.
  std::unique_ptr<platform::Server> server_;
};
// The one definition of the static member, shared by the request helpers below.
std::string ViewerService::base_;

// Base of the suites in this file. GoogleTest runs the two static functions once for each derived
// suite, so a suite has one server for all its tests, while SetUp runs before each single test.
class ViewerAPI : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ViewerService::Get().Start(); }
  static void TearDownTestSuite() { ViewerService::Get().Stop(); }
  // Every test starts from empty tables, also when one process runs several tests.
  void SetUp() override {
    // Only tables are cleared. The token cache carries over, so a test that needs an untouched
    // scope has to take a new token. A table added to the schema and filled by /api/submit belongs
    // in this list too, or its rows leak into the next test.
    for (const char* table : {"api_call_index", "api_call_prop", "api_call_record", "api_path_summary",
                              "column_summary"}) {
      ViewerService::Get().Pool().ExecContext(nullptr, std::string("DELETE FROM ") + table);
    }
  }
};
// The derived classes are empty and serve to group tests into suites, each with its own start and
// stop of the server.
class ViewerAuth : public ViewerAPI {};
class ViewerFilter : public ViewerAPI {};
class ViewerLogs : public ViewerAPI {};
class ViewerLog : public ViewerAPI {};
class ViewerCols : public ViewerAPI {};
class ViewerSuggest : public ViewerAPI {};
class ViewerConcurrency : public ViewerAPI {};

// Pads with zeros on the left up to width: hex(104, 16) gives "0000000000000068". The buffer holds
// 39 digits and the terminator, enough for the widths 32 and 16 used below.
std::string hex(uint64_t v, int width) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%0*llx", width, static_cast<unsigned long long>(v));
  return buf;
}
// The number is written in hexadecimal, so trace 104 ends in 68, not in 104. Expected values
// should therefore be built with these helpers and not typed by hand.
std::string traceID(int t) { return hex(static_cast<uint64_t>(t), 32); }
std::string spanID(int s) { return hex(static_cast<uint64_t>(s), 16); }
// Has the four dash-separated parts of a traceparent: version, trace, span and flags. recID(7, 5)
// and recID(7, 1) differ only in the span, so they belong to one trace.
std::string recID(int t, int s) { return "00-" + traceID(t) + "-" + spanID(s) + "-01"; }

// Builds a complete record with fixed defaults; a test then overwrites just the fields it is
// about. PrevSpan, Args, Reply, Indexes and Props are left unset, which makes the record a root
// span without details.
vantrel::Record rec(std::string id, std::string svc, std::string path, int64_t start) {
  vantrel::Record r;
  r.Traceparent = std::move(id);
  r.ServiceName = std::move(svc);
  r.APIPath = std::move(path);
  // Copied from the field because path has been moved from by now and no longer holds a reliable
  // value.
  r.HttpRoute = r.APIPath;
  r.HttpMethod = "GET";
  r.Environ = "stable";
  r.ServiceAddr = "10.0.0.1";
  r.CliAddr = "10.0.0.2:5000";
  r.UserAgent = "curl/8";
  r.StartNano = start;
  // Comes out as "1.23ms" in the detail view.
  r.SpentNano = 1234567;
  // One second after the start, so the logged time can be told from the start time in the answers.
  r.LoggedNano = start + kSecond;
  return r;
}

// An empty map gives an empty object, so indexes and props are present in each submitted record.
boost::json::object kvJSON(const vantrel::KV& kv) {
  boost::json::object o;
  for (const auto& [k, v] : kv) o[k] = v;
  return o;
}

// Submits the records as one batch through /api/submit.
void store(const std::vector<vantrel::Record>& records) {
  boost::json::array batch;
  for (const auto& r : records) {
    // The member names are the wire names of /api/submit and differ from the field names, for
    // example svcname for ServiceName.
    batch.push_back(boost::json::object{
        {"traceparent", r.Traceparent}, {"prev_span", r.PrevSpan},   {"environ", r.Environ},
        {"svcname", r.ServiceName},     {"svcaddr", r.ServiceAddr},  {"http_method", r.HttpMethod},
        {"http_route", r.HttpRoute},    {"api_path", r.APIPath},     {"cli_addr", r.CliAddr},
        {"user_agent", r.UserAgent},    {"indexes", kvJSON(r.Indexes)}, {"props", kvJSON(r.Props)},
        {"args", r.Args},               {"reply", r.Reply},          {"start_nano", r.StartNano},
        {"spent_nano", r.SpentNano},    {"logged_nano", r.LoggedNano}});
  }
  // Going through the endpoint and not through SQL lets the batch writer fill the summary tables
  // as well, which the column and suggestion tests read.
  Answer a = Call(ViewerService::base_, "POST", "/api/submit", {}, boost::json::serialize(batch), "application/json");
  // ASSERT needs a function returning void and leaves only this helper. The calling test carries
  // on after a failed store, though it is already marked as failed.
  ASSERT_EQ(a.Code(), 200) << a.body;
}

// These three helpers talk to the loopback server of the running suite. Requests to another
// address use Call with their own base.
Answer get(const std::string& path, const Form& form = {}) { return Call(ViewerService::base_, "GET", path, form); }
Answer post(const std::string& path, const Form& form = {}) { return Call(ViewerService::base_, "POST", path, form); }
Answer del(const std::string& path, const Form& form = {}) { return Call(ViewerService::base_, "DELETE", path, form); }

// Sends no t, so each call yields a new token with an empty scope.
std::string token() {
  Answer a = get("/api/auth");
  EXPECT_EQ(a.Code(), 200) << a.body;
  // EXPECT does not stop the function, and ASSERT cannot be used where a value is returned.
  // Leaving here avoids the exception that reading a token from a refusal would raise.
  if (a.Code() != 200) return "";
  return std::string(a.Data().at("token").as_string());
}

// Serialising keeps the order of the members, so comparing these texts also checks their order.
// Comparing two JSON values with == would not.
std::string text(const boost::json::value& v) { return boost::json::serialize(v); }

// Keeps the order of the rows, so comparing the result checks sorting and paging as well as
// content. An answer without a list throws and fails the test.
std::vector<std::string> listIDs(const Answer& a) {
  std::vector<std::string> ids;
  for (const auto& row : a.Data().at("list").as_array()) ids.emplace_back(row.at("id").as_string());
  return ids;
}

// Gives the column ids from left to right as the head lists them.
std::vector<std::string> headIDs(const Answer& a) {
  std::vector<std::string> ids;
  for (const auto& h : a.Data().at("head").as_array()) ids.emplace_back(h.at("id").as_string());
  return ids;
}

// Puts the clock of the service's token cache under the test's control.
class ManualClock {
 public:
  // Puts real time back even when an ASSERT leaves the test early. Otherwise the shift would stay
  // in the shared cache and reach later tests.
  ~ManualClock() { ViewerService::Get().SetClockOffset(std::chrono::seconds(0)); }
  // Steps add up, and the total is what the service gets: after three calls with 59 minutes the
  // offset is 177 minutes.
  void Advance(std::chrono::seconds s) {
    offset_ += s;
    ViewerService::Get().SetClockOffset(offset_);
  }

 private:
  std::chrono::seconds offset_{0};
};

// ---------------------------------------------------------------------------------
// Tokens and the access check

TEST_F(ViewerAuth, LoopbackGetsTokenAndValidTokenIsEchoed) {
  Answer first = get("/api/auth");
  ASSERT_EQ(first.Code(), 200) << first.body;
  std::string t(first.Data().at("token").as_string());
  // Both the length and the alphabet are part of what is promised: 22 characters that may stand in
  // a URL unescaped.
  EXPECT_EQ(t.size(), 22u);
  EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // Comparing whole texts also shows that the token is the only member of the answer.
  EXPECT_EQ(text(get("/api/auth", {{"t", t}}).Data()), text(boost::json::object{{"token", t}}));
  // A trusted caller with an unknown token is not refused. It gets a new one, and the invented
  // value must not be adopted.
  Answer other = get("/api/auth", {{"t", "never-issued"}});
  ASSERT_EQ(other.Code(), 200);
  EXPECT_NE(other.Data().at("token").as_string(), "never-issued");
  EXPECT_NE(other.Data().at("token").as_string(), t);
}

// An address of this machine that is not loopback, or "" when it has none.
std::string nonLoopbackAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string found;
  // Stops at the first fitting address; which one that is depends on the order the system lists
  // its interfaces in.
  for (ifaddrs* i = list; i != nullptr && found.empty(); i = i->ifa_next) {
    // Entries without an address have a null pointer here, so this test must come before the
    // family is read.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN];
    auto* in = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf) == nullptr) continue;
    if (std::string(buf).rfind("127.", 0) != 0) found = buf;
  }
  // The list was allocated by getifaddrs and must be released once. The address has been copied
  // into found, so nothing points into the list any more.
  freeifaddrs(list);
  return found;
}

TEST_F(ViewerAuth, UntrustedPeerIsRefusedUnlessItHasAValidToken) {
  std::string addr = nonLoopbackAddress();
  if (addr.empty()) GTEST_SKIP() << "no address outside the loopback networks";
  // Shares the router, and through it the token cache, with the loopback server. Only the address
  // the peer comes from is different, so the test isolates the trust check.
  platform::Server outside(platform::ServerSettings{.address = addr, .port = 0},
                           ViewerService::Get().router_.AsHandler());
  outside.Start();
  std::string base = "http://" + addr + ":" + std::to_string(outside.Port());
  Answer refused = Call(base, "GET", "/api/auth");
  // The refusal is carried by the code in the JSON body; the HTTP exchange itself succeeds.
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(refused.Code(), 401) << refused.body;
  EXPECT_FALSE(refused.json.as_object().contains("data"));
  // Issued over loopback by the suite's own server, then shown to the outside one. A valid token
  // is enough there, whatever address it comes from.
  std::string t = token();
  Answer echoed = Call(base, "GET", "/api/auth", {{"t", t}});
  EXPECT_EQ(echoed.Code(), 200);
  EXPECT_EQ(echoed.Data().at("token").as_string(), t);
}

TEST_F(ViewerAuth, EveryViewerEndpointNeedsAKnownToken) {
  struct Case {
    const char* method;
    const char* path;
    Form extra;
  } cases[] = {
      {"GET", "/api/scope", {}},
      {"GET", "/api/filter", {}},
      {"POST", "/api/filter", {{"key", "svc"}, {"val", "a"}}},
      {"DELETE", "/api/filter", {{"key", "svc"}}},
      {"GET", "/api/logs", {}},
      {"GET", "/api/log/abc", {}},
      {"GET", "/api/cols", {}},
      {"POST", "/api/cols", {{"cols", "args"}}},
      {"GET", "/api/f/key", {}},
      {"GET", "/api/f/svc", {}},
      {"GET", "/api/f/uri", {{"svc", "a"}}},
      {"GET", "/api/f/val", {{"key", "a"}}},
      {"GET", "/api/spans", {{"trace", "abc"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // Works on a copy, since c.extra is sent once more below without a token. The extra fields
    // satisfy the endpoint's own parameter rules, leaving the token as the only cause for refusal.
    // For /api/log/abc the 401 also shows that the token is checked before the record is looked
    // up.
    Form unknown = c.extra;
    unknown.emplace_back("t", "no-such-token");
    Answer a = Call(ViewerService::base_, c.method, c.path, unknown);
    EXPECT_EQ(a.Code(), 401) << a.body;
    // Having no t at all counts as a malformed request and gives 400, unlike an unknown t, which
    // gives 401.
    Answer missing = Call(ViewerService::base_, c.method, c.path, c.extra);
    EXPECT_EQ(missing.Code(), 400) << missing.body;
  }
}

TEST_F(ViewerAuth, TokenLivesWhileUsedWithinTheHour) {
  ManualClock clock;
  std::string used = token();
  std::string idle = token();
  // Each request comes 59 minutes after the one before and starts the hour again. At the end 177
  // minutes have passed since both tokens were issued, far too long for the one not used.
  for (int i = 0; i < 3; ++i) {
    clock.Advance(std::chrono::minutes(59));
    ASSERT_EQ(get("/api/filter", {{"t", used}}).Code(), 200) << "round " << i;
  }
  EXPECT_EQ(get("/api/filter", {{"t", idle}}).Code(), 401);
  // One minute over the limit, counted from the last successful use in the loop.
  clock.Advance(std::chrono::minutes(61));
  EXPECT_EQ(get("/api/filter", {{"t", used}}).Code(), 401);
  // An expired token is not echoed back: the caller gets a new one.
  Answer renewed = get("/api/auth", {{"t", used}});
  ASSERT_EQ(renewed.Code(), 200);
  EXPECT_NE(renewed.Data().at("token").as_string(), used);
}

TEST_F(ViewerAuth, The129thTokenPushesOutTheLeastRecentlyUsed) {
  std::vector<std::string> tokens;
  // Filling the whole capacity with new tokens also drives out those of earlier tests, so from
  // here on the cache holds exactly this vector.
  for (size_t i = 0; i < tokenCache::kCapacity; ++i) tokens.push_back(token());
  ASSERT_EQ(get("/api/filter", {{"t", tokens[0]}}).Code(), 200);  // tokens[1] is now the oldest
  std::string newest = token();
  // The refused lookup does not put the token back, so the three checks that follow still find
  // their entries.
  EXPECT_EQ(get("/api/filter", {{"t", tokens[1]}}).Code(), 401);
  EXPECT_EQ(get("/api/filter", {{"t", tokens[0]}}).Code(), 200);
  EXPECT_EQ(get("/api/filter", {{"t", tokens[2]}}).Code(), 200);
  EXPECT_EQ(get("/api/filter", {{"t", newest}}).Code(), 200);
}

// ---------------------------------------------------------------------------------
// Filters and the scope

TEST_F(ViewerFilter, FreshScope) {
  std::string t = token();
  Answer f = get("/api/filter", {{"t", t}});
  EXPECT_EQ(f.Code(), 200);
  EXPECT_EQ(text(f.Data()), "[]");
  Answer s = get("/api/scope", {{"t", t}});
  EXPECT_EQ(s.Code(), 200);
  // Zero means that side of the time window is open. The empty query and column lists are present
  // as members, not left out.
  EXPECT_EQ(text(s.Data()), R"({"id":0,"since":0,"until":0,"query":{},"cols":[]})");
}

TEST_F(ViewerFilter, EveryKindAndItsJSONForm) {
  std::string t = token();
  // A step starts from the scope the step before left, so the order matters. The list is sorted by
  // key. Deleting a known key that is not set succeeds, as with until early on, while a misspelt
  // key is refused. 2025-02-30 is refused because dates must exist in the calendar, not just have
  // the right shape.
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
      {"POST", {{"key", "trace"}, {"val", " 00-" + traceID(1) + "-" + spanID(1) + "-01 "}}, 200, "",
       R"([{"key":"api","stat":0,"val":"/user/login"},)"
       R"({"key":"idx.user_login","stat":0,"val":"user_login:13800138000,13600136000"},)"
       R"({"key":"since","stat":0,"val":"从2025-04-01 18:00:00"},)"
       R"({"key":"svc","stat":0,"val":"mavo"},)"
       R"({"key":"trace","stat":1,"val":"00-)" + traceID(1) + "-" + spanID(1) + R"(-01"},)"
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
    Form form = s.form;
    // Added after the trace text above was made, so messages show the step without its token.
    form.emplace_back("t", t);
    Answer a = Call(ViewerService::base_, s.method, "/api/filter", form);
    ASSERT_EQ(a.Code(), s.code) << a.body;
    if (!s.mesg.empty()) {
      EXPECT_EQ(a.Mesg(), s.mesg);
    }
    if (!s.data.empty()) {
      EXPECT_EQ(text(a.Data()), s.data);
    }
    // A refused step returns no list to compare. That it changed nothing shows in the next step
    // that checks data.
    if (s.code == 200) {
      EXPECT_EQ(text(a.Data()), text(get("/api/filter", {{"t", t}}).Data()));
    }
  }
  Answer sc = get("/api/scope", {{"t", t}});
  ASSERT_EQ(sc.Code(), 200);
  // The last step set since to one second before 1970, so a negative value must survive. It is
  // absent from the filter list all the same.
  EXPECT_EQ(sc.Data().at("since").as_int64(), -kSecond);
  EXPECT_EQ(sc.Data().at("until").as_int64(), kT0 + 9000 * kSecond);
  // The idx filter was deleted on the way, and the time bounds have members of their own, so only
  // api and svc are left here.
  EXPECT_EQ(text(sc.Data().at("query")), R"({"api":["/user/login"],"svc":["mavo"]})");
}

// ---------------------------------------------------------------------------------
// The log list

// Five records of three services, newest last; two carry index and property keys.
void storeList() {
  std::vector<vantrel::Record> rs;
  for (int i = 0; i < 5; ++i) {
    // Numbers 100 to 102 belong to "Mavo" and 103 to 104 to "tyq"; odd numbers have the path
    // /api/Login. Starts are ten minutes apart, from 10:00 to 10:40 UTC.
    vantrel::Record r = rec(recID(100 + i, 1), i < 3 ? "Mavo" : "tyq", i % 2 ? "/api/Login" : "/api/list",
                            kT0 + i * 600 * kSecond);
    // Two and a half minutes plus a few nanoseconds, which the list shows as "2m30s" for each
    // record.
    r.SpentNano = 150LL * kSecond + i;
    if (i == 1 || i == 4) {
      // Record 1 gets 13800138001 and B:1001, record 4 gets 13800138004 and B:1004, so one value
      // picks out one record.
      r.Indexes = {{"user_login", "1380013800" + std::to_string(i)}, {"network", "B:100" + std::to_string(i)}};
      r.Props = {{"role", "admin"}};
    }
    rs.push_back(std::move(r));
  }
  store(rs);
}

TEST_F(ViewerLogs, PageWithChosenIndexAndPropertyColumns) {
  storeList();
  std::string t = token();
  // The chosen columns appear in this order between the three fixed ones on the left and trace_id
  // at the end. The prefixes index. and prop. select the source and are dropped from the ids in
  // the head.
  ASSERT_EQ(post("/api/cols", {{"t", t}, {"cols", "spent_nano,index.user_login,prop.role,cli_addr"}}).Code(), 200);
  Answer a = get("/api/logs", {{"t", t}, {"limit", "3"}});
  ASSERT_EQ(a.Code(), 200) << a.body;
  EXPECT_EQ(a.Data().at("total").as_int64(), 5);
  EXPECT_EQ(listIDs(a), (std::vector<std::string>{recID(104, 1), recID(103, 1), recID(102, 1)}));
  EXPECT_EQ(text(a.Data().at("head")),
            R"([{"id":"time","name":"请求时间","width":"210","fixed":"left"},)"
            R"({"id":"svcname","name":"服务名称","width":"120","fixed":"left"},)"
            R"({"id":"api_path","name":"API","fixed":"left"},)"
            R"({"id":"spent_nano","name":"耗时","width":"100"},)"
            R"({"id":"user_login","name":"user_login"},)"
            R"({"id":"role","name":"role"},)"
            R"({"id":"cli_addr","name":"客户端地址","width":"180"},)"
            R"({"id":"trace_id","name":"追踪ID","width":"100"}])");
  const auto& rows = a.Data().at("list").as_array();
  // Record 104 starts 40 minutes after 10:00 UTC, hence 18:40 local time.
  EXPECT_EQ(text(rows[0]),
            R"({"api_path":"/api/list","cli_addr":"10.0.0.2:5000","http_method":"GET","id":")" + recID(104, 1) +
                R"(","role":"admin","spent_nano":"2m30s","svcname":"tyq","time":"2025-04-01 18:40:00",)"
                R"("trace_id":")" + traceID(104) + R"(","user_login":"13800138004"})");
  EXPECT_FALSE(rows[1].as_object().contains("user_login"));  // the record has no such key
  EXPECT_FALSE(rows[1].as_object().contains("role"));

  Answer page2 = get("/api/logs", {{"t", t}, {"limit", "3"}, {"page", "2"}});
  EXPECT_EQ(listIDs(page2), (std::vector<std::string>{recID(101, 1), recID(100, 1)}));
  // A page past the end is not an error: the total stays 5, the rows are empty and all eight
  // columns remain, three fixed, four chosen and trace_id.
  Answer past = get("/api/logs", {{"t", t}, {"limit", "3"}, {"page", "9"}});
  ASSERT_EQ(past.Code(), 200);
  EXPECT_EQ(past.Data().at("total").as_int64(), 5);
  EXPECT_TRUE(past.Data().at("list").as_array().empty());
  EXPECT_EQ(headIDs(past).size(), 8u);
}

TEST_F(ViewerLogs, EachFilterNarrowsTheList) {
  storeList();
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
  // Values of one key widen the result and different keys narrow it: both services together give
  // five records, while index values found on two different records give none. Bounds are
  // inclusive: since 10:20 still has record 102, which starts exactly then. Upper and lower case
  // are treated alike.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new token for each case keeps the filters of the case before from adding to this one.
    std::string t = token();
    for (const auto& [k, v] : c.filters) ASSERT_EQ(post("/api/filter", {{"t", t}, {"key", k}, {"val", v}}).Code(), 200);
    Answer a = get("/api/logs", {{"t", t}});
    ASSERT_EQ(a.Code(), 200) << a.body;
    std::vector<std::string> want;
    for (int n : c.want) want.push_back(recID(n, 1));
    EXPECT_EQ(a.Data().at("total").as_int64(), static_cast<int64_t>(want.size()));
    EXPECT_EQ(listIDs(a), want);
    // With no match at all the head shrinks to four columns without widths, unlike a page past the
    // end of a list that does have records.
    if (want.empty()) {
      EXPECT_EQ(text(a.Data().at("head")),
                R"([{"id":"time","name":"请求时间"},{"id":"svcname","name":"服务名称"},)"
                R"({"id":"api_path","name":"API"},{"id":"trace_id","name":"追踪ID"}])");
    }
  }
}

TEST_F(ViewerLogs, ParameterRules) {
  std::string t = token();
  // Pages count from 1 and a limit may be from 1 to 100. The values chosen sit just outside these
  // ranges, except for x, which is no number.
  for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"page", "0"}, {"limit", "0"}, {"limit", "101"}, {"page", "x"}}) {
    SCOPED_TRACE(k + "=" + v);
    EXPECT_EQ(get("/api/logs", {{"t", t}, {k, v}}).Code(), 400);
  }
  EXPECT_EQ(get("/api/logs", {{"t", t}, {"limit", "100"}}).Code(), 200);
}

TEST_F(ViewerLogs, TraceWalkParentsFirst) {
  // Trace 7: root 1 -> (2 -> (4, 5), 3 -> 6); children started in reverse order of
  // their span numbers so that start time, not insertion, decides within a level.
  std::vector<vantrel::Record> rs;
  // A prev of 0 means no parent and leaves PrevSpan empty, which marks the root.
  auto span = [&](int s, int prev, int64_t start) {
    vantrel::Record r = rec(recID(7, s), "svc" + std::to_string(s), "/p" + std::to_string(s), start);
    if (prev) r.PrevSpan = spanID(prev);
    rs.push_back(std::move(r));
  };
  span(1, 0, kT0);
  span(3, 1, kT0 + 2 * kSecond);
  span(2, 1, kT0 + 3 * kSecond);
  span(6, 3, kT0 + 4 * kSecond);
  span(5, 2, kT0 + 5 * kSecond);
  span(4, 2, kT0 + 6 * kSecond);
  // Has the same span number as the root of trace 7, so a lookup by span alone would wrongly take
  // it in.
  rs.push_back(rec(recID(8, 1), "other", "/o", kT0));  // another trace
  store(rs);

  std::string t = token();
  // This service matches no record. With a trace set the filter is out of force, so the rows below
  // must appear in spite of it.
  ASSERT_EQ(post("/api/filter", {{"t", t}, {"key", "svc"}, {"val", "nomatch"}}).Code(), 200);
  // The id of span 5, a leaf, selects the whole trace and not just the part below that span.
  ASSERT_EQ(post("/api/filter", {{"t", t}, {"key", "trace"}, {"val", recID(7, 5)}}).Code(), 200);
  Answer a = get("/api/logs", {{"t", t}, {"limit", "4"}});
  ASSERT_EQ(a.Code(), 200) << a.body;
  EXPECT_EQ(a.Data().at("total").as_int64(), 6);
  // The walk goes level by level and by start time within a level: 1, then 3 and 2, then 6, 5 and
  // 4. A page of four cuts the last level, so 5 and 4 follow on page two.
  EXPECT_EQ(listIDs(a), (std::vector<std::string>{recID(7, 1), recID(7, 3), recID(7, 2), recID(7, 6)}));
  std::vector<std::string> head = headIDs(a);
  ASSERT_GE(head.size(), 3u);
  // Span and parent columns are added at the end only for a trace, where they let the reader
  // rebuild the tree.
  EXPECT_EQ(std::vector<std::string>(head.end() - 3, head.end()),
            (std::vector<std::string>{"trace_id", "span", "prev"}));
  const auto& row = a.Data().at("list").as_array()[1].as_object();
  EXPECT_EQ(row.at("prev").as_string(), spanID(1));
  EXPECT_EQ(row.at("span").as_string(), spanID(3));
  EXPECT_EQ(a.Data().at("list").as_array()[0].at("prev").as_string(), "");
  Answer rest = get("/api/logs", {{"t", t}, {"limit", "4"}, {"page", "2"}});
  EXPECT_EQ(listIDs(rest), (std::vector<std::string>{recID(7, 5), recID(7, 4)}));

  // The second dash-separated part is taken as the trace, here "dashes". No record has it, so the
  // total is 0 without an error.
  ASSERT_EQ(post("/api/filter", {{"t", t}, {"key", "trace"}, {"val", "no-dashes-but"}}).Code(), 200);
  EXPECT_EQ(get("/api/logs", {{"t", t}}).Data().at("total").as_int64(), 0);
  ASSERT_EQ(post("/api/filter", {{"t", t}, {"key", "trace"}, {"val", "nodash"}}).Code(), 200);
  EXPECT_EQ(get("/api/logs", {{"t", t}}).Code(), 500);
}

TEST_F(ViewerLogs, SpansOfTheTraceOfARecord) {
  vantrel::Record root = rec(recID(12, 1), "a", "/a", kT0);
  vantrel::Record child = rec(recID(12, 2), "b", "/b", kT0 + kSecond);
  child.PrevSpan = spanID(1);
  // The child is submitted before its parent, so the order checked below cannot come from
  // insertion. The record of trace 13 must stay out.
  store({child, root, rec(recID(13, 1), "c", "/c", kT0)});
  std::string t = token();
  Answer a = get("/api/spans", {{"t", t}, {"trace", recID(12, 2)}});
  ASSERT_EQ(a.Code(), 200) << a.body;
  std::vector<std::string> ids;
  for (const auto& s : a.Data().at("spans").as_array()) ids.emplace_back(s.at("id").as_string());
  EXPECT_EQ(ids, (std::vector<std::string>{recID(12, 1), recID(12, 2)}));
  EXPECT_FALSE(a.Data().at("more").as_bool());
  // A percent sign is a wildcard in SQL patterns; such a value is refused with 400 before it could
  // match other ids.
  Answer bad = get("/api/spans", {{"t", t}, {"trace", "00-%-01"}});
  EXPECT_EQ(bad.Code(), 400);
  EXPECT_EQ(bad.Mesg(), "'trace' must be a record id or a trace id");
}

TEST_F(ViewerLogs, IdsThatAreNotTraceparentsDoNotBreakTheList) {
  vantrel::Record a = rec("plain", "odd", "/x", kT0 + 2 * kSecond);
  vantrel::Record b = rec("one-two", "odd", "/x", kT0 + kSecond);
  // A parent that is not a span id must not upset the list either.
  b.PrevSpan = "x";
  store({a, b});
  std::string t = token();
  Answer list = get("/api/logs", {{"t", t}});
  ASSERT_EQ(list.Code(), 200) << list.body;
  const auto& rows = list.Data().at("list").as_array();
  ASSERT_EQ(rows.size(), 2u);
  // "plain" has no dash and so no trace part, which shows as an empty text. "one-two" yields its
  // second part. The first started a second later and therefore comes first.
  EXPECT_EQ(rows[0].at("trace_id").as_string(), "");
  EXPECT_EQ(rows[1].at("trace_id").as_string(), "two");
  ASSERT_EQ(post("/api/filter", {{"t", t}, {"key", "trace"}, {"val", "00-x-y-01"}}).Code(), 200);
  EXPECT_EQ(get("/api/logs", {{"t", t}}).Code(), 200);
}

// ---------------------------------------------------------------------------------
// The detail

std::vector<std::string> keysOf(const boost::json::value& entries) {
  // Separators are entries with the key "___" and are kept, so the result shows the grouping of
  // the detail as well as its order.
  std::vector<std::string> keys;
  for (const auto& e : entries.as_array()) keys.emplace_back(e.at("key").as_string());
  return keys;
}

TEST_F(ViewerLog, RootSpanWithoutArgsReplyOrProperties) {
  vantrel::Record r = rec(recID(9, 1), "mavo", "/api/user/1", kT0 + 123000000);
  r.SpentNano = 0;
  store({r});
  std::string t = token();
  Answer a = get("/api/log/" + recID(9, 1), {{"t", t}});
  ASSERT_EQ(a.Code(), 200) << a.body;
  // A root span has no entry for the previous span. Arguments, reply and properties are left out
  // as well when empty, along with the separators around them.
  EXPECT_EQ(keysOf(a.Data()), (std::vector<std::string>{"ID", "请求时间", "___", "服务名称", "路由规则", "请求方法",
                                                        "请求路径", "___", "请求耗时", "客户端UA", "客户地址",
                                                        "记录时间", "服务环境"}));
  const auto& e = a.Data().as_array();
  EXPECT_EQ(text(e[0]), R"({"key":"ID","val":")" + recID(9, 1) + R"("})");
  // The detail keeps milliseconds and the zone offset, where the list shows whole seconds without
  // a zone.
  EXPECT_EQ(e[1].at("val").as_string(), "2025-04-01T18:00:00.123+08:00");
  EXPECT_EQ(text(e[2]), R"({"key":"___"})");
  EXPECT_EQ(e[8].at("val").as_string(), "");  // no time spent: empty, where the list shows 0s
  EXPECT_EQ(e[11].at("val").as_string(), "2025-04-01T18:00:01.123+08:00");
  EXPECT_EQ(e[12].at("val").as_string(), "stable");
}

TEST_F(ViewerLog, ChildSpanWithArgsReplyAndProperties) {
  vantrel::Record child = rec(recID(9, 2), "mavo", "/api/user/1", kT0);
  child.PrevSpan = spanID(1);
  child.Args = R"({"id": 1})";
  child.Reply = R"({"z": [1, 2.5, "x"], "a": {"k": true, "b": null}})";
  // The key user_login is given both as property and as index, with different values, to show
  // which one wins.
  child.Props = {{"role", "admin"}, {"user_login", "prop-value"}};
  child.Indexes = {{"user_login", "13800138000"}};
  vantrel::Record broken = rec(recID(9, 3), "mavo", "/api/x", kT0);
  broken.Reply = "{not json";
  store({child, broken});
  std::string t = token();
  Answer a = get("/api/log/" + recID(9, 2), {{"t", t}});
  ASSERT_EQ(a.Code(), 200) << a.body;
  EXPECT_EQ(keysOf(a.Data()), (std::vector<std::string>{"ID", "前一跨度", "请求时间", "___", "服务名称", "路由规则",
                                                        "请求方法", "请求路径", "请求参数", "返回结果", "___",
                                                        "附加属性", "___", "请求耗时", "客户端UA", "客户地址",
                                                        "记录时间", "服务环境"}));
  const auto& e = a.Data().as_array();
  EXPECT_EQ(e[1].at("val").as_string(), spanID(1));
  // Arguments are passed on as the stored text, space included, while the reply below is parsed
  // and sent as JSON.
  EXPECT_EQ(e[8].at("val").as_string(), R"({"id": 1})");
  EXPECT_EQ(e[9].at("type").as_string(), "json");
  // This comparison ignores the order of members, so the order is checked separately on the raw
  // body.
  EXPECT_EQ(e[9].at("val"), boost::json::parse(R"({"a":{"b":null,"k":true},"z":[1,2.5,"x"]})"));
  // Members come out sorted by name, without the stored text's white space.
  EXPECT_NE(a.body.find(R"("a": {)"), std::string::npos) << a.body;
  EXPECT_LT(a.body.find(R"("a": {)"), a.body.find(R"("z": [)"));
  EXPECT_LT(a.body.find(R"("b": null)"), a.body.find(R"("k": true)"));
  EXPECT_EQ(e[11].at("type").as_string(), "prop");
  // The index value has replaced the property of the same name, and the entries are sorted by key.
  EXPECT_EQ(text(e[11].at("val")),
            R"([{"key":"role","val":"admin"},{"key":"user_login","val":"13800138000"}])");
  EXPECT_EQ(e[13].at("val").as_string(), "1.23ms");

  Answer b = get("/api/log/" + recID(9, 3), {{"t", t}});
  ASSERT_EQ(b.Code(), 200);
  const auto& be = b.Data().as_array();
  auto it = std::find_if(be.begin(), be.end(), [](const auto& v) { return v.at("key").as_string() == "返回结果"; });
  // Must stop the test here, because the next line would otherwise dereference the end of the
  // array.
  ASSERT_NE(it, be.end());
  // A reply that cannot be parsed does not fail the request: its entry carries a text starting
  // with "vantreld: " instead.
  EXPECT_EQ(std::string(it->at("val").as_string()).rfind("vantreld: ", 0), 0u) << text(*it);

  Answer missing = get("/api/log/nothing-here", {{"t", t}});
  EXPECT_EQ(missing.Code(), 404);
  EXPECT_EQ(missing.Mesg(), "not found");
}

// ---------------------------------------------------------------------------------
// Columns

TEST_F(ViewerCols, ChoiceIsKeptAndTheRestSortedByPinyin) {
  vantrel::Record r = rec(recID(11, 1), "mavo", "/x", kT0);
  // Keys found in stored records join the catalogue, as index.user_login here and prop.角色 from the
  // line below. Without this record only the five built-in columns would be listed.
  r.Indexes = {{"user_login", "1"}};
  r.Props = {{"角色", "admin"}};
  store({r});
  std::string t = token();
  Answer fresh = get("/api/cols", {{"t", t}});
  ASSERT_EQ(fresh.Code(), 200) << fresh.body;
  // Chinese names are ordered by their pinyin (fan, hao, jiao, ke, you), and the names in Latin
  // letters follow.
  EXPECT_EQ(text(fresh.Data()),
            R"({"sel":[],"rem":[{"id":"reply","name":"返回结果"},{"id":"spent_nano","name":"耗时"},)"
            R"({"id":"prop.角色","name":"角色"},{"id":"cli_addr","name":"客户端地址"},)"
            R"({"id":"args","name":"有效参数"},{"id":"user_agent","name":"UA"},)"
            R"({"id":"index.user_login","name":"user_login"}]})");

  // The repeated args stays in the scope as sent, but sel lists each column once. Two distinct
  // columns leave the catalogue of seven, so five remain in rem.
  Answer set = post("/api/cols", {{"t", t}, {"cols", "args,reply,args"}});
  EXPECT_EQ(set.Code(), 200);
  EXPECT_FALSE(set.json.as_object().contains("data"));
  Answer after = get("/api/cols", {{"t", t}});
  EXPECT_EQ(text(after.Data().at("sel")), R"([{"id":"args","name":"有效参数"},{"id":"reply","name":"返回结果"}])");
  EXPECT_EQ(after.Data().at("rem").as_array().size(), 5u);
  EXPECT_EQ(text(get("/api/scope", {{"t", t}}).Data().at("cols")), R"(["args","reply","args"])");

  // One bad element refuses the entire list. The scope is read again each time to show that not
  // even the valid part was taken over.
  for (const char* bad : {"args, reply", "args,,reply", "args,", "nope"}) {
    SCOPED_TRACE(bad);
    Answer refused = post("/api/cols", {{"t", t}, {"cols", bad}});
    EXPECT_EQ(refused.Code(), 400);
    EXPECT_EQ(refused.Mesg(), "'' is not a valid column");
    EXPECT_EQ(text(get("/api/scope", {{"t", t}}).Data().at("cols")), R"(["args","reply","args"])");
  }
  // A missing cols parameter is accepted and clears the choice.
  EXPECT_EQ(post("/api/cols", {{"t", t}}).Code(), 200);
  EXPECT_EQ(text(get("/api/scope", {{"t", t}}).Data().at("cols")), "[]");
}

// ---------------------------------------------------------------------------------
// Suggestions

TEST_F(ViewerSuggest, ListsFromTheSummaries) {
  std::string t = token();
  // Without records the answers are empty arrays, not null and not errors.
  for (const char* path : {"/api/f/key", "/api/f/svc"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(text(get(path, {{"t", t}}).Data()), "[]");
  }
  EXPECT_EQ(text(get("/api/f/uri", {{"t", t}, {"svc", "mavo"}}).Data()), "[]");

  std::vector<vantrel::Record> rs;
  for (int i = 0; i < 12; ++i) {
    // Odd numbers go to mavo and even ones to Tyq, so only the odd paths may be offered for mavo.
    vantrel::Record r = rec(recID(20 + i, 1), i % 2 ? "mavo" : "Tyq", "/api/user/" + std::to_string(i), kT0 + i);
    r.LoggedNano = kT0 + i;
    r.Indexes = {{"user_login", "1380000" + std::to_string(100 + i)}};
    // At this point device is known as an index key, and only the later record turns it into a
    // property.
    if (i == 11) r.Indexes["device"] = "d1";
    rs.push_back(std::move(r));
  }
  vantrel::Record p = rec(recID(40, 1), "mavo", "/api/other", kT0 + 100);
  p.LoggedNano = kT0 + 100;
  p.Props = {{"network", "n"}};
  p.Indexes = {{"user_login", "13900000000"}};
  rs.push_back(p);
  store(rs);
  vantrel::Record later = rec(recID(41, 1), "mavo", "/api/other", kT0 + 200);
  later.LoggedNano = kT0 + 200;
  later.Props = {{"device", "d2"}};  // device is now a property: no longer offered
  // Sent as a batch of its own, so it meets a summary in which device is already stored as an
  // index key.
  store({later});

  // Neither network nor device is offered, since both occur as properties. Only user_login has
  // been an index key throughout.
  EXPECT_EQ(text(get("/api/f/key", {{"t", t}}).Data()), R"(["user_login"])");
  EXPECT_EQ(text(get("/api/f/svc", {{"t", t}}).Data()), R"(["mavo","Tyq"])");
  // The most recently logged path comes first, and /api/other appears once although two records
  // have it.
  EXPECT_EQ(text(get("/api/f/uri", {{"t", t}, {"svc", "mavo"}}).Data()),
            R"(["/api/other","/api/user/11","/api/user/9","/api/user/7","/api/user/5","/api/user/3","/api/user/1"])");
  // The text may match anywhere in the path. /api/user/10 contains it too but belongs to Tyq.
  EXPECT_EQ(text(get("/api/f/uri", {{"t", t}, {"svc", "mavo"}, {"uri", "user/1"}}).Data()),
            R"(["/api/user/11","/api/user/1"])");
  // Twelve stored values fit, 1380000100 to 1380000111, but only the first ten in ascending order
  // are returned. The key is found whatever its case.
  EXPECT_EQ(text(get("/api/f/val", {{"t", t}, {"key", "USER_LOGIN"}, {"val", "138"}}).Data()),
            R"(["1380000100","1380000101","1380000102","1380000103","1380000104","1380000105",)"
            R"("1380000106","1380000107","1380000108","1380000109"])");
  EXPECT_EQ(text(get("/api/f/val", {{"t", t}, {"key", "user_login"}, {"val", "139"}}).Data()), R"(["13900000000"])");
  EXPECT_EQ(text(get("/api/f/val", {{"t", t}, {"key", "nokey"}}).Data()), "[]");
}

// ---------------------------------------------------------------------------------
// One token, many requests at once

TEST_F(ViewerConcurrency, OneTokenChangedAndReadAtOnce) {
  storeList();
  std::string t = token();
  // Set before the threads start and never touched by them, so each list has an entry besides the
  // trace whose stat shows the mode.
  ASSERT_EQ(post("/api/filter", {{"t", t}, {"key", "svc"}, {"val", "mavo"}}).Code(), 200);
  std::atomic<int> torn{0}, failed{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 25; ++i) {
        // Each writer has a key of its own, so the others cannot delete it. The trace key is
        // shared on purpose and switches the mode back and forth under the readers.
        std::string key = "idx.k" + std::to_string(w);
        if (post("/api/filter", {{"t", t}, {"key", "trace"}, {"val", recID(7, 1)}}).Code() != 200) ++failed;
        if (post("/api/filter", {{"t", t}, {"key", key}, {"val", std::to_string(i)}}).Code() != 200) ++failed;
        if (del("/api/filter", {{"t", t}, {"key", "trace"}}).Code() != 200) ++failed;
        if (del("/api/filter", {{"t", t}, {"key", key}}).Code() != 200) ++failed;
        if (post("/api/cols", {{"t", t}, {"cols", i % 2 ? "args,reply" : "spent_nano"}}).Code() != 200) ++failed;
      }
    });
  }
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        Answer f = get("/api/filter", {{"t", t}});
        if (f.Code() != 200) {
          ++failed;
          // A refused answer has no list to examine, so the round ends after it has been counted.
          continue;
        }
        // Every entry agrees on the mode: with a trace only the trace entry is in force.
        bool trace = false;
        for (const auto& e : f.Data().as_array()) trace = trace || e.at("key").as_string() == "trace";
        for (const auto& e : f.Data().as_array()) {
          bool inForce = e.at("stat").as_int64() == 1;
          // Counts an entry whose stat does not fit the mode, such as svc with stat 1 in a list
          // that also has a trace. That could only come from reading the scope in the middle of a
          // change.
          if (inForce != (!trace || e.at("key").as_string() == "trace")) ++torn;
        }
        // Reads the same scope through a database query, so the list must also cope with filters
        // that change between requests.
        Answer l = get("/api/logs", {{"t", t}});
        if (l.Code() != 200) ++failed;
      }
    });
  }
  // Both counters are final only after all threads have ended.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  // Writers may leave a trace behind in any order; with it gone the scope is as before.
  ASSERT_EQ(del("/api/filter", {{"t", t}, {"key", "trace"}}).Code(), 200);
  Answer last = get("/api/filter", {{"t", t}});
  // Each writer deletes its own idx key after setting it, so of all the filters only the one set
  // at the start is left.
  EXPECT_EQ(text(last.Data()), R"([{"key":"svc","stat":1,"val":"mavo"}])");
}

}  // namespace
}  // namespace vantreld
