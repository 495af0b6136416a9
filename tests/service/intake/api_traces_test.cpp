// /v1/traces over HTTP: the real server on a loopback port with the endpoint's real
// dispatch, writing into a private MariaDB; the configuration's part through the real
// vantreld binary.
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/router.h"
#include "platform/server.h"
#include "rowmill/rowmill.h"
#include "service/child_process.h"
#include "service/intake/api_traces.h"
#include "service/viewer_client.h"
#include "support/mariadb.h"
#include "support/otlp_request.h"
#include "support/temp_dir.h"
#include "vantrel/init_db.h"
#include "ziv/api/api.h"
#include "ziv/gunzip.h"

namespace vantreld {
namespace {

namespace json = boost::json;
using ::testing::HasSubstr;
using testsupport::otlp::Request;
using testsupport::otlp::Resource;
using testsupport::otlp::ResourceSpans;
using testsupport::otlp::Texts;
using viewertest::Answer;

// Serves both as the default type of the requests and as the type expected of the answers.
constexpr char kJSON[] = "application/json";

// Span `n` of trace `trace`, child of span `parent` (0: a root), 2 ms long.
json::object span(int trace, int n, int parent, std::string_view route = "/items/{id}") {
  // Room for 32 or 16 hexadecimal digits and the closing NUL. The numbers are padded with zeros,
  // so span 2 gets the id 0000000000000002. A trace of 0 would give the all-zero id that the
  // endpoint refuses.
  char traceID[33], spanID[17], parentID[17];
  std::snprintf(traceID, sizeof traceID, "%032x", trace);
  std::snprintf(spanID, sizeof spanID, "%016x", n);
  std::snprintf(parentID, sizeof parentID, "%016x", parent);
  // The times are decimal strings, as the JSON encoding of OTLP writes 64-bit integers. Span n
  // starts n ms after a fixed instant and ends 2 ms after its own start, which is the spent_nano
  // of 2000000 the first test expects.
  return {{"traceId", traceID},
          {"spanId", spanID},
          {"parentSpanId", parent == 0 ? "" : parentID},
          {"name", "GET " + std::string(route)},
          {"kind", 2},
          {"startTimeUnixNano", std::to_string(1760000000000000000LL + n * 1000000LL)},
          {"endTimeUnixNano", std::to_string(1760000000002000000LL + n * 1000000LL)},
          {"attributes", Texts({{"http.request.method", "GET"},
                                {"http.route", std::string(route)},
                                {"url.path", "/items/" + std::to_string(n)},
                                {"user.id", "u" + std::to_string(n % 3)},
                                {"role", "member"}})}};
}

// Puts the spans under a single resource; its service.name is what ends up in the svcname column.
std::string request(json::array spans, std::string_view service = "items") {
  return Request({ResourceSpans(std::move(spans), Resource(Texts({{"service.name", std::string(service)}})))});
}

// The endpoint on its own router and server, on a database of its own.
class Traces {
 public:
  explicit Traces(testsupport::MariaDB& server, vantrel::OtlpMapping mapping = {}) : server_(server) {
    // Set before the server starts, because the endpoint reads cfg_ through the callback below
    // rather than from a copy made here.
    cfg_.Mapping = std::move(mapping);
    rowmill::DSN dsn = server.FreshDSN();
    name_ = dsn.Name;
    pool_ = dsn.MustConnect("mysql");
    vantrel::InitDB(*pool_);
    // The first callback shares ownership of the pool. The second captures this, so the object
    // must stay where it is for as long as the server can handle requests.
    auto api = TracesAPI([pool = pool_]() -> rowmill::DB& { return *pool; },
                         [this]() -> const otlpConfig& { return cfg_; });
    router_.Handle("/v1/traces", [api](platform::ResponseWriter& w, platform::Request& r) { api->ServeHTTP(w, r); });
    http_ = std::make_unique<platform::Server>(
        platform::ServerSettings{.address = "127.0.0.1", .port = 0, .workers = 16}, router_.AsHandler());
    // Port 0 lets the system choose a free port, so the URL can be built only after the start.
    http_->Start();
    url_ = "http://127.0.0.1:" + std::to_string(http_->Port()) + "/v1/traces";
  }

  // Each entry of headers is a whole line such as "Content-Encoding: gzip".
  Answer Post(const std::string& body, const std::string& contentType = kJSON,
              const std::vector<std::string>& headers = {}) const {
    return viewertest::CallWithin(url_, "POST", body, std::chrono::seconds(30), contentType, headers);
  }
  // Runs on the test server's side and not through the endpoint's pool, so it checks what was
  // committed. Columns come back separated by tabs and each row ends in a newline: a count of
  // three is "3\n".
  std::string Exec(const std::string& sql) const { return server_.Exec(sql, name_); }
  std::string Count(const std::string& table) const { return Exec("SELECT COUNT(*) FROM " + table); }

