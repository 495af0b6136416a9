// /v1/traces bodies through vantrel::ParseOtlpTraces, gzip bodies first through
// ziv::Gunzip: inflating never passes its limit, every span is either a record or
// counted as refused, and every record is one the batch writer stores as it is (valid
// ids, texts within their columns, the same records when written back as a submitted
// batch).
#include <set>

#include "common/records.h"
#include "vantrel/otlp.h"
#include "ziv/api/gzip.h"

namespace {

// A fixed receive time makes a kept input replay the same way, and checkRecord expects it back in
// LoggedNano.
constexpr int64_t kReceived = 1760000000000000000;
constexpr size_t kInflateLimit = 1u << 20;

// An empty text passes, so callers check the length themselves.
bool lowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void checkRecord(const vantrel::Record& r) {
  const std::string_view id = r.Traceparent;
  // The length is 2 + 1 + 32 + 1 + 16 + 1 + 2 = 55, with dashes at 2, 35 and 52. It is tested
  // first so that the indexing here and the substr calls below stay in range.
  fuzz::Check(id.size() == 55 && id.substr(0, 3) == "00-" && id[35] == '-' && id[52] == '-', "traceparent shape", id);
  fuzz::Check(lowerHex(id.substr(3, 32)) && lowerHex(id.substr(36, 16)) && lowerHex(id.substr(53)),
              "traceparent in lower-case hex", id);
  fuzz::Check(r.PrevSpan.empty() || (r.PrevSpan.size() == 16 && lowerHex(r.PrevSpan)), "prev_span", r.PrevSpan);
  fuzz::Check(r.StartNano > 0 && r.SpentNano >= 0 && r.LoggedNano == kReceived, "times");
  fuzz::Check(r.Args.empty() && r.Reply.empty(), "no arguments or reply");
  fuzz::CheckText(r.Environ, vantrel::kEnvironLimit, "environ");
  fuzz::CheckText(r.ServiceName, vantrel::kServiceNameLimit, "svcname");
  fuzz::Check(!r.ServiceName.empty(), "a service name");
  fuzz::CheckText(r.ServiceAddr, vantrel::kServiceAddrLimit, "svcaddr");
  fuzz::CheckText(r.APIPath, vantrel::kAPIPathLimit, "api_path");
  fuzz::CheckText(r.HttpRoute, 255, "http_route");
  fuzz::CheckText(r.HttpMethod, 16, "http_method");
  fuzz::CheckText(r.CliAddr, 64, "cli_addr");
  fuzz::CheckText(r.UserAgent, vantrel::kUserAgentLimit, "user_agent");
  fuzz::CheckKV(r.Indexes, "indexes");
  fuzz::CheckKV(r.Props, "props");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without this, data[0] would be read from an empty input and size - 1 would wrap around.
  if (size == 0) return 0;
  // The first byte chooses: odd, the rest is a gzip body.
  const bool gzip = data[0] & 1;
  const fuzz::Exact input(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  std::string_view body = input.View();
  // Declared outside the branch because body may point into its bytes until the copy below is
  // made.
  ziv::Gunzipped inflated;
  if (gzip) {
    inflated = ziv::Gunzip(body, kInflateLimit);
    fuzz::Check(inflated.bytes.size() <= kInflateLimit, "inflated within the limit");
    if (inflated.outcome != ziv::Gunzipped::Outcome::kDone) {
      fuzz::Check(inflated.bytes.empty(), "nothing kept of a refused body");
      // Comparing the two conditions checks both directions: a corrupt body has an error text, and
      // another refusal, such as one for size, has none.
      fuzz::Check((inflated.outcome == ziv::Gunzipped::Outcome::kCorrupt) == !inflated.error.empty(),
                  "an error for a corrupt body only");
      return 0;
    }
    body = inflated.bytes;
  }

  // The key "k" stands in both lists, so one name can feed the indexes and the resource props. The
  // mapping is built once and shared by later runs.
  static const vantrel::OtlpMapping kMapping{.Indexes = {"user.id", "http.route", "span.kind", "k"},
                                             .ResourceProps = {"service.version", "host.name", "k"}};
  // An inflated body gets its own copy of exact size too, so reading past its end is caught as it
  // is for a plain one.
  const fuzz::Exact copy(body);
  const vantrel::OtlpSpans out = vantrel::ParseOtlpTraces(copy.View(), kMapping, kReceived);
  if (out.err) {
    fuzz::Check(out.records.empty() && out.spans == 0 && out.Refused() == 0, "nothing taken from a refused body");
    return 0;
  }
  // For example, 3 spans with 1 refused must leave 2 records.
  fuzz::Check(out.records.size() + out.Refused() == out.spans, "every span taken or refused");
  fuzz::Check(out.refused[static_cast<size_t>(vantrel::SpanRefusal::kStored)] == 0, "nothing stored yet");
  fuzz::Check(out.RefusalMessage().empty() == (out.Refused() == 0), "a refusal message when refused");
  std::set<std::string> ids;
  for (const vantrel::Record& r : out.records) {
    checkRecord(r);
    // The first 3 + 32 + 1 + 16 = 52 characters leave out the flags, so two records that differ
    // only in flags count as duplicates. checkRecord has already made sure of the length.
    fuzz::Check(ids.insert(r.Traceparent.substr(0, 52)).second, "one record a trace and span id", r.Traceparent);
  }
  fuzz::CheckParsesBack(out.records);
  return 0;
}
