// The texts read at start-up and per request outside the API's own arguments: the
// configuration (YAML), durations, CIDR networks and addresses, Accept-Language and
// traceparent. The first byte picks the reader, the rest is its text.
#include <chrono>
#include <cstdlib>

#include "common/fuzz.h"
#include "service/startup/conf.h"
#include "service/viewer/api_logs.h"
#include "vow/text.h"
#include "vow/vow.h"
#include "ziv/internal/i18n.h"
#include "ziv/ipnet.h"
#include "ziv/trace.h"

namespace {

// The length must be exactly n, so a short or empty id fails even though it holds no wrong
// character.
bool lowerHex(std::string_view s, size_t n) {
  return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a replacement that contains `from` is not
  // replaced again.
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  return s;
}

void config(std::string_view text) {
  vantreld::config c;
  try {
    // A vow::Failure is a normal answer to bad text; an exception of another type leaves the
    // target and ends the run.
    c = vantreld::decodeConfig(text);
  } catch (const vow::Failure&) {
    return;
  }
  for (const std::string& t : c.Trusted) {
    try {
      (void)ziv::ParseCIDR(fuzz::Exact(t).View());
    } catch (const vow::Failure&) {
    }
  }
}

void duration(std::string_view text) {
  std::chrono::nanoseconds d;
  try {
    d = vantreld::parseDuration(text);
  } catch (const vow::Failure&) {
    return;
  }
  const long long ns = d.count();
  if (ns >= 0) {
    // Only durations from zero up must come back exactly; negative ones get just the rounding
    // check below.
    fuzz::Check(vantreld::parseDuration(std::to_string(ns) + "ns").count() == ns, "nanoseconds read back");
  }
  // The list's duration text reads again as a duration within its rounding.
  const std::string shown = vantreld::formatDuration(ns);
  std::chrono::nanoseconds back{};
  try {
    // The micro sign becomes a plain "u" first, so the check does not depend on parseDuration
    // reading that sign.
    back = vantreld::parseDuration(replaceAll(shown, "\u00b5s", "us"));
  } catch (const vow::Failure&) {
    fuzz::Broken("a shown duration reads again", shown);
  }
  // The difference is taken in long double because two 64-bit counts far apart could overflow an
  // integer subtraction.
  const long double diff = std::abs(static_cast<long double>(back.count()) - static_cast<long double>(ns));
  // The extra nanosecond covers small values, where 1% is less than one unit: 50 ns may be off by
  // 0.5 + 1 = 1.5.
  fuzz::Check(diff <= std::abs(static_cast<long double>(ns)) / 100 + 1, "shown duration within 1%", shown);
}

void cidr(std::string_view text) {
  try {
    const ziv::IPNet net = ziv::ParseCIDR(text);
    fuzz::Check(net.bits >= 0 && net.bits <= (net.ip.v4 ? 32 : 128), "prefix length in range");
    fuzz::Check(net.Contains(net.ip), "a network contains its own address", net.String());
    const ziv::IPNet again = ziv::ParseCIDR(fuzz::Exact(net.String()).View());
    fuzz::Check(again.ip == net.ip && again.bits == net.bits, "network written back reads the same", net.String());
  } catch (const vow::Failure&) {
  }
  // This runs on the same text even when ParseCIDR refused it, since the catch above only swallows
  // the failure.
  if (auto ip = ziv::ParseIP(text)) {
    auto again = ziv::ParseIP(fuzz::Exact(ip->String()).View());
    fuzz::Check(again && *again == *ip, "address written back reads the same", ip->String());
  }
  if (auto hp = ziv::SplitHostPort(text)) {
    // The sum is strictly smaller because the separating colon belongs to neither part: "a:1" has
    // 3 bytes and gives 1 + 1 = 2.
    fuzz::Check(hp->first.size() + hp->second.size() < text.size(), "host and port come from the text");
  }
}

void language(std::string_view text) {
  const std::string tag = ziv::MatchAcceptLanguage(text);
  fuzz::Check(!tag.empty(), "a language always matches", text);
}

void traceparent(std::string_view text, uint8_t flags) {
  ziv::TraceContext tc;
  ziv::initTraceContext(tc, text, flags);
  fuzz::Check(lowerHex(tc.TraceId, 32) && lowerHex(tc.SpanId, 16), "ids in lower-case hex", tc.Traceparent());
  // An empty parent span means the text was not taken, so there is nothing sent to compare with.
  if (tc.ParentSpanId.empty()) {
    fuzz::Check(tc.Flags == flags, "a new trace takes the default flags");
    return;
  }
  fuzz::Check(lowerHex(tc.ParentSpanId, 16), "parent span in lower-case hex", tc.ParentSpanId);
  // The text is lowered before comparing because the ids are kept in lower case. The flags start
  // at 3 + 32 + 1 + 16 + 1 = 53.
  const std::string sent = vow::ToLowerASCII(text);
  fuzz::Check(sent == "00-" + tc.TraceId + "-" + tc.ParentSpanId + "-" + sent.substr(53), "trace taken as sent", sent);
  fuzz::Check(vow::Sprintf("%02x", tc.Flags) == sent.substr(53), "flags taken as sent", sent);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t which = in.Byte();
  const fuzz::Exact text(in.Rest());
  // The selector byte also serves as the default flags of traceparent: 9 % 5 = 4 picks that reader
  // with flags 9.
  switch (which % 5) {
    case 0: config(text.View()); break;
    case 1: duration(text.View()); break;
    case 2: cidr(text.View()); break;
    case 3: language(text.View()); break;
    case 4: traceparent(text.View(), which); break;
  }
  return 0;
}