 private:
  // Members are destroyed in reverse order, so http_ goes before the router, the pool and the
  // configuration its handlers use. Keep it declared after them.
  testsupport::MariaDB& server_;
  otlpConfig cfg_;
  std::string name_;
  std::shared_ptr<rowmill::DB> pool_;
  platform::Router router_;
  std::unique_ptr<platform::Server> http_;
  std::string url_;
};

// Takes a count written either as a number or as a string: 2 and "2" both give 2. Serializing a
// string would keep its quotes.
std::string text(const json::value& v) { return v.is_string() ? std::string(v.get_string()) : json::serialize(v); }

// The google.rpc.Status of a failure answer: its code and message.
void expectStatus(const Answer& a, long status, int64_t code, const std::string& message) {
  EXPECT_EQ(a.status, status) << a.body;
  EXPECT_EQ(a.Header("Content-Type"), kJSON);
  // The lookups below need an object. A failed ASSERT leaves only this helper, and the calling
  // test goes on.
  ASSERT_TRUE(a.json.is_object()) << a.body;
  EXPECT_EQ(a.json.at("code").as_int64(), code) << a.body;
  // Compares a part of the message, so callers can pass just the stable piece of a longer text.
  EXPECT_THAT(std::string(a.json.at("message").as_string()), HasSubstr(message));
}

TEST(TracesHTTP, StoresATreeOfSpansAndAnswersTheExportResponse) {
  Traces t(testsupport::SharedMariaDB(), {.Indexes = {"user.id"}, .ResourceProps = {}});
  // Span 1 is the root and spans 2 and 3 are its children; the third has another route, to show
  // that the route is stored per span.
  const Answer a = t.Post(request({span(1, 1, 0), span(1, 2, 1), span(1, 3, 1, "/parts/{id}")}));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("Content-Type"), kJSON);
  EXPECT_EQ(a.body, "{}");
  // Stored and committed before the answer, with the mapping's index key.
  EXPECT_EQ(t.Exec("SELECT id, prev, svcname, api_route, api_path, http_method, spent_nano FROM api_call_record "
                   "ORDER BY id"),
            "00-00000000000000000000000000000001-0000000000000001-01\t\titems\t/items/{id}\t/items/1\tGET\t2000000\n"
            "00-00000000000000000000000000000001-0000000000000002-01\t0000000000000001\titems\t/items/{id}\t/items/2"
            "\tGET\t2000000\n"
            "00-00000000000000000000000000000001-0000000000000003-01\t0000000000000001\titems\t/parts/{id}\t/items/3"
            "\tGET\t2000000\n");
  EXPECT_EQ(t.Exec("SELECT idx_key, COUNT(*) FROM api_call_index GROUP BY idx_key"), "user.id\t3\n");
  // user.id is missing here because the mapping made it an index key. The route, method and path
  // went to columns of their own, which leaves role and the span's kind.
  EXPECT_EQ(t.Exec("SELECT prop_key, COUNT(*) FROM api_call_prop GROUP BY prop_key ORDER BY prop_key"),
            "role\t3\nspan.kind\t3\n");
  // Summed, so the check holds however the spans are spread over the rows of the table.
  EXPECT_EQ(t.Exec("SELECT SUM(cnt) FROM api_call_count"), "3\n");

  // A request without spans is a success too, and stores nothing.
  const Answer empty = t.Post("{}");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "{}");
}

TEST(TracesHTTP, GzipBodiesAreInflatedWithinTheLimit) {
  Traces t(testsupport::SharedMariaDB());
  const std::string body = request({span(2, 1, 0), span(2, 2, 1)});
  const Answer a = t.Post(ziv::dispatchtest::Gzip(body), kJSON, {"Content-Encoding: gzip"});
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "{}");
  EXPECT_EQ(t.Count("api_call_record"), "2\n");

  // Plain JSON under a gzip header fails at the first bytes, whereas the next case has a valid
  // start and breaks off. That case also spells the coding GZIP, which must be accepted as the
  // same name.
  expectStatus(t.Post(body.substr(0, 40), kJSON, {"Content-Encoding: gzip"}), 400, 3, "gzip: incorrect header check");
  expectStatus(t.Post(ziv::dispatchtest::Gzip(body).substr(0, 30), kJSON, {"Content-Encoding: GZIP"}), 400, 3,
               "gzip: unexpected end of data");
  expectStatus(t.Post(body, kJSON, {"Content-Encoding: br"}), 415, 12, "Content-Encoding \"br\" is not accepted");
  // Past the limit the inflating stops: gzip members of 1 MiB of blanks each, a few
  // hundred KiB that would inflate beyond 256 MiB.
  const std::string member = ziv::dispatchtest::Gzip(std::string(1u << 20, ' '));
  std::string bomb;
  // The loop includes its upper end: 268435456 >> 20 is 256, so 257 members of 1 MiB are joined,
  // one more than the limit allows. Joined gzip members form one valid gzip stream.
  for (size_t i = 0; i <= kTracesBodyLimit >> 20; ++i) bomb += member;
  // Shows that the refusal below is about the inflated size, as less than 1 MiB is sent.
  EXPECT_LT(bomb.size(), 1u << 20);
  expectStatus(t.Post(bomb, kJSON, {"Content-Encoding: gzip"}), 413, 8, "the body inflates to more than 268435456");
  // Still the two spans of the first request: none of the refused bodies stored anything.
  EXPECT_EQ(t.Count("api_call_record"), "2\n");
}

