/*
 * Reads and writes the traceparent text that ties a request to a distributed trace.
 * initTraceContext adopts an incoming value or starts a trace with random ids, and Traceparent
 * formats the result for the next call, naming this request's span instead of the caller's.
 */
#include "ziv/trace.h"

#include "vow/bytes.h"
#include "vow/text.h"
#include "vow/vow.h"

namespace ziv {

namespace {

constexpr char kHex[] = "0123456789abcdef";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool allHex(std::string_view s) {
  for (char c : s) {
    if (hexValue(c) < 0) return false;
  }
  return true;
}

}  // namespace

std::string TraceContext::Traceparent() const {
  std::string out = "00-";
  // 3 for "00-", 32 for the trace id, 16 for the span id, 2 for the flags and 2 dashes make 55.
  out.reserve(55);
  out += TraceId;
  out += '-';
  out += SpanId;
  out += '-';
  out += kHex[Flags >> 4];
  out += kHex[Flags & 0xf];
  return out;
}

void TraceContext::Prop(std::string_view key, std::string value) {
  Props[std::string(key)] = std::move(value);
}

void TraceContext::Index(std::string_view key, std::string value) {
  Indexes[std::string(key)] = std::move(value);
}

// A field added to TraceContext must be reset here too, or a pooled context carries its value into
// the next request.
void TraceContext::clear() {
  Service = nullptr;
  Props.clear();
  Indexes.clear();
  TraceId.clear();
  SpanId.clear();
  Route.clear();
  Args = nullptr;
  Reply = nullptr;
  ParentSpanId.clear();
  StartTime = 0;
  EndTime = 0;
  Flags = 0;
}

std::string newRandomId(size_t n) {
  const std::string bytes = vow::RandomBytes(n);
  std::string out(2 * n, '0');
  for (size_t i = 0; i < n; ++i) {
    // Unsigned, since a negative char would give a negative index into kHex; 0xa7 becomes 'a' then
    // '7'.
    const auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kHex[b >> 4];
    out[2 * i + 1] = kHex[b & 0xf];
  }
  return out;
}

void initTraceContext(TraceContext& tc, std::string_view tp, uint8_t defaultFlags) {
  // The whole value must read 00-<32 hex>-<16 hex>-<2 hex>, letters in either case.
  bool ok = tp.size() == 55 && tp.substr(0, 3) == "00-" && tp[35] == '-' && tp[52] == '-' &&
            allHex(tp.substr(3, 32)) && allHex(tp.substr(36, 16)) && allHex(tp.substr(53, 2));
  // The length was tested first, so the fixed positions were read only from a 55-character value.
  if (ok) {
    tc.TraceId = vow::ToLowerASCII(tp.substr(3, 32));
    tc.ParentSpanId = vow::ToLowerASCII(tp.substr(36, 16));
    // Two digits make one byte: "a1" gives 10 << 4 | 1 = 161.
    tc.Flags = static_cast<uint8_t>(hexValue(tp[53]) << 4 | hexValue(tp[54]));
  } else {
    tc.TraceId = newRandomId(16);
    tc.ParentSpanId.clear();
    tc.Flags = defaultFlags;
  }
  tc.SpanId = newRandomId(8);
}

}  // namespace ziv
