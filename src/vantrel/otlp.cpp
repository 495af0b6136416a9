#include "vantrel/otlp.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_set>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "rowmill/record.h"
#include "rowmill/rows.h"
#include "vantrel/parse.h"
#include "vow/text.h"
#include "ziv/json.h"

namespace vantrel {

namespace json = boost::json;

namespace {

// Column widths that ParseRecords leaves to the database; spans are cut to them here.
constexpr size_t kRouteLimit = 255;
constexpr size_t kMethodLimit = 16;
constexpr size_t kCliAddrLimit = 64;
// Attribute values nested deeper than this make the body an error: no instrumentation
// nests values, and the rendering below recurses.
constexpr int kMaxValueDepth = 64;
// Statements that look up stored ids name at most this many at once.
constexpr size_t kLookupChunk = 1000;

constexpr std::string_view kUnknownService = "unknown_service";
constexpr std::string_view kHexDigits = "0123456789abcdef";

// Span kinds and status codes of the OTLP enums.
constexpr int64_t kKindServer = 2;
constexpr std::array<std::string_view, 6> kKindNames = {"", "internal", "server", "client", "producer", "consumer"};
constexpr std::array<std::string_view, 3> kStatusNames = {"", "OK", "ERROR"};

// A body that is no trace export request.
struct Malformed {
  std::string text;
};

// Where a value sits in the request, for error messages: a member of an object or an
// element of a list.
struct Where {
  const Where* up = nullptr;
  std::string_view member;  // empty for a list element
  size_t index = 0;

