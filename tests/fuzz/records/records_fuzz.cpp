// A submitted batch through ParseRecords and the column values of each record as the
// batch writer binds them. Every accepted record keeps the column limits, and the
// records written back as JSON parse again to the same records.
#include "common/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzz::Exact body(std::string_view(reinterpret_cast<const char*>(data), size));
  const vantrel::ParseResult res = vantrel::ParseRecords(body.View());
  if (res.err) {
    fuzz::Check(res.records.empty(), "no records with a decoding error");
    return 0;
  }
  for (const vantrel::Record& r : res.records) {
    fuzz::CheckText(r.Traceparent, SIZE_MAX, "traceparent");
    fuzz::CheckText(r.Environ, vantrel::kEnvironLimit, "environ");
    fuzz::CheckText(r.ServiceName, vantrel::kServiceNameLimit, "svcname");
    fuzz::CheckText(r.ServiceAddr, vantrel::kServiceAddrLimit, "svcaddr");
    fuzz::CheckText(r.APIPath, vantrel::kAPIPathLimit, "api_path");
    fuzz::CheckText(r.UserAgent, vantrel::kUserAgentLimit, "user_agent");
    for (const std::string* s : {&r.PrevSpan, &r.HttpMethod, &r.HttpRoute, &r.CliAddr, &r.Args, &r.Reply}) {
      fuzz::CheckText(*s, SIZE_MAX, "text field");
    }
    fuzz::CheckKV(r.Indexes, "indexes");
    fuzz::CheckKV(r.Props, "props");
    rowmill::Args row;
    vantrel::detail::AppendRecordRow(r, row);
    fuzz::Check(row.size() == vantrel::detail::kRecordParams, "one value per record column");
  }
  fuzz::CheckParsesBack(res.records);
  return 0;
}
