// What the targets that make call records check of them: every text within its column,
// and the records written back as a submitted batch.
#pragma once

#include <cstddef>
#include <string_view>

#include <boost/json.hpp>

#include "common/fuzz.h"
#include "vantrel/parse.h"
#include "vantrel/persist.h"

namespace fuzz {

inline void CheckText(std::string_view text, size_t limit, std::string_view field) {
  Check(vantrel::ValidUTF8(text), "valid UTF-8", field);
  Check(vantrel::CharCount(text) <= limit, "within its column", field);
}

inline void CheckKV(const vantrel::KV& kv, std::string_view field) {
  for (const auto& [k, v] : kv) {
    Check(!k.empty() && !v.empty(), "no empty key or value", field);
    CheckText(k, vantrel::kKeyLimit, field);
    CheckText(v, vantrel::kValueLimit, field);
  }
  for (const auto& [k, v] : vantrel::detail::StoredEntries(kv)) {
    Check(!k.empty() && !v.empty(), "no empty stored key or value", field);
    Check(vantrel::CharCount(k) <= vantrel::kKeyLimit && vantrel::CharCount(v) <= vantrel::kValueLimit,
          "stored entry within its column", field);
  }
}

inline boost::json::object KVJSON(const vantrel::KV& kv) {
  boost::json::object o;
  for (const auto& [k, v] : kv) o[k] = v;
  return o;
}

// The record as /api/submit takes it.
inline boost::json::object RecordJSON(const vantrel::Record& r) {
  return {{"traceparent", r.Traceparent}, {"prev_span", r.PrevSpan},   {"environ", r.Environ},
          {"svcname", r.ServiceName},     {"svcaddr", r.ServiceAddr},  {"http_method", r.HttpMethod},
          {"http_route", r.HttpRoute},    {"api_path", r.APIPath},     {"cli_addr", r.CliAddr},
          {"user_agent", r.UserAgent},    {"indexes", KVJSON(r.Indexes)}, {"props", KVJSON(r.Props)},
          {"args", r.Args},               {"reply", r.Reply},          {"start_nano", r.StartNano},
          {"spent_nano", r.SpentNano},    {"logged_nano", r.LoggedNano}};
}

// The records written as a submitted batch parse again to the same records.
inline void CheckParsesBack(const std::vector<vantrel::Record>& records) {
  boost::json::array batch;
  for (const vantrel::Record& r : records) batch.push_back(RecordJSON(r));
  const std::string text = boost::json::serialize(batch);
  const Exact copy(text);
  const vantrel::ParseResult back = vantrel::ParseRecords(copy.View());
  Check(!back.err, "written records parse again", back.err ? back.err.Error() : "");
  Check(back.records == records, "written records parse to the same records", text);
}

}  // namespace fuzz