  // "resourceSpans[0].scopeSpans[1].spans[2].traceId"; "" for the body itself.
  std::string Path() const {
    if (up == nullptr) return std::string(member);
    std::string out = up->Path();
    if (member.empty()) return out + "[" + std::to_string(index) + "]";
    return out.empty() ? std::string(member) : out + "." + std::string(member);
  }
};

[[noreturn]] void malformed(const Where& w, std::string_view want, const json::value& got) {
  throw Malformed{vow::Sprintf("otlp: %s: expects %s, got %s", w.Path(), want, JsonKind(got))};
}

// The member `key` of o; nullptr when it is absent or null (proto3's default value).
const json::value* member(const json::object& o, std::string_view key) {
  const auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return nullptr;
  return &it->value();
}

const json::object* objectAt(const json::object& o, std::string_view key, const Where& w) {
  const json::value* v = member(o, key);
  if (v == nullptr) return nullptr;
  if (!v->is_object()) malformed(Where{&w, key}, "an object", *v);
  return &v->get_object();
}

const json::array* listAt(const json::object& o, std::string_view key, const Where& w) {
  const json::value* v = member(o, key);
  if (v == nullptr) return nullptr;
  if (!v->is_array()) malformed(Where{&w, key}, "a list", *v);
  return &v->get_array();
}

std::string_view textAt(const json::object& o, std::string_view key, const Where& w) {
  const json::value* v = member(o, key);
  if (v == nullptr) return {};
  if (!v->is_string()) malformed(Where{&w, key}, "a text", *v);
  return v->get_string();
}

// Every element of list must be an object; f gets each with its place.
template <class F>
void eachObject(const json::array* list, const Where& listWhere, F&& f) {
  if (list == nullptr) return;
  for (size_t i = 0; i < list->size(); ++i) {
    const Where w{&listWhere, {}, i};
    const json::value& e = (*list)[i];
    if (e.is_null()) continue;
    if (!e.is_object()) malformed(w, "an object", e);
    f(e.get_object(), w);
  }
}

// A decimal text of digits (with a leading "-" for a signed T).
template <class T>
std::optional<T> decimal(std::string_view s) {
  if (s.empty() || s.front() == '+') return std::nullopt;
  T out{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return out;
}

// A JSON number without fraction within [lo, hi), as encoders that write every number
// as a double send it.
std::optional<double> wholeDouble(const json::value& v, double lo, double hi) {
  if (!v.is_double()) return std::nullopt;
  const double d = v.get_double();
  if (!(d >= lo && d < hi) || d != std::trunc(d)) return std::nullopt;
  return d;
}

// An unsigned field (fixed64, fixed32): a JSON integer or a decimal text, at most max.
uint64_t unsignedValue(const json::value& v, uint64_t max, const Where& w) {
  std::optional<uint64_t> n;
  if (v.is_uint64()) n = v.get_uint64();
  else if (v.is_int64() && v.get_int64() >= 0) n = static_cast<uint64_t>(v.get_int64());
  else if (v.is_string()) n = decimal<uint64_t>(v.get_string());
  else if (auto d = wholeDouble(v, 0, 18446744073709551616.0)) n = static_cast<uint64_t>(*d);
  if (!n || *n > max) malformed(w, max == UINT32_MAX ? "an unsigned 32-bit integer" : "an unsigned 64-bit integer", v);
  return *n;
}

uint64_t unsignedAt(const json::object& o, std::string_view key, uint64_t max, const Where& w) {
  const json::value* v = member(o, key);
  return v == nullptr ? 0 : unsignedValue(*v, max, Where{&w, key});
}

// A signed 64-bit field: a JSON integer or a decimal text.
int64_t signedValue(const json::value& v, const Where& w) {
  std::optional<int64_t> n;
  if (v.is_int64()) n = v.get_int64();
  else if (v.is_string()) n = decimal<int64_t>(v.get_string());
  else if (auto d = wholeDouble(v, -9223372036854775808.0, 9223372036854775808.0)) n = static_cast<int64_t>(*d);
  if (!n) malformed(w, "a 64-bit integer", v);
  return *n;
}

// An enum field: integers only, as the encoding requires.
int64_t enumAt(const json::object& o, std::string_view key, const Where& w) {
  const json::value* v = member(o, key);
  if (v == nullptr) return 0;
  if (!v->is_int64()) malformed(Where{&w, key}, "an integer", *v);
  return v->get_int64();
}

// A double field: a JSON number, or a text holding one or "NaN", "Infinity",
// "-Infinity".
double doubleValue(const json::value& v, const Where& w) {
  if (v.is_double()) return v.get_double();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  if (v.is_string()) {
    const std::string_view s = v.get_string();
    if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (s == "Infinity") return std::numeric_limits<double>::infinity();
    if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
    double d = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (!s.empty() && ec == std::errc() && end == s.data() + s.size()) return d;
  }
  malformed(w, "a number", v);
}

// The shortest text that reads back as d ("0.5", "2", "1e+21"); JSON has no form for
// the three values that are not finite, so they are written as texts.
std::string doubleText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

void appendJSONText(std::string& out, std::string_view text) {
  out += json::serialize(json::string_view(text.data(), text.size()));
}

void renderJSON(const json::value& any, const Where& w, int depth, std::string& out);

// The one field an AnyValue holds (the first in this order when it holds several);
// nullptr for an empty value.
struct AnyField {
  std::string_view name;
  const json::value* value = nullptr;
};

AnyField anyField(const json::value& any, const Where& w, int depth) {
  if (depth > kMaxValueDepth) throw Malformed{vow::Sprintf("otlp: %s: attribute value nested too deeply", w.Path())};
  if (!any.is_object()) malformed(w, "an attribute value object", any);
  const json::object& o = any.get_object();
  for (std::string_view name :
       {"stringValue", "boolValue", "intValue", "doubleValue", "arrayValue", "kvlistValue", "bytesValue"}) {
    if (const json::value* v = member(o, name)) return {name, v};
  }
  return {};
}

// The "values" of an arrayValue or kvlistValue.
const json::array* valuesOf(const AnyField& f, const Where& fw) {
  if (!f.value->is_object()) malformed(fw, "an object", *f.value);
  return listAt(f.value->get_object(), "values", fw);
}

// The key of a KeyValue, repaired.
std::string keyOf(const json::object& kv, const Where& w) { return RepairUTF8(textAt(kv, "key", w)); }

// An attribute value inside an array or key-value list, as JSON text.
void renderJSON(const json::value& any, const Where& w, int depth, std::string& out) {
  const AnyField f = anyField(any, w, depth);
  const Where fw{&w, f.name};
  if (f.value == nullptr) {
    out += "null";
  } else if (f.name == "stringValue" || f.name == "bytesValue") {
    if (!f.value->is_string()) malformed(fw, "a text", *f.value);
    appendJSONText(out, RepairUTF8(f.value->get_string()));
  } else if (f.name == "boolValue") {
    if (!f.value->is_bool()) malformed(fw, "true or false", *f.value);
    out += f.value->get_bool() ? "true" : "false";
  } else if (f.name == "intValue") {
    out += std::to_string(signedValue(*f.value, fw));
  } else if (f.name == "doubleValue") {
    const double d = doubleValue(*f.value, fw);
    if (std::isfinite(d)) out += doubleText(d);
    else appendJSONText(out, doubleText(d));
  } else if (f.name == "arrayValue") {
    const json::array* values = valuesOf(f, fw);
    const Where vw{&fw, "values"};
    out += '[';
    for (size_t i = 0; values != nullptr && i < values->size(); ++i) {
      if (i > 0) out += ',';
      renderJSON((*values)[i], Where{&vw, {}, i}, depth + 1, out);
    }
    out += ']';
  } else {  // kvlistValue
    const Where vw{&fw, "values"};
    out += '{';
    bool first = true;
    eachObject(valuesOf(f, fw), vw, [&](const json::object& kv, const Where& kw) {
      if (!first) out += ',';
      first = false;
      appendJSONText(out, keyOf(kv, kw));
      out += ':';
      const json::value* value = member(kv, "value");
      if (value == nullptr) out += "null";
      else renderJSON(*value, Where{&kw, "value"}, depth + 1, out);
    });
    out += '}';
  }
}

// An attribute value as property text: texts as they are, numbers and booleans as
// written in JSON, lists and key-value lists as JSON; "" for an empty value.
std::string attributeText(const json::value& any, const Where& w) {
  const AnyField f = anyField(any, w, 0);
  const Where fw{&w, f.name};
  if (f.value == nullptr) return {};
  if (f.name == "stringValue" || f.name == "bytesValue") {
    if (!f.value->is_string()) malformed(fw, "a text", *f.value);
    return RepairUTF8(f.value->get_string());
  }
  if (f.name == "intValue") return std::to_string(signedValue(*f.value, fw));
  if (f.name == "doubleValue") return doubleText(doubleValue(*f.value, fw));
  std::string out;
  renderJSON(any, w, 0, out);
  return out;
}

// The attributes of a span or resource by key, a later one replacing an earlier.
KV attributes(const json::object& owner, const Where& w) {
  KV out;
  const Where lw{&w, "attributes"};
  eachObject(listAt(owner, "attributes", w), lw, [&](const json::object& kv, const Where& kw) {
    std::string key = keyOf(kv, kw);
    const json::value* value = member(kv, "value");
    out[std::move(key)] = value == nullptr ? std::string() : attributeText(*value, Where{&kw, "value"});
  });
  return out;
}

bool isHex(std::string_view s, size_t digits) {
  if (s.size() != digits) return false;
  bool nonZero = false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    nonZero = nonZero || c != '0';
  }
  return nonZero;
}

bool allZero(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '0'; });
}

