// A submitted batch through ParseRecords and the column values of each record as the
// batch writer binds them. Every accepted record keeps the column limits, and the
// records written back as JSON parse again to the same records.
#include <boost/json.hpp>

#include "common/fuzz.h"
#include "vantrel/parse.h"
#include "vantrel/persist.h"

namespace {

namespace json = boost::json;
using vantrel::KV;
using vantrel::Record;

void checkText(std::string_view text, size_t limit, std::string_view field) {
  fuzz::Check(vantrel::ValidUTF8(text), "valid UTF-8", field);
  fuzz::Check(vantrel::CharCount(text) <= limit, "within its column", field);
}

void checkKV(const KV& kv, std::string_view field) {
  for (const auto& [k, v] : kv) {
    fuzz::Check(!k.empty() && !v.empty(), "no empty key or value", field);
    checkText(k, vantrel::kKeyLimit, field);
    checkText(v, vantrel::kValueLimit, field);
  }
  for (const auto& [k, v] : vantrel::detail::StoredEntries(kv)) {
    fuzz::Check(!k.empty() && !v.empty(), "no empty stored key or value", field);
    fuzz::Check(vantrel::CharCount(k) <= vantrel::kKeyLimit && vantrel::CharCount(v) <= vantrel::kValueLimit,
                "stored entry within its column", field);
  }
}

json::object kvJSON(const KV& kv) {
  json::object o;
  for (const auto& [k, v] : kv) o[k] = v;
  return o;
}

json::object recordJSON(const Record& r) {
  return {{"traceparent", r.Traceparent}, {"prev_span", r.PrevSpan},   {"environ", r.Environ},
          {"svcname", r.ServiceName},     {"svcaddr", r.ServiceAddr},  {"http_method", r.HttpMethod},
          {"http_route", r.HttpRoute},    {"api_path", r.APIPath},     {"cli_addr", r.CliAddr},
          {"user_agent", r.UserAgent},    {"indexes", kvJSON(r.Indexes)}, {"props", kvJSON(r.Props)},
          {"args", r.Args},               {"reply", r.Reply},          {"start_nano", r.StartNano},
          {"spent_nano", r.SpentNano},    {"logged_nano", r.LoggedNano}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzz::Exact body(std::string_view(reinterpret_cast<const char*>(data), size));
  const vantrel::ParseResult res = vantrel::ParseRecords(body.View());
  if (res.err) {
    fuzz::Check(res.records.empty(), "no records with a decoding error");
    return 0;
  }
  json::array again;
  for (const Record& r : res.records) {
    checkText(r.Traceparent, SIZE_MAX, "traceparent");
    checkText(r.Environ, vantrel::kEnvironLimit, "environ");
    checkText(r.ServiceName, vantrel::kServiceNameLimit, "svcname");
    checkText(r.ServiceAddr, vantrel::kServiceAddrLimit, "svcaddr");
    checkText(r.APIPath, vantrel::kAPIPathLimit, "api_path");
    checkText(r.UserAgent, vantrel::kUserAgentLimit, "user_agent");
    for (const std::string* s : {&r.PrevSpan, &r.HttpMethod, &r.HttpRoute, &r.CliAddr, &r.Args, &r.Reply}) {
      checkText(*s, SIZE_MAX, "text field");
    }
    checkKV(r.Indexes, "indexes");
    checkKV(r.Props, "props");
    rowmill::Args row;
    vantrel::detail::AppendRecordRow(r, row);
    fuzz::Check(row.size() == vantrel::detail::kRecordParams, "one value per record column");
    again.push_back(recordJSON(r));
  }
  const std::string text = json::serialize(again);
  const fuzz::Exact copy(text);
  const vantrel::ParseResult back = vantrel::ParseRecords(copy.View());
  fuzz::Check(!back.err, "written records parse again", back.err ? back.err.Error() : "");
  fuzz::Check(back.records == res.records, "written records parse to the same records", text);
  return 0;
}