TEST(TracesHTTP, OnlyTheJSONEncodingIsAccepted) {
  Traces t(testsupport::SharedMariaDB());
  const std::string body = request({span(3, 1, 0)});
  expectStatus(t.Post(body, "application/x-protobuf"), 415, 12,
               "the protobuf encoding (application/x-protobuf) is not accepted: export spans in the JSON encoding "
               "(application/json)");
  expectStatus(t.Post(body, "text/plain"), 415, 12, "Content-Type \"text/plain\" is not accepted");
  // This is the type libcurl sends with a POST unless told otherwise, so a client that forgets the
  // header gets the hint about the JSON encoding.
  expectStatus(t.Post(body, "application/x-www-form-urlencoded"), 415, 12, "export spans in the JSON encoding");
  EXPECT_EQ(t.Count("api_call_record"), "0\n");
  // The same body is now taken, so the refusals above were due to the type alone. Media types
  // ignore case, and the charset parameter does not matter.
  const Answer a = t.Post(body, "Application/JSON; charset=utf-8");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(t.Count("api_call_record"), "1\n");
}

TEST(TracesHTTP, RefusedSpansAreCountedAndARepeatedRequestStoresNothingTwice) {
  Traces t(testsupport::SharedMariaDB());
  json::object badTrace = span(4, 3, 0);
  // Overwrites the valid id, so this span differs from a good one in its trace id alone.
  badTrace["traceId"] = "not-hex";
  // Four spans: two good ones, one with a bad trace id and a repeat of the second. Two are
  // therefore rejected and two stored, and the message gives a number for each reason.
  const std::string body = request({span(4, 1, 0), span(4, 2, 1), badTrace, span(4, 2, 1)});
  const Answer a = t.Post(body);
  EXPECT_EQ(a.status, 200);
  ASSERT_TRUE(a.json.is_object()) << a.body;
  const json::object& partial = a.json.at("partialSuccess").as_object();
  EXPECT_EQ(text(partial.at("rejectedSpans")), "2");
  EXPECT_EQ(text(partial.at("errorMessage")),
            "rejected 2 of 4 spans: 1 without a valid trace id (32 hexadecimal digits, not all zero), "
            "1 repeating the trace and span id of an earlier span of the request");
  EXPECT_EQ(t.Count("api_call_record"), "2\n");

  // The exporter sends the request again (say its answer was lost): the spans stored
  // are counted as such, the new one is taken.
  const Answer again = t.Post(request({span(4, 1, 0), span(4, 2, 1), span(4, 5, 1)}));
  EXPECT_EQ(again.status, 200);
  ASSERT_TRUE(again.json.is_object()) << again.body;
  EXPECT_EQ(text(again.json.at("partialSuccess").at("rejectedSpans")), "2");
  EXPECT_EQ(text(again.json.at("partialSuccess").at("errorMessage")),
            "rejected 2 of 3 spans: 2 already stored (the same trace and span id)");
  EXPECT_EQ(t.Count("api_call_record"), "3\n");
  // The per-minute counts grew by the one new span only; a repeated request must not count the
  // stored spans again.
  EXPECT_EQ(t.Exec("SELECT SUM(cnt) FROM api_call_count"), "3\n");

  // Every span refused: nothing to store, still a partial success.
  const Answer none = t.Post(request({badTrace}));
  // Even with nothing stored the status stays 200: the refusal is told in partialSuccess and not
  // as a failure.
  EXPECT_EQ(none.status, 200);
  ASSERT_TRUE(none.json.is_object()) << none.body;
  EXPECT_EQ(text(none.json.at("partialSuccess").at("rejectedSpans")), "1");
}