// The attributes of one span, read field by field: what a field takes is not repeated
// as a property, unless an index key names it.
class SpanAttributes {
 public:
  explicit SpanAttributes(KV attrs) : attrs_(std::move(attrs)) {}

  // The first of keys with a non-empty value, and the key; ("", "") when none.
  std::pair<std::string, std::string_view> First(std::initializer_list<std::string_view> keys) const {
    for (std::string_view k : keys) {
      const auto it = attrs_.find(std::string(k));
      if (it != attrs_.end() && !it->second.empty()) return {it->second, k};
    }
    return {};
  }
  // The first of keys as First, every one of them taken (they name one thing in the
  // older and newer conventions).
  std::string Take(std::initializer_list<std::string_view> keys) {
    std::string value = First(keys).first;
    for (std::string_view k : keys) taken_.emplace(k);
    return value;
  }
  // The value of key, taken when present.
  std::string TakeOne(std::string_view key) {
    const auto it = attrs_.find(std::string(key));
    if (it == attrs_.end()) return {};
    taken_.emplace(key);
    return it->second;
  }

  // Index keys, then the properties: what was not taken.
  void Into(Record& r, const OtlpMapping& mapping) {
    for (auto& [k, v] : attrs_) {
      if (std::find(mapping.Indexes.begin(), mapping.Indexes.end(), k) != mapping.Indexes.end()) {
        r.Indexes[k] = std::move(v);
      } else if (!taken_.contains(k)) {
        r.Props[k] = std::move(v);
      }
    }
  }

 private:
  KV attrs_;
  std::set<std::string, std::less<>> taken_;
};

