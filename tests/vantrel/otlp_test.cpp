// OTLP JSON trace requests read into call records: the fields each span shape gives,
// the spans refused and the bodies refused whole.
#include "vantrel/otlp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "support/otlp_request.h"
#include "vantrel/parse.h"

namespace {

namespace json = boost::json;
using ::testing::HasSubstr;
using vantrel::KV;
using vantrel::OtlpMapping;
using vantrel::OtlpSpans;
using vantrel::ParseOtlpTraces;
using vantrel::Record;
using vantrel::SpanRefusal;
using testsupport::otlp::Attr;
using testsupport::otlp::Request;
using testsupport::otlp::Resource;
using testsupport::otlp::ResourceSpans;
using testsupport::otlp::Text;
using testsupport::otlp::Texts;

// Passed to ParseOtlpTraces as the time of receipt and expected back in LoggedNano. It lies
// 0.123456789 s after the start time that span() sets, so a record that took its logged time from
// the span would not compare equal.
constexpr int64_t kReceived = 1760000000123456789;
// 32 lowercase hex digits, and the span ids below have 16. A traceparent built from them is "00-",
// trace id, "-", span id, "-" and two flag digits, so the span id starts at offset 36 and the
// flags at offset 53. Later tests cut the text at these offsets.
constexpr char kTrace[] = "5b8efff798038103d269b633813fc60c";
constexpr char kSpan[] = "eee19b7ec3c1b174";
constexpr char kParent[] = "eee19b7ec3c1b173";

// A server span of the trace kTrace, 1.5 ms long, with the given attributes.
json::object span(json::array attributes = {}, std::string_view id = kSpan) {
  // The times are JSON strings, which is how OTLP's JSON form carries 64-bit integers. Kind 2
  // marks a server span and yields a span.kind property, so tests that compare Props exactly have
  // to overwrite "kind" or expect that property. There is no "flags" or "status" member by
  // default.
  return {{"traceId", kTrace},
          {"spanId", id},
          {"parentSpanId", kParent},
          {"name", "GET /users/{id}"},
          {"kind", 2},
          {"startTimeUnixNano", "1760000000000000000"},
          {"endTimeUnixNano", "1760000000001500000"},
          {"attributes", std::move(attributes)}};
}

// The default resource names just the service, so an environment or host name in a record has to
// come from a resource the test passes itself.
std::string request(json::array spans, json::object res = Resource(Texts({{"service.name", "users"}}))) {
  return Request({ResourceSpans(std::move(spans), std::move(res))});
}

// For bodies that must be accepted. A test that expects an error calls ParseOtlpTraces directly,
// because the check here would fail it.
OtlpSpans parse(const std::string& body, const OtlpMapping& mapping = {}) {
  OtlpSpans out = ParseOtlpTraces(body, mapping, kReceived);
  // EXPECT rather than ASSERT, since ASSERT returns without a value and does not compile in a
  // function that returns one. The caller goes on with whatever was parsed.
  EXPECT_FALSE(out.err) << out.err.Error();
  return out;
}

// The one record of body.
Record only(const std::string& body, const OtlpMapping& mapping = {}) {
  OtlpSpans out = parse(body, mapping);
  // The refusal message is printed on failure, so a span that was turned down by mistake shows its
  // reason.
  EXPECT_EQ(out.records.size(), 1u) << out.RefusalMessage();
  // The check above does not stop the function, so an empty list has to be handled here: front()
  // on an empty vector is undefined behaviour.
  return out.records.empty() ? Record{} : out.records.front();
}

// Sends the same call twice, once with the newer attribute names and once with the older ones, and
// expects one identical Record. The whole record is compared, so an attribute that fills a field
// must not turn up in Props as well.
TEST(OtlpTraces, AServerSpanFillsEveryFieldInBothNamingConventions) {
  Record want;
  // The flags end in 01 although the span carries none, because unset flags count as sampled.
  want.Traceparent = "00-5b8efff798038103d269b633813fc60c-eee19b7ec3c1b174-01";
  want.PrevSpan = kParent;
  want.Environ = "beta";
  want.ServiceName = "users";
  want.ServiceAddr = "api.internal:8080";
  want.HttpMethod = "GET";
  want.HttpRoute = "/users/{id}";
  want.APIPath = "/users/42";
  want.CliAddr = "10.1.2.3:51000";
  want.UserAgent = "curl/8.0";
  // The status code has no field of its own and stays a property, with its integer value turned
  // into text. The span.kind entry is derived from kind 2 and is not an attribute of the request.
  want.Props = {{"http.response.status_code", "200"}, {"span.kind", "server"}};
  want.StartNano = 1760000000000000000;
  // End minus start: 1760000000001500000 - 1760000000000000000 = 1500000 ns.
  want.SpentNano = 1500000;
  want.LoggedNano = kReceived;

  // Built apart from the lists below because Texts makes string values and this one has to be an
  // integer value.
  const json::object status = Attr("http.response.status_code", json::object{{"intValue", "200"}});
  json::array current = Texts({{"http.request.method", "GET"},
                               {"http.route", "/users/{id}"},
                               {"url.path", "/users/42"},
                               {"client.address", "10.1.2.3"},
                               {"client.port", "51000"},
                               {"server.address", "api.internal"},
                               {"server.port", "8080"},
                               {"user_agent.original", "curl/8.0"}});
  current.push_back(status);
  json::array older = Texts({{"http.method", "GET"},
                             {"http.route", "/users/{id}"},
                             {"http.target", "/users/42"},
                             {"net.peer.ip", "10.1.2.3"},
                             {"net.peer.port", "51000"},
                             {"net.host.name", "api.internal"},
                             {"net.host.port", "8080"},
                             {"http.user_agent", "curl/8.0"}});
  older.push_back(status);
  // The environment attribute was renamed too, so each attribute list is paired with the resource
  // key of its convention. std::pair deduces const char* for both literals despite their different
  // lengths, which gives the braced list the single element type it needs.
  for (const auto& [attributes, env] :
       {std::pair{current, "deployment.environment.name"}, std::pair{older, "deployment.environment"}}) {
    SCOPED_TRACE(env);
    const Record got =
        only(request({span(attributes)}, Resource(Texts({{"service.name", "users"}, {env, "beta"}}))));
    EXPECT_EQ(got, want);
  }
}

// Covers the fallbacks for a span without http.route. The route is taken from the span name when
// that says more than the method, otherwise from the path, and the name serves as the path when no
// attribute holds one.
TEST(OtlpTraces, RouteAndPathComeFromWhatTheSpanCarries) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attrs;
    std::string route, path;
    // Expected properties without span.kind, which the loop adds to each row.
    KV props;
  };
  const Case cases[] = {
      // An HTTP server span without a route is named after its method: the path stands in.
      {"GET", {{"http.method", "GET"}, {"http.target", "/a/1?x=2"}}, "/a/1", "/a/1", {{"url.query", "x=2"}}},
      {"POST /orders/:id",
       {{"http.request.method", "POST"}, {"url.path", "/orders/7"}},
       "/orders/:id",
       "/orders/7",
       {}},
      // A client span takes the path of its URL, which stays a property.
      {"GET",
       {{"http.method", "GET"}, {"http.url", "http://b:9/items/3?q=1#f"}},
       "/items/3",
       "/items/3",
       {{"http.url", "http://b:9/items/3?q=1#f"}}},
      {"GET", {{"http.request.method", "GET"}, {"url.full", "https://b"}}, "GET", "GET", {{"url.full", "https://b"}}},
      {"HTTP POST", {{"http.method", "POST"}, {"http.url", "http://b/x"}}, "/x", "/x", {{"http.url", "http://b/x"}}},
      {"HTTP GET",
       {{"http.method", "POST"}, {"http.url", "http://b/x"}},
       "HTTP GET",
       "/x",
       {{"http.url", "http://b/x"}}},
      // Spans that are no HTTP calls show their name in both.
      {"compute-total", {}, "compute-total", "compute-total", {}},
      {"", {}, "", "", {}},
      // The query of http.target does not replace url.query.
      {"GET",
       {{"http.method", "GET"}, {"http.target", "/q?a=1"}, {"url.query", "b=2"}},
       "/q",
       "/q",
       {{"url.query", "b=2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + json::serialize(Texts(c.attrs)));
    json::object s = span(Texts(c.attrs));
    s["name"] = c.name;
    // Kind 1 is an internal span, so the routes and paths expected above do not depend on the span
    // being a server's.
    s["kind"] = 1;
    const Record r = only(request({s}));
    EXPECT_EQ(r.HttpRoute, c.route);
    EXPECT_EQ(r.APIPath, c.path);
    KV props = c.props;
    props["span.kind"] = "internal";
    // An exact comparison: it also shows that http.method and http.target are used up, while
    // http.url and url.full stay behind as properties.
    EXPECT_EQ(r.Props, props);
  }
}

TEST(OtlpTraces, KindsStatusAndFlags) {
  const auto attrs = Texts({{"client.address", "10.0.0.1"}, {"server.address", "callee"}});
  struct Case {
    json::value kind;
    std::string kindName;  // "" for no span.kind property
    bool server;
  };
  // Null, 0 and the unknown kind 9 give no span.kind property, but the span is still taken. An
  // unfamiliar number is not an error, unlike a kind sent as text, which fails the body in a later
  // test.
  const Case cases[] = {{nullptr, "", false},   {0, "", false},          {1, "internal", false},
                        {2, "server", true},    {3, "client", false},    {4, "producer", false},
                        {5, "consumer", false}, {9, "", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(json::serialize(c.kind));
    json::object s = span(attrs);
    s["kind"] = c.kind;
    const Record r = only(request({s}, Resource(Texts({{"service.name", "a"}, {"host.name", "node-7"}}))));
    // Only a server span's client and server addresses are the call's: a client span's
    // server.address names the service it called.
    EXPECT_EQ(r.CliAddr, c.server ? "10.0.0.1" : "");
    // Without a server address of its own the record falls back to the resource's host.name, here
    // "node-7".
    EXPECT_EQ(r.ServiceAddr, c.server ? "callee" : "node-7");
    KV props;
    // On a server span the two addresses move into fields and leave Props. On other kinds they
    // stay there under their own keys, so the information is not lost.
    if (!c.server) props = {{"client.address", "10.0.0.1"}, {"server.address", "callee"}};
    if (!c.kindName.empty()) props["span.kind"] = c.kindName;
    EXPECT_EQ(r.Props, props);
  }

  struct Status {
    json::object status;
    KV props;
  };
  // Code 0 is the unset status and leaves no trace, just like an empty status object. The message
  // becomes otel.status_description.
  const Status statuses[] = {
      {{}, {}},
      {{{"code", 0}}, {}},
      {{{"code", 1}}, {{"otel.status_code", "OK"}}},
      {{{"code", 2}, {"message", "boom"}}, {{"otel.status_code", "ERROR"}, {"otel.status_description", "boom"}}},
  };
  for (const Status& st : statuses) {
    SCOPED_TRACE(json::serialize(st.status));
    json::object s = span();
    // Kind 0 keeps span.kind out of Props, so the comparison sees the status entries alone.
    s["kind"] = 0;
    s["status"] = st.status;
    EXPECT_EQ(only(request({s})).Props, st.props);
  }

  // The low byte of flags holds the W3C trace flags; unset counts as sampled.
  const std::pair<json::value, std::string> flags[] = {
      {nullptr, "01"}, {0, "01"}, {0x301, "01"}, {0x100, "01"}, {2, "02"}, {"255", "ff"}};
  // 0x301 has the low byte 01 and the higher bits are dropped. 0x100 has the low byte 00, which
  // gives "01" just as an absent value does. The text "255" is read as a number and written in hex
  // as "ff". Offset 53 is where the two flag digits begin.
  for (const auto& [value, want] : flags) {
    SCOPED_TRACE(json::serialize(value));
    json::object s = span();
    s["flags"] = value;
    EXPECT_EQ(only(request({s})).Traceparent.substr(53), want);
  }
}

// Each value is sent as the attribute "v" and has to come back as one property text.
TEST(OtlpTraces, AttributeValuesOfEveryTypeBecomeTexts) {
  struct Case {
    std::string value;  // the AnyValue as JSON
    std::string want;
  };
  // A text at the top level is stored bare, but inside a list or key-value list the result is
  // JSON, so it is quoted there. A nested Infinity is quoted too, since JSON has no such number,
  // and an empty or absent nested value becomes null. Integers are taken as text or as a number,
  // even written 1e3, and a whole double loses its fraction: 2, not 2.0.
  const Case cases[] = {
      {R"({"stringValue":"a \"b\""})", "a \"b\""},
      {R"({"intValue":"-9223372036854775808"})", "-9223372036854775808"},
      {R"({"intValue":42})", "42"},
      {R"({"intValue":1e3})", "1000"},
      {R"({"boolValue":true})", "true"},
      {R"({"boolValue":false})", "false"},
      {R"({"doubleValue":0.5})", "0.5"},
      {R"({"doubleValue":2})", "2"},
      {R"({"doubleValue":1e21})", "1e+21"},
      {R"({"doubleValue":"NaN"})", "NaN"},
      {R"({"doubleValue":"-Infinity"})", "-Infinity"},
      {R"({"doubleValue":"2.5"})", "2.5"},
      {R"({"bytesValue":"AAEC"})", "AAEC"},
      {R"({"arrayValue":{"values":[{"stringValue":"x"},{"intValue":"7"},{"doubleValue":1.5},{"boolValue":true},{}]}})",
       R"(["x",7,1.5,true,null])"},
      {R"({"arrayValue":{}})", "[]"},
      {R"({"kvlistValue":{"values":[)"
       R"({"key":"a","value":{"arrayValue":{"values":[{"doubleValue":"Infinity"}]}}},{"key":"b"}]}})",
       R"({"a":["Infinity"],"b":null})"},
      {"{\"stringValue\":\"bad \xff byte\"}", "bad \xEF\xBF\xBD byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // By default Boost.JSON rejects text that is not UTF-8. The option is needed for the last row,
    // whose 0xFF byte has to reach ParseOtlpTraces, where it is expected to become U+FFFD.
    json::object s = span(json::array{Attr("v", json::parse(c.value, {}, {.allow_invalid_utf8 = true}))});
    s["kind"] = 0;
    EXPECT_EQ(only(request({s})).Props, (KV{{"v", c.want}}));
  }
  // An empty value is no property at all, as for submitted records.
  json::object s = span(json::array{Attr("v", json::object{}), Attr("w", Text(""))});
  // Without this the span's kind 2 would add span.kind, and Props could not be empty.
  s["kind"] = 0;
  EXPECT_EQ(only(request({s})).Props, KV{});
}

// A refused span costs the request nothing but that span. Each row puts one such value into the
// second of two spans and checks that the first still arrives and that the refusal is counted
// under the right reason.
TEST(OtlpTraces, SpansWithoutValidIdsOrTimesAreRefusedAndTheRestTaken) {
  struct Case {
    std::string member;
    json::value value;
    SpanRefusal why;
  };
  // These values have an acceptable JSON type but unusable content; a wrong type fails the whole
  // body instead. The first two trace ids have 31 and 33 digits. The end time 1759999999999999999
  // lies 1 ns before the start, and 9223372036854775808 is 2^63, which fits the unsigned wire type
  // but not the signed 64-bit nanoseconds of a record. A null counts as an absent member.
  const Case cases[] = {
      {"traceId", "5b8efff798038103d269b633813fc60", SpanRefusal::kTraceID},
      {"traceId", "5b8efff798038103d269b633813fc60cc", SpanRefusal::kTraceID},
      {"traceId", "00000000000000000000000000000000", SpanRefusal::kTraceID},
      {"traceId", "W4jv95gDgQPSabYzgT/GDA==", SpanRefusal::kTraceID},  // base64, as protobuf's own mapping has it
      {"traceId", nullptr, SpanRefusal::kTraceID},
      {"spanId", "eee19b7ec3c1b17g", SpanRefusal::kSpanID},
      {"spanId", "0000000000000000", SpanRefusal::kSpanID},
      {"spanId", "", SpanRefusal::kSpanID},
      {"parentSpanId", "eee19b7ec3c1b1", SpanRefusal::kParentID},
      {"startTimeUnixNano", nullptr, SpanRefusal::kTimes},
      {"endTimeUnixNano", "0", SpanRefusal::kTimes},
      {"endTimeUnixNano", "1759999999999999999", SpanRefusal::kTimes},
      {"endTimeUnixNano", "9223372036854775808", SpanRefusal::kTimes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member + " " + json::serialize(c.value));
    // The span gets an id of its own. With kSpan it could be turned down as a repeat of the first
    // span, which would hide the reason under test.
    json::object bad = span({}, "0000000000000001");
    bad[c.member] = c.value;
    const OtlpSpans out = parse(request({span(), bad}));
    ASSERT_EQ(out.records.size(), 1u);
    EXPECT_EQ(out.spans, 2u);
    EXPECT_EQ(out.Refused(), 1u);
    // The counts are indexed by reason. Together with a total of 1 this shows that the span was
    // not counted under a second reason.
    EXPECT_EQ(out.refused[static_cast<size_t>(c.why)], 1u);
  }

  // A span repeating the ids of an earlier one, in any letter case, is refused; the
  // first is kept. An all-zero parent is no parent.
  json::object upper = span();
  upper["traceId"] = "5B8EFFF798038103D269B633813FC60C";
  // Makes the repeat distinguishable: had it replaced the first span, the traceparent checked
  // below would end in 02 instead of 01.
  upper["flags"] = 2;
  json::object root = span({}, "00f067aa0ba902b7");
  root["parentSpanId"] = "0000000000000000";
  // Four spans go in: a good one, its repeat in upper case, a good one without a parent, and one
  // with the invalid id "zz". Two records remain, in request order.
  const OtlpSpans out = parse(request({span(), upper, root, span({}, "zz")}));
  ASSERT_EQ(out.records.size(), 2u);
  EXPECT_EQ(out.records[0].Traceparent, "00-5b8efff798038103d269b633813fc60c-eee19b7ec3c1b174-01");
  EXPECT_EQ(out.records[1].PrevSpan, "");
  // The message lists reasons in a fixed order and not as the spans came: the invalid id is last
  // in the request but named first. Reasons with a count of zero are left out.
  EXPECT_EQ(out.RefusalMessage(),
            "rejected 2 of 4 spans: 1 without a valid span id (16 hexadecimal digits, not all zero), "
            "1 repeating the trace and span id of an earlier span of the request");
  EXPECT_EQ(parse(request({span()})).RefusalMessage(), "");
}

TEST(OtlpTraces, BodiesThatAreNoTraceRequestFailWhole) {
  // Wraps a text value in 70 lists. Each turn adds three JSON levels, the value object, the
  // arrayValue object and its list, so 210 in all. The expected error is the one for attribute
  // values, so the JSON reader has to let that depth through and the limit on values has to apply.
  const std::string deep = [] {
    std::string v = R"({"stringValue":"x"})";
    for (int i = 0; i < 70; ++i) v = R"({"arrayValue":{"values":[)" + v + "]}}";
    return v;
  }();
  struct Case {
    std::string body;
    std::string error;
  };
  // Inserts value as raw JSON, so a row can give the member any type. The ids are valid but at
  // least one time is absent, which alone would merely refuse the span. The type error has to win
  // over that and fail the body.
  const auto withSpan = [](std::string_view member, std::string_view value) {
    std::string s = R"({"traceId":"5b8efff798038103d269b633813fc60c","spanId":"eee19b7ec3c1b174",)";
    s.append("\"").append(member).append("\":").append(value).append("}");
    return R"({"resourceSpans":[{"scopeSpans":[{"spans":[)" + s + "]}]}]}";
  };
  // The texts are matched as substrings, so some rows give just the tail of the path to the faulty
  // member. 4294967296 is 2^32, one more than 32 bits hold. 9223372036854775808 is 2^63, one too
  // many for the signed intValue, and so fails the body here, although as an end time it merely
  // refuses the span.
  const Case cases[] = {
      {"", "json: "},
      {"{} x", "json: "},
      {"[]", "otlp: expects an object, got array"},
      {R"({"resourceSpans":{}})", "otlp: resourceSpans: expects a list, got object"},
      {R"({"resourceSpans":[7]})", "otlp: resourceSpans[0]: expects an object, got number"},
      {R"({"resourceSpans":[{"scopeSpans":[{"spans":[true]}]}]})",
       "otlp: resourceSpans[0].scopeSpans[0].spans[0]: expects an object, got bool"},
      {R"({"resourceSpans":[{"resource":{"attributes":[{"key":1}]}}]})",
       "otlp: resourceSpans[0].resource.attributes[0].key: expects a text, got number"},
      {withSpan("traceId", "5"), "spans[0].traceId: expects a text, got number"},
      {withSpan("startTimeUnixNano", "\"12a\""), "spans[0].startTimeUnixNano: expects an unsigned 64-bit integer"},
      {withSpan("startTimeUnixNano", "-1"), "startTimeUnixNano: expects an unsigned 64-bit integer, got number"},
      {withSpan("endTimeUnixNano", "1.5"), "endTimeUnixNano: expects an unsigned 64-bit integer"},
      {withSpan("flags", "4294967296"), "flags: expects an unsigned 32-bit integer"},
      {withSpan("kind", "\"SPAN_KIND_SERVER\""), "spans[0].kind: expects an integer, got string"},
      {withSpan("status", "[]"), "spans[0].status: expects an object, got array"},
      {withSpan("attributes", "{}"), "spans[0].attributes: expects a list, got object"},
      {withSpan("attributes", R"([{"key":"a","value":{"intValue":"9223372036854775808"}}])"),
       "spans[0].attributes[0].value.intValue: expects a 64-bit integer, got string"},
      {withSpan("attributes", R"([{"key":"a","value":{"boolValue":"yes"}}])"),
       "attributes[0].value.boolValue: expects true or false, got string"},
      {withSpan("attributes", R"([{"key":"a","value":"x"}])"),
       "attributes[0].value: expects an attribute value object, got string"},
      {withSpan("attributes", R"([{"key":"a","value":)" + deep + "}]"), "attribute value nested too deeply"},
  };
  for (const Case& c : cases) {
    // Cut short so that the deeply nested body does not flood the output of a failure.
    SCOPED_TRACE(c.body.substr(0, 200));
    const OtlpSpans out = ParseOtlpTraces(c.body, {}, kReceived);
    ASSERT_TRUE(out.err);
    EXPECT_THAT(out.err.Error(), HasSubstr(c.error));
    EXPECT_TRUE(out.records.empty());
    // Nothing is counted on an error, even when the body holds a span that was reached before the
    // fault.
    EXPECT_EQ(out.spans, 0u);
  }
  // A request without spans is a request all the same.
  for (const std::string body : {"{}", R"({"resourceSpans":[]})", R"({"resourceSpans":[{"scopeSpans":null}]})",
                                 R"({"resourceSpans":[{}], "unknown":[1]})"}) {
    SCOPED_TRACE(body);
    // A null list reads as an empty one and unknown members are passed over, so none of these
    // bodies is an error.
    const OtlpSpans out = parse(body);
    EXPECT_EQ(out.spans, 0u);
  }
}

TEST(OtlpTraces, IndexKeysAndResourcePropertiesFollowTheMapping) {
  // Keys under Indexes go to the record's Indexes instead of its Props, whether they come from the
  // span, from its resource or, like span.kind, are derived. ResourceProps names the resource
  // attributes to copy into Props. A resource attribute in neither list, such as process.pid
  // below, is dropped.
  const OtlpMapping mapping{.Indexes = {"user.id", "http.route", "k8s.namespace.name", "span.kind"},
                            .ResourceProps = {"service.version", "host.name"}};
  json::array attrs = Texts({{"user.id", "u-7"}, {"http.route", "/r"}, {"tenant", "t1"}, {"host.name", "span-host"}});
  const auto res = Resource(Texts({{"service.name", "svc"},
                                   {"service.version", "1.2.3"},
                                   {"host.name", "node-1"},
                                   {"k8s.namespace.name", "prod"},
                                   {"process.pid", "42"}}));
  json::object s = span(std::move(attrs));
  const Record r = only(request({s}, res), mapping);
  EXPECT_EQ(r.Indexes,
            (KV{{"user.id", "u-7"}, {"http.route", "/r"}, {"k8s.namespace.name", "prod"}, {"span.kind", "server"}}));
  // The span's own attribute replaces its resource's of the same key.
  EXPECT_EQ(r.Props, (KV{{"tenant", "t1"}, {"service.version", "1.2.3"}, {"host.name", "span-host"}}));
  // Being an index key does not take the attribute away from its field, so "/r" appears in both
  // places.
  EXPECT_EQ(r.HttpRoute, "/r");  // also a field
  // The address follows the resource's host.name, although in Props the span's "span-host"
  // replaced it.
  EXPECT_EQ(r.ServiceAddr, "node-1");
}

TEST(OtlpTraces, RecordsKeepTheColumnLimitsAndParseBackUnchanged) {
  const std::string long300(300, 'x');
  const std::string han = "\xE4\xB8\xAD";
  // 300 characters in 900 bytes. A limit that counted bytes would keep far fewer characters than
  // the 255 expected below.
  std::string han300;
  for (int i = 0; i < 300; ++i) han300 += han;
  json::array attrs = Texts({{"http.request.method", std::string(20, 'M')},
                             {"http.route", han300},
                             {"url.path", long300},
                             {"client.address", long300},
                             {"user_agent.original", long300},
                             {"server.address", long300},
                             {std::string(70, 'k'), long300}});
  // Every text is longer than its limit, so each field checked below has to have been cut.
  const Record r = only(request({span(std::move(attrs))}, Resource(Texts({{"service.name", long300},
                                                                          {"deployment.environment", long300}}))));
  EXPECT_EQ(r.HttpMethod, std::string(16, 'M'));
  // 255 characters are 765 bytes here, hence CharCount. The other texts are ASCII, where size()
  // gives the same number.
  EXPECT_EQ(vantrel::CharCount(r.HttpRoute), 255u);
  EXPECT_EQ(r.APIPath.size(), 255u);
  EXPECT_EQ(r.CliAddr.size(), 64u);
  EXPECT_EQ(r.UserAgent.size(), 255u);
  EXPECT_EQ(r.ServiceAddr.size(), 64u);
  EXPECT_EQ(r.ServiceName.size(), 128u);
  EXPECT_EQ(r.Environ.size(), 32u);
  // The key is cut from 70 to 64 characters and the value from 300 to 256. at() throws if the
  // shortened key is not there.
  EXPECT_EQ(r.Props.at(std::string(64, 'k')).size(), 256u);

  // Written as a submitted record, it reads back as it is: the mapping leaves nothing
  // for ParseRecords to change.
  json::object o{{"traceparent", r.Traceparent}, {"prev_span", r.PrevSpan}, {"environ", r.Environ},
                 {"svcname", r.ServiceName},     {"svcaddr", r.ServiceAddr}, {"http_method", r.HttpMethod},
                 {"http_route", r.HttpRoute},    {"api_path", r.APIPath},    {"cli_addr", r.CliAddr},
                 {"user_agent", r.UserAgent},    {"start_nano", r.StartNano}, {"spent_nano", r.SpentNano},
                 {"logged_nano", r.LoggedNano}};
  json::object props;
  for (const auto& [k, v] : r.Props) props[k] = v;
  o["props"] = std::move(props);
  const vantrel::ParseResult back = vantrel::ParseRecords(json::serialize(json::array{o}));
  ASSERT_FALSE(back.err);
  ASSERT_EQ(back.records.size(), 1u);
  // ParseRecords cuts and drops by its own rules, so equality means that the mapping had already
  // applied them.
  EXPECT_EQ(back.records[0], r);
}

TEST(OtlpTraces, SpansOfSeveralResourcesAndScopesKeepTheirOrder) {
  // The span ids are numbered 1 to 4 in document order across scopes and resources, so the
  // position of a record can be checked against its id.
  json::object scope1{{"spans", json::array{span({}, "0000000000000001"), span({}, "0000000000000002")}}};
  json::object scope2{{"spans", json::array{span({}, "0000000000000003")}}};
  json::object rs1{{"resource", Resource(Texts({{"service.name", "a"}}))},
                   {"scopeSpans", json::array{scope1, scope2}}};
  // This group has no resource at all, and its record is expected to get the name
  // "unknown_service".
  json::object rs2{{"scopeSpans", json::array{json::object{{"spans", json::array{span({}, "0000000000000004")}}}}}};
  const OtlpSpans out = parse(json::serialize(json::object{{"resourceSpans", json::array{rs1, rs2}}}));
  ASSERT_EQ(out.records.size(), 4u);
  const std::string services[] = {"a", "a", "a", "unknown_service"};
  for (size_t i = 0; i < 4; ++i) {
    // Takes the 16 digits of the span id at offset 36. Fifteen zeros and one digit rebuild it,
    // which works for up to nine spans.
    EXPECT_EQ(out.records[i].Traceparent.substr(36, 16), "000000000000000" + std::to_string(i + 1));
    EXPECT_EQ(out.records[i].ServiceName, services[i]);
  }
}

TEST(OtlpTraces, UnstoredLeavesOutStoredIdsInAnyLetterCase) {
  std::vector<Record> records(3);
  records[0].Traceparent = "00-aa-01";
  records[1].Traceparent = "00-BB-01";
  records[2].Traceparent = "00-cc-01";
  // The second record differs from its stored id in letter case alone and is still left out; the
  // third matches exactly. The comparison covers the whole traceparent text, and these short ids
  // need not be well formed.
  const std::vector<Record> left = vantrel::Unstored(records, {"00-bb-01", "00-cc-01"});
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Traceparent, "00-aa-01");
}

}  // namespace