TEST(TracesHTTP, BodiesThatAreNoTraceRequestAre400) {
  Traces t(testsupport::SharedMariaDB());
  struct Case {
    std::string body, message;
  };
  // The cases go from text that is not JSON, through JSON of the wrong shape, to a wrong type deep
  // inside. From there on the message names the path of the offending field.
  const Case cases[] = {
      {"", "json: "},
      {"[]", "otlp: expects an object, got array"},
      {R"({"resourceSpans":[{"scopeSpans":[{"spans":[{"startTimeUnixNano":true}]}]}]})",
       "otlp: resourceSpans[0].scopeSpans[0].spans[0].startTimeUnixNano: expects an unsigned 64-bit integer, got bool"},
      // One malformed span fails the whole request, the good ones with it.
      {request({span(5, 1, 0), json::object{{"kind", "SPAN_KIND_SERVER"}}}),
       "spans[1].kind: expects an integer, got string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    expectStatus(t.Post(c.body), 400, 3, c.message);
  }
  EXPECT_EQ(t.Count("api_call_record"), "0\n");
}

// A statement of the batch fails after the records were written (the per-minute
// counts come last): the transaction is rolled back whole, and the answer asks the
// exporter to try again.
TEST(TracesHTTP, ADatabaseFailureStoresNothingAndIs503) {
  Traces t(testsupport::SharedMariaDB());
  // With the table gone under another name, the batch's last statement fails. The database belongs
  // to this test, so no other test notices.
  t.Exec("RENAME TABLE api_call_count TO api_call_count_away");
  const std::string body = request({span(6, 1, 0), span(6, 2, 1)});
  const Answer a = t.Post(body);
  expectStatus(a, 503, 14, "the spans could not be stored, try again: ");
  EXPECT_EQ(a.Header("Retry-After"), "1");
  // These tables were written before the failing statement, so zeros here mean that the rollback
  // took those rows back.
  EXPECT_EQ(t.Count("api_call_record"), "0\n");
  EXPECT_EQ(t.Count("api_call_prop"), "0\n");
  EXPECT_EQ(t.Count("api_path_summary"), "0\n");

  t.Exec("RENAME TABLE api_call_count_away TO api_call_count");
  const Answer retried = t.Post(body);
  EXPECT_EQ(retried.status, 200) << retried.body;
  // An empty object means no span was rejected as already stored: the failed attempt left nothing
  // that could block the retry.
  EXPECT_EQ(retried.body, "{}");
  EXPECT_EQ(t.Count("api_call_record"), "2\n");
}

// The otlp section and intake_from through the real binary and its configuration file.
class TracesService {
 public:
  explicit TracesService(const std::string& extraConf) {
    const std::string dir = dir_.Path().native();
    // The port is picked before the service exists, because it has to stand in the configuration
    // file the service reads at its start.
    port_ = servicetest::FreePort();
    const rowmill::DSN d = testsupport::SharedMariaDB().FreshDSN();
    name_ = d.Name;
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // process starts. extraConf follows the dsn section and so must begin with a key at the top
    // level.
    std::ofstream(dir + "/conf.yaml") << "port: " << port_ << "\ndsn:\n  host: " << d.Host << "\n  port: " << d.Port
                                      << "\n  user: " << d.User << "\n  name: " << d.Name << "\n"
                                      << extraConf;
    service_ = std::make_unique<servicetest::ServiceProcess>(dir, "conf.yaml");
  }
  Answer Post(const std::string& path, const std::string& body) const {
    return viewertest::CallWithin("http://127.0.0.1:" + std::to_string(port_) + path, "POST", body,
                                  std::chrono::seconds(30));
  }
  std::string Count() const { return testsupport::SharedMariaDB().Exec("SELECT COUNT(*) FROM api_call_record", name_); }

 private:
  // Declared before service_ and so destroyed after it: the directory outlives the process that
  // was started in it.
  testsupport::TempDir dir_{"vantreld-otlp"};
  int port_ = 0;
  std::string name_;
  std::unique_ptr<servicetest::ServiceProcess> service_;
};

TEST(TracesService, TheConfigurationDecidesWhatIsTaken) {
  const std::string body = request({span(7, 1, 0)});
  {
    TracesService s("otlp:\n  enabled: false\n");
    // A disabled endpoint answers like a path that does not exist, with plain text and not with
    // the JSON status of the other failures.
    const Answer a = s.Post("/v1/traces", body);
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, "404 page not found\n");
    EXPECT_EQ(s.Count(), "0\n");
  }
  {
    TracesService s("intake_from: [10.0.0.0/8]\notlp:\n  indexes: [user.id]\n");
    expectStatus(s.Post("/v1/traces", body), 403, 7,
                 "records are not accepted from 127.0.0.1: it is outside intake_from");
    EXPECT_EQ(s.Count(), "0\n");
  }
}

}  // namespace
}  // namespace vantreld