// "host:port", an IPv6 address in brackets; the host alone without a port.
std::string hostPort(const std::string& host, const std::string& port) {
  if (host.empty() || port.empty()) return host;
  if (host.find(':') != std::string::npos && host.front() != '[') return "[" + host + "]:" + port;
  return host + ":" + port;
}

// The path of a request target or URL: from the first "/" after the authority (after
// "://" when there is one) up to "?" or "#".
std::string_view pathOf(std::string_view target) {
  if (const size_t scheme = target.find("://"); scheme != std::string_view::npos) {
    const size_t slash = target.find('/', scheme + 3);
    if (slash == std::string_view::npos) return {};
    target.remove_prefix(slash);
  }
  return target.substr(0, target.find_first_of("?#"));
}

// What a resource gives each of its spans.
struct ResourceFields {
  std::string service, environ, host;
  KV attrs;  // every attribute, for index keys
  KV props;  // the attributes kept as properties
};

ResourceFields resourceFields(const json::object* resource, const Where& w, const OtlpMapping& mapping) {
  ResourceFields out;
  if (resource != nullptr) out.attrs = attributes(*resource, w);
  const auto get = [&](std::string_view key) {
    const auto it = out.attrs.find(std::string(key));
    return it == out.attrs.end() ? std::string() : it->second;
  };
  out.service = get("service.name");
  if (out.service.empty()) out.service = kUnknownService;
  out.environ = get("deployment.environment.name");
  if (out.environ.empty()) out.environ = get("deployment.environment");
  out.host = get("host.name");
  for (const std::string& key : mapping.ResourceProps) {
    if (std::string v = get(key); !v.empty()) out.props[key] = std::move(v);
  }
  return out;
}

class Reader {
 public:
  Reader(const OtlpMapping& mapping, int64_t receivedNano, OtlpSpans& out)
      : mapping_(mapping), received_(receivedNano), out_(out) {}

