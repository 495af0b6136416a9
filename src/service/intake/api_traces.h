// /v1/traces: services instrumented with OpenTelemetry export their spans here in the
// OTLP/HTTP JSON encoding; every span becomes a call record (vantrel::ParseOtlpTraces).
// Answers follow that protocol rather than the service's envelope: HTTP status codes,
// an ExportTraceServiceResponse on success, a google.rpc.Status object on failure.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "service/startup/conf.h"
#include "ziv/reply.h"

namespace ziv::api {
class API;
}

namespace vantreld {

// Bodies above this size are refused with 413, gzip bodies by their inflated size: the
// HTTP server's own limit on what it reads.
inline constexpr size_t kTracesBodyLimit = size_t{256} << 20;

// Answers one export request in `r`, storing its spans on `db` following `mapping`:
//  - 403 when intake_from leaves the client out (the message of /api/submit's 403);
//  - 415 for a Content-Type other than application/json (the protobuf encoding
//    included) or a Content-Encoding other than gzip or identity;
//  - 413 for a gzip body that inflates beyond kTracesBodyLimit, 400 for one that is
//    no gzip data, or for a body that is no trace export request;
//  - 200 with {} when every span was stored, or {"partialSuccess": {"rejectedSpans",
//    "errorMessage"}} naming the spans refused (bad ids or times, repeated within the
//    request, or stored already);
//  - 503 when the spans could not be stored (nothing of the request is then).
// The spans taken are written all or nothing through the batch writer of /api/submit
// (storeBatch, vantrel::WriteBatch); when that meets a span stored already, a second
// transaction writes those not stored yet. Failures to store are reported on standard
// error. Thread-safe.
ziv::Reply handleTraces(rowmill::DB& db, const platform::Request& r, const vantrel::OtlpMapping& mapping);

// The endpoint: POST with the body left to handleTraces, no parameters and no access
// check. `settings` gives the otlp section at request time (the configuration is read
// after endpoints are defined): when it is disabled, the path answers 404 as an unknown
// one does. The service registers it at initialisation with the process-wide pool and
// configuration.
std::shared_ptr<ziv::api::API> TracesAPI(std::function<rowmill::DB&()> pool,
                                         std::function<const otlpConfig&()> settings);

}  // namespace vantreld
