/*
 * Builds the viewer endpoints once per test process and gives the tests helpers that fill their
 * database and call them over HTTP. Shared constructs the service on first use: token cache, fresh
 * database and a router with the endpoints registered. Start puts a server in front of that router
 * and sets the base URL, so it must run before a call is made. Test data goes in through Store,
 * which posts to /api/submit, and comes back through Get, Post or Del as an Answer. Database and
 * token cache outlive a suite, so SetUp empties the tables before a test runs.
 */
#include "service/viewer/viewer_service.h"

#include <stdlib.h>
#include <time.h>

#include <cstdio>

#include <boost/json.hpp>

#include "rowmill/rowmill.h"
#include "service/intake/api_submit.h"
#include "service/login/api_auth.h"
#include "service/startup/conf.h"
#include "service/viewer/actions.h"
#include "service/viewer/api_cols.h"
#include "service/viewer/api_f_key.h"
#include "service/viewer/api_f_svc.h"
#include "service/viewer/api_f_uri.h"
#include "service/viewer/api_f_val.h"
#include "service/viewer/api_filter.h"
#include "service/viewer/api_log.h"
#include "service/viewer/api_logs.h"
#include "service/viewer/api_scope.h"
#include "service/viewer/api_points.h"
#include "service/viewer/api_routes.h"
#include "service/viewer/api_spans.h"
#include "support/mariadb.h"
#include "vantrel/init_db.h"
#include "ziv/api/api.h"
#include "ziv/ipnet.h"
#include "ziv/register.h"

namespace viewertest {

namespace {

// The width is a minimum: hex(100, 16) gives fourteen zeros and then 64, while a wider value would
// come out longer instead of being cut. The buffer has room for the 32 digits of a trace id and
// the terminator.
std::string hex(uint64_t v, int width) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%0*llx", width, static_cast<unsigned long long>(v));
  return buf;
}

boost::json::object kvJSON(const vantrel::KV& kv) {
  boost::json::object o;
  for (const auto& [k, v] : kv) o[k] = v;
  return o;
}

}  // namespace

// The first caller builds the local static and later suites get the same object, so they share one
// database, one router and one token cache.
ViewerService& ViewerService::Shared() {
  static ViewerService service;
  return service;
}

// The clock lambda reads clockOffset_ whenever it is called, so ManualClock can shift the time
// after construction. clockOffset_ is declared before tokens_ and therefore initialised first;
// keep that order. It is atomic because server workers may read it while the test thread sets it.
ViewerService::ViewerService()
    : tokens_(vantreld::tokenCache::kCapacity, vantreld::tokenCache::kLifetime, [this] {
        return vantreld::tokenCache::Clock::now() + std::chrono::seconds(clockOffset_.load());
      }) {
  // Done before Start creates the server's workers, since changing the environment while another
  // thread reads it is a data race.
  setenv("TZ", "Asia/Shanghai", 1);  // a UTC+8 zone for the local-time texts
  tzset();
  pool_ = testsupport::SharedMariaDB().FreshDSN().MustConnect("mysql");
  vantrel::InitDB(*pool_);
  vantreld::config loopback;
  loopback.cidrs = {ziv::ParseCIDR("127.0.0.0/8"), ziv::ParseCIDR("::1/128")};
  // Counts never run out of time here (a slow test machine must not turn a total into
  // an estimate), and pages from the fifth row on are located through the per-minute
  // counts, two minutes per statement, so that the tests' small lists take that path
  // and its steps too.
  const vantreld::viewerDeps deps{.pool = [this]() -> rowmill::DB& { return *pool_; },
                                  .tokens = tokens_,
                                  .counts = {.budget = std::chrono::minutes(1), .deepOffset = 4, .walkMinutes = 2}};
  // The predicate for authAPI captures loopback by value, because that local is gone by the time
  // requests arrive. The pool is handed over as a function that dereferences pool_ when called, so
  // pool_ must stay set while the router is in use.
  for (const auto& api :
       {vantreld::authAPI(tokens_, [loopback](const platform::Request& r) { return loopback.IsTrusted(r); }),
        vantreld::scopeAPI(tokens_), vantreld::filterAPI(tokens_), vantreld::logsAPI(deps),
        vantreld::logAPI(deps), vantreld::colsAPI(deps), vantreld::fKeyAPI(deps), vantreld::fSvcAPI(deps),
        vantreld::fUriAPI(deps), vantreld::fValAPI(deps), vantreld::spansAPI(deps), vantreld::routesAPI(deps),
        vantreld::routeAPI(deps), vantreld::pointsAPI(deps),
        vantreld::SubmitAPI(deps.pool)}) {
    ziv::Register(api, {&router_});
  }
}

void ViewerService::Start() {
  // Port 0 lets the system pick a free port, so test processes running side by side do not
  // collide. The number is known once the server has started, hence base_ is composed last.
  server_ = std::make_unique<platform::Server>(
      platform::ServerSettings{.address = "127.0.0.1", .port = 0, .workers = 16}, router_.AsHandler());
  server_->Start();
  base_ = "http://127.0.0.1:" + std::to_string(server_->Port());
}

// Router, database and tokens stay, so a later Start continues with them on a newly chosen port.
// base_ keeps the old address until then.
void ViewerService::Stop() { server_.reset(); }