  void Span(const json::object& span, const Where& w, const ResourceFields& res) {
    ++out_.spans;
    const std::string_view traceID = textAt(span, "traceId", w);
    const std::string_view spanID = textAt(span, "spanId", w);
    const std::string_view parentID = textAt(span, "parentSpanId", w);
    const uint64_t flags = unsignedAt(span, "flags", UINT32_MAX, w);
    const uint64_t start = unsignedAt(span, "startTimeUnixNano", UINT64_MAX, w);
    const uint64_t end = unsignedAt(span, "endTimeUnixNano", UINT64_MAX, w);
    const int64_t kind = enumAt(span, "kind", w);
    const std::string_view name = textAt(span, "name", w);
    SpanAttributes attrs(attributes(span, w));
    int64_t statusCode = 0;
    std::string statusMessage;
    if (const json::object* status = objectAt(span, "status", w)) {
      const Where sw{&w, "status"};
      statusCode = enumAt(*status, "code", sw);
      statusMessage = RepairUTF8(textAt(*status, "message", sw));
    }

    // The whole span is read first, so that a malformed member anywhere fails the body.
    if (!isHex(traceID, 32)) return refuse(SpanRefusal::kTraceID);
    if (!isHex(spanID, 16)) return refuse(SpanRefusal::kSpanID);
    if (!parentID.empty() && !isHex(parentID, 16) && !(parentID.size() == 16 && allZero(parentID))) {
      return refuse(SpanRefusal::kParentID);
    }
    constexpr uint64_t kMaxNano = std::numeric_limits<int64_t>::max();
    if (start == 0 || end == 0 || end < start || end > kMaxNano) return refuse(SpanRefusal::kTimes);

    Record r;
    r.Traceparent.reserve(55);
    r.Traceparent.append("00-").append(vow::ToLowerASCII(traceID)).append("-").append(vow::ToLowerASCII(spanID));
    // The low byte holds the W3C trace flags; a span that was exported was recorded,
    // so flags the exporter left unset count as sampled.
    const unsigned traceFlags = static_cast<unsigned>(flags & 0xff);
    if (!seen_.insert(r.Traceparent).second) return refuse(SpanRefusal::kRepeated);
    const unsigned shown = traceFlags == 0 ? 1u : traceFlags;
    r.Traceparent += '-';
    r.Traceparent += kHexDigits[shown >> 4];
    r.Traceparent += kHexDigits[shown & 0xf];
    if (!parentID.empty() && !allZero(parentID)) r.PrevSpan = vow::ToLowerASCII(parentID);
    r.StartNano = static_cast<int64_t>(start);
    r.SpentNano = static_cast<int64_t>(end - start);
    r.LoggedNano = received_;
    r.ServiceName = trunc(res.service, kServiceNameLimit).first;
    r.Environ = trunc(res.environ, kEnvironLimit).first;

    const bool server = kind == kKindServer;
    const std::string method = attrs.Take({"http.request.method", "http.method"});
    r.HttpMethod = trunc(method, kMethodLimit).first;
    r.UserAgent = trunc(attrs.Take({"user_agent.original", "http.user_agent"}), kUserAgentLimit).first;

    KV extra;  // properties the span gives beyond its attributes
    std::string path = attrs.Take({"url.path"});
    if (std::string target = attrs.TakeOne("http.target"); !target.empty()) {
      if (path.empty()) path = pathOf(target);
      // The query stays a property, as url.query holds it in the newer convention.
      if (const size_t q = target.find('?'); q != std::string::npos) {
        if (attrs.First({"url.query"}).first.empty()) extra.emplace("url.query", target.substr(q + 1));
      }
    }
    if (path.empty()) path = pathOf(attrs.First({"url.full", "http.url"}).first);

    std::string route = attrs.Take({"http.route"});
    if (route.empty()) {
      std::string_view rest = name;
      if (!method.empty() && rest.size() > method.size() && rest.substr(0, method.size()) == method &&
          rest[method.size()] == ' ') {
        rest.remove_prefix(method.size() + 1);
      }
      // An HTTP span without a route is named after its method alone ("GET", or "HTTP
      // GET" in older conventions).
      const bool olderName =
          rest.size() == method.size() + 5 && rest.substr(0, 5) == "HTTP " && rest.substr(5) == method;
      const bool methodOnly = !method.empty() && (rest.empty() || rest == method || olderName);
      route = methodOnly && !path.empty() ? path : RepairUTF8(rest);
    }
    r.HttpRoute = trunc(route, kRouteLimit).first;
    r.APIPath = trunc(path.empty() ? route : path, kAPIPathLimit).first;

    std::string svcaddr;
    if (server) {
      if (auto [host, key] = attrs.First({"server.address", "net.host.name"}); !host.empty()) {
        const std::string_view portKey = key == "server.address" ? "server.port" : "net.host.port";
        svcaddr = hostPort(attrs.TakeOne(key), attrs.TakeOne(portKey));
      }
      if (std::string client = attrs.TakeOne("client.address"); !client.empty()) {
        r.CliAddr = hostPort(client, attrs.TakeOne("client.port"));
      } else if (std::string forwarded = attrs.TakeOne("http.client_ip"); !forwarded.empty()) {
        r.CliAddr = std::move(forwarded);
      } else if (std::string peer = attrs.TakeOne("net.peer.ip"); !peer.empty()) {
        r.CliAddr = hostPort(peer, attrs.TakeOne("net.peer.port"));
      }
      r.CliAddr = trunc(r.CliAddr, kCliAddrLimit).first;
    }
    r.ServiceAddr = trunc(svcaddr.empty() ? res.host : svcaddr, kServiceAddrLimit).first;

    if (kind > 0 && kind < static_cast<int64_t>(kKindNames.size())) {
      extra.emplace("span.kind", std::string(kKindNames[static_cast<size_t>(kind)]));
    }
    if (statusCode > 0 && statusCode < static_cast<int64_t>(kStatusNames.size())) {
      extra.emplace("otel.status_code", std::string(kStatusNames[static_cast<size_t>(statusCode)]));
    }
    if (!statusMessage.empty()) extra.emplace("otel.status_description", std::move(statusMessage));

    // Resource properties first, so that span attributes of the same key replace them;
    // index keys the span lacks come from the resource.
    r.Props = res.props;
    for (auto& [k, v] : extra) r.Props[k] = std::move(v);
    attrs.Into(r, mapping_);
    for (const std::string& key : mapping_.Indexes) {
      if (const auto it = r.Indexes.find(key); it != r.Indexes.end() && !it->second.empty()) continue;
      if (const auto it = r.Props.find(key); it != r.Props.end()) {
        r.Indexes[key] = std::move(it->second);
        r.Props.erase(it);
      } else if (const auto at = res.attrs.find(key); at != res.attrs.end()) {
        r.Indexes[key] = at->second;
      }
    }
    normKV(r.Indexes);
    normKV(r.Props);
    out_.records.push_back(std::move(r));
  }

