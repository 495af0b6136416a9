#include "service/intake/api_traces.h"

#include <chrono>
#include <optional>
#include <set>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "platform/form.h"
#include "platform/http.h"
#include "platform/response.h"
#include "rowmill/errors.h"
#include "rowmill/trans.h"
#include "service/intake/api_submit.h"
#include "service/ops/metrics.h"
#include "vantrel/batch.h"
#include "vantrel/otlp.h"
#include "vow/text.h"
#include "ziv/api/api.h"
#include "ziv/api/gzip.h"
#include "ziv/handler/handler.h"
#include "ziv/register.h"

namespace vantreld {

namespace {

// google.rpc.Code values of the failure answers. Clients go by the HTTP status; the
// code is for people reading the answer.
enum class RpcCode {
  kInvalidArgument = 3,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
};

ziv::Reply jsonReply(int status, const boost::json::object& body) {
  return ziv::RawReply(status).WithMimeType("application/json").WithData(ziv::Bytes{boost::json::serialize(body)});
}

// A failure answer: the HTTP status and a google.rpc.Status object.
ziv::Reply failure(int status, RpcCode code, const std::string& message) {
  return jsonReply(status, {{"code", static_cast<int>(code)}, {"message", message}});
}

// The media type of the Content-Type header, lower-cased; "" when there is none or it
// does not parse.
std::string mediaType(const platform::Request& r) {
  try {
    return platform::ParseMediaType(r.header.Get("Content-Type")).type;
  } catch (const std::exception&) {
    return {};
  }
}

// MySQL's error number for a row whose key is taken.
constexpr unsigned kDuplicateKey = 1062;

int64_t nowNano() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

namespace {

ziv::Reply answerTraces(rowmill::DB& db, const platform::Request& r, const vantrel::OtlpMapping& mapping,
                        const intakeCounters& counted) {
  if (const std::optional<std::string> client = refusedClient(r)) {
    return failure(403, RpcCode::kPermissionDenied, vow::Sprintf(kOutsideIntakeFrom, *client));
  }
  if (const std::string media = mediaType(r); media != "application/json") {
    if (media == "application/x-protobuf") {
      return failure(415, RpcCode::kUnimplemented,
                     "the protobuf encoding (application/x-protobuf) is not accepted: "
                     "export spans in the JSON encoding (application/json)");
    }
    return failure(415, RpcCode::kUnimplemented,
                   vow::Sprintf("Content-Type %q is not accepted: export spans in the JSON encoding (application/json)",
                                r.header.Get("Content-Type")));
  }

  std::string_view body = r.body;
  ziv::Gunzipped inflated;
  const std::string coding = vow::ToLowerASCII(vow::TrimSpace(r.header.Get("Content-Encoding")));
  if (coding == "gzip" || coding == "x-gzip") {
    inflated = ziv::Gunzip(r.body, kTracesBodyLimit);
    if (inflated.outcome == ziv::Gunzipped::Outcome::kTooLarge) {
      return failure(413, RpcCode::kResourceExhausted,
                     vow::Sprintf("the body inflates to more than %d bytes", kTracesBodyLimit));
    }
    if (inflated.outcome == ziv::Gunzipped::Outcome::kCorrupt) {
      return failure(400, RpcCode::kInvalidArgument, inflated.error);
    }
    body = inflated.bytes;
  } else if (!coding.empty() && coding != "identity") {
    return failure(415, RpcCode::kUnimplemented,
                   vow::Sprintf("Content-Encoding %q is not accepted: send the body as it is or gzip-compressed",
                                r.header.Get("Content-Encoding")));
  }

  vantrel::OtlpSpans spans = vantrel::ParseOtlpTraces(body, mapping, nowNano());
  // A body that can never be stored is refused for good: 400 is not retried.
  if (spans.err) return failure(400, RpcCode::kInvalidArgument, spans.err.Error());

  if (!spans.records.empty()) {
    size_t stored = 0;
    const vow::Err err = vow::Catch([&] {
      try {
        storeBatch(db, r, counted, "spans", spans.records.size(), [&](rowmill::Tx& tx, const platform::ContextPtr& ctx) {
          vantrel::WriteBatch(spans.records, tx, ctx);
        });
      } catch (const rowmill::Error& e) {
        // Repeats within the request were refused, so a duplicate is a span stored
        // already: the request was sent again after an answer that got lost, or that
        // said 503 after the commit had happened. Those spans are counted, the others
        // written; the look-up is left to this rare case.
        if (e.Number() != kDuplicateKey) throw;
        storeBatch(db, r, counted, "spans", spans.records.size(), [&](rowmill::Tx& tx, const platform::ContextPtr& ctx) {
          const std::set<std::string> known = vantrel::StoredIDs(spans.records, tx, ctx);
          stored = known.size();
          if (known.size() < spans.records.size()) {
            vantrel::WriteBatch(vantrel::Unstored(spans.records, known), tx, ctx);
          }
        });
      }
    });
    // Nothing of the request was stored, and every failure here passes (a lost
    // connection, a lock wait, the deadline): 503 asks the exporter to try again.
    if (err) {
      counted.BatchesFailed.Add();
      counted.RecordsFailed.Add(static_cast<double>(spans.records.size()));
      return failure(503, RpcCode::kUnavailable, "the spans could not be stored, try again: " + err.Error());
    }
    spans.refused[static_cast<size_t>(vantrel::SpanRefusal::kStored)] = stored;
    counted.BatchesStored.Add();
    counted.RecordsStored.Add(static_cast<double>(spans.records.size() - stored));
  }
  counted.RecordsRefused.Add(static_cast<double>(spans.Refused()));
  if (spans.records.empty() && spans.Refused() > 0) counted.BatchesRefused.Add();

  boost::json::object answer;
  if (const size_t refused = spans.Refused(); refused > 0) {
    // An int64 member: a decimal text in the JSON encoding.
    answer["partialSuccess"] = {{"rejectedSpans", std::to_string(refused)}, {"errorMessage", spans.RefusalMessage()}};
  }
  return jsonReply(200, answer);
}

}  // namespace

ziv::Reply handleTraces(rowmill::DB& db, const platform::Request& r, const vantrel::OtlpMapping& mapping) {
  const intakeCounters& counted = IntakeCounters("otlp");
  ziv::Reply reply = answerTraces(db, r, mapping, counted);
  // Refusals of the whole request; those of single spans and the outcomes of stored
  // and failed batches are counted where they are known.
  if (reply.Code() >= 400 && reply.Code() < 500) counted.BatchesRefused.Add();
  return reply;
}

std::shared_ptr<ziv::api::API> TracesAPI(std::function<rowmill::DB&()> pool,
                                         std::function<const otlpConfig&()> settings) {
  return ziv::api::New("/v1/traces")
      ->WithRawJSONBody()
      ->WithHandlers(
          ziv::handler::POST()
              .WithHelp("接收 OpenTelemetry 跨度（OTLP/HTTP 的 JSON 编码，可 gzip 压缩）：每个跨度存为一条调用记录，"
                        "整批存储或整批失败；应答遵循 OTLP/HTTP")
              .WithRawReplies()
              .WithPanicHandler([](platform::ResponseWriter& w, const std::exception_ptr&) {
                ziv::Reply rep = failure(500, RpcCode::kInternal, std::string(ziv::handler::kTechnicalIssue));
                rep.Emit(w);
                return rep;
              })
              .WithActions([pool = std::move(pool), settings = std::move(settings)](
                               ziv::arg::Args&, platform::ResponseWriter& w,
                               platform::Request& r) -> ziv::handler::ActionResult {
                const otlpConfig& cfg = settings();
                if (!cfg.Enabled) {
                  platform::NotFound(w, r);
                  return ziv::handler::Nothing{};
                }
                ziv::Reply reply = handleTraces(pool(), r, cfg.Mapping);
                if (reply.Code() == 503) w.Header().Set("Retry-After", "1");
                return reply;
              }));
}

namespace {

const ziv::Registrar kTracesRegistrar("/v1/traces", [] {
  ziv::Register(TracesAPI(&ServicePool, []() -> const otlpConfig& { return Config().Otlp; }));
});

}  // namespace

}  // namespace vantreld