// Removes rows but keeps the schema, so InitDB need not run again. The token cache is not touched.
// A table missing from this list would carry its rows over into the next test.
void ViewerAPI::SetUp() {
  for (const char* table : {"api_call_index", "api_call_prop", "api_call_record", "api_path_summary",
                            "column_summary", "api_call_count", "api_route_minute", "api_route_hour"}) {
    ViewerService::Shared().Pool().ExecContext(nullptr, std::string("DELETE FROM ") + table);
  }
}

std::string TraceID(int t) { return hex(static_cast<uint64_t>(t), 32); }
std::string SpanID(int s) { return hex(static_cast<uint64_t>(s), 16); }
// RecID(100, 1) has trace 64 and span 1 in hexadecimal, padded to 32 and 16 digits, in the W3C
// traceparent layout of version, trace, span and flags.
std::string RecID(int t, int s) { return "00-" + TraceID(t) + "-" + SpanID(s) + "-01"; }

vantrel::Record Rec(std::string id, std::string svc, std::string path, int64_t start) {
  vantrel::Record r;
  r.Traceparent = std::move(id);
  r.ServiceName = std::move(svc);
  r.APIPath = std::move(path);
  // Read from the field, because path has just been moved from.
  r.HttpRoute = r.APIPath;
  r.HttpMethod = "GET";
  r.Environ = "stable";
  r.ServiceAddr = "10.0.0.1";
  r.CliAddr = "10.0.0.2:5000";
  r.UserAgent = "curl/8";
  r.StartNano = start;
  r.SpentNano = 1234567;
  r.LoggedNano = start + kSecond;
  return r;
}

// Call sends a non-empty raw body as it is, with the given content type, instead of encoding a
// form. ASSERT_EQ leaves this function alone: the calling test runs on with the failure recorded.
void Store(const std::vector<vantrel::Record>& records) {
  boost::json::array batch;
  for (const auto& r : records) {
    batch.push_back(boost::json::object{
        {"traceparent", r.Traceparent}, {"prev_span", r.PrevSpan},   {"environ", r.Environ},
        {"svcname", r.ServiceName},     {"svcaddr", r.ServiceAddr},  {"http_method", r.HttpMethod},
        {"http_route", r.HttpRoute},    {"api_path", r.APIPath},     {"cli_addr", r.CliAddr},
        {"user_agent", r.UserAgent},    {"indexes", kvJSON(r.Indexes)}, {"props", kvJSON(r.Props)},
        {"args", r.Args},               {"reply", r.Reply},          {"start_nano", r.StartNano},
        {"spent_nano", r.SpentNano},    {"logged_nano", r.LoggedNano}});
  }
  Answer a = Call(ViewerService::Shared().Base(), "POST", "/api/submit", {}, boost::json::serialize(batch),
                  "application/json");
  ASSERT_EQ(a.Code(), 200) << a.body;
}

void StoreList() {
  std::vector<vantrel::Record> rs;
  // Starts lie ten minutes apart, from kT0 to kT0 plus 40 minutes. Records 0 to 2 belong to Mavo,
  // 3 and 4 to tyq; odd ones use /api/Login, even ones /api/list.
  for (int i = 0; i < 5; ++i) {
    vantrel::Record r = Rec(RecID(100 + i, 1), i < 3 ? "Mavo" : "tyq", i % 2 ? "/api/Login" : "/api/list",
                            kT0 + i * 600 * kSecond);
    // 150 seconds plus i nanoseconds, so no two records took equally long.
    r.SpentNano = 150LL * kSecond + i;
    if (i == 1 || i == 4) {
      r.Indexes = {{"user_login", "1380013800" + std::to_string(i)}, {"network", "B:100" + std::to_string(i)}};
      r.Props = {{"role", "admin"}};
    }
    rs.push_back(std::move(r));
  }
  Store(rs);
}

Answer Get(const std::string& path, const Form& form) {
  return Call(ViewerService::Shared().Base(), "GET", path, form);
}
Answer Post(const std::string& path, const Form& form) {
  return Call(ViewerService::Shared().Base(), "POST", path, form);
}
Answer Del(const std::string& path, const Form& form) {
  return Call(ViewerService::Shared().Base(), "DELETE", path, form);
}

// Uses EXPECT and a plain return, since gtest's ASSERT macros need a function that returns void.
std::string Token() {
  Answer a = Get("/api/auth");
  EXPECT_EQ(a.Code(), 200) << a.body;
  if (a.Code() != 200) return "";
  return std::string(a.Data().at("token").as_string());
}

std::string Text(const boost::json::value& v) { return boost::json::serialize(v); }

// Keeps the order and any repeats of the answer, so tests can check sorting too. An answer without
// a list makes at() throw, which also fails the test.
std::vector<std::string> ListIDs(const Answer& a) {
  std::vector<std::string> ids;
  for (const auto& row : a.Data().at("list").as_array()) ids.emplace_back(row.at("id").as_string());
  return ids;
}

std::vector<std::string> HeadIDs(const Answer& a) {
  std::vector<std::string> ids;
  for (const auto& h : a.Data().at("head").as_array()) ids.emplace_back(h.at("id").as_string());
  return ids;
}

}  // namespace viewertest