 private:
  void refuse(SpanRefusal why) { ++out_.refused[static_cast<size_t>(why)]; }

  const OtlpMapping& mapping_;
  int64_t received_;
  OtlpSpans& out_;
  std::unordered_set<std::string> seen_;  // "00-<trace>-<span>" of the spans taken
};

}  // namespace

size_t OtlpSpans::Refused() const {
  size_t n = 0;
  for (size_t c : refused) n += c;
  return n;
}

std::string OtlpSpans::RefusalMessage() const {
  static constexpr std::array<std::string_view, kSpanRefusals> kWhy = {
      "without a valid trace id (32 hexadecimal digits, not all zero)",
      "without a valid span id (16 hexadecimal digits, not all zero)",
      "with a parent span id that is not 16 hexadecimal digits",
      "without a start and an end time (end not before start, before the year 2262)",
      "repeating the trace and span id of an earlier span of the request",
      "already stored (the same trace and span id)",
  };
  const size_t total = Refused();
  if (total == 0) return {};
  std::string out = vow::Sprintf("rejected %d of %d spans: ", total, spans);
  bool first = true;
  for (size_t i = 0; i < kSpanRefusals; ++i) {
    if (refused[i] == 0) continue;
    if (!first) out += ", ";
    first = false;
    out += vow::Sprintf("%d %s", refused[i], kWhy[i]);
  }
  return out;
}

OtlpSpans ParseOtlpTraces(std::string_view body, const OtlpMapping& mapping, int64_t receivedNano) {
  OtlpSpans out;
  try {
    json::monotonic_resource mr;
    boost::system::error_code ec;
    // Invalid UTF-8 is repaired per string afterwards.
    const json::value v = ziv::ReadJSON(body, ec, {ziv::JsonExtent::kWhole, ziv::InvalidUTF8::kKeep, &mr});
    if (ec) throw Malformed{"json: " + ec.message()};
    const Where top;
    if (!v.is_object()) throw Malformed{vow::Sprintf("otlp: expects an object, got %s", JsonKind(v))};
    Reader reader(mapping, receivedNano, out);
    const Where rsw{&top, "resourceSpans"};
    eachObject(listAt(v.get_object(), "resourceSpans", top), rsw, [&](const json::object& rs, const Where& rw) {
      const ResourceFields res = resourceFields(objectAt(rs, "resource", rw), Where{&rw, "resource"}, mapping);
      const Where ssw{&rw, "scopeSpans"};
      eachObject(listAt(rs, "scopeSpans", rw), ssw, [&](const json::object& ss, const Where& sw) {
        const Where spw{&sw, "spans"};
        eachObject(listAt(ss, "spans", sw), spw,
                   [&](const json::object& span, const Where& w) { reader.Span(span, w, res); });
      });
    });
  } catch (const Malformed& m) {
    out = OtlpSpans{};
    out.err = vow::Err::New(m.text);
  }
  return out;
}

std::set<std::string> StoredIDs(const std::vector<Record>& records, rowmill::Operator& op,
                                const platform::ContextPtr& ctx) {
  std::set<std::string> out;
  for (size_t from = 0; from < records.size(); from += kLookupChunk) {
    const size_t n = std::min(kLookupChunk, records.size() - from);
    rowmill::Args args;
    args.reserve(n);
    for (size_t i = from; i < from + n; ++i) args.emplace_back(records[i].Traceparent);
    rowmill::FetchRow(
        op.QueryContext(ctx, "SELECT id FROM api_call_record WHERE id IN " + rowmill::Placeholders(n), args),
        [&](const rowmill::Record& row) {
          out.insert(vow::ToLowerASCII(row.Text("id")));
          return true;
        });
  }
  return out;
}

std::vector<Record> Unstored(const std::vector<Record>& records, const std::set<std::string>& stored) {
  std::vector<Record> out;
  out.reserve(records.size());
  for (const Record& r : records) {
    if (!stored.contains(vow::ToLowerASCII(r.Traceparent))) out.push_back(r);
  }
  return out;
}

}  // namespace vantrel
