// Spans sent in the OTLP/HTTP JSON encoding (an ExportTraceServiceRequest) read into
// call records, one record a span. docs/OPERATIONS.md ("OpenTelemetry spans") has the
// mapping as a table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "rowmill/oper.h"
#include "vantrel/record.h"
#include "vow/vow.h"

namespace vantrel {

// What becomes of attributes beyond the ones that fill record fields.
struct OtlpMapping {
  // Attribute keys stored as index keys instead of properties: the span's attribute, or
  // its resource's when the span has none of that key. A key that also fills a record
  // field is stored both ways.
  std::vector<std::string> Indexes;
  // Resource attribute keys kept as properties of every span of the resource; other
  // resource attributes fill record fields or are left out.
  std::vector<std::string> ResourceProps;
};

// Why a span was refused, in the order the refusal message names them.
enum class SpanRefusal {
  kTraceID,   // traceId is not 32 hexadecimal digits, or all zero
  kSpanID,    // spanId is not 16 hexadecimal digits, or all zero
  kParentID,  // parentSpanId is neither empty nor 16 hexadecimal digits
  kTimes,     // no start or end time, an end before the start, or a time past 2262
  kRepeated,  // the same trace and span id as an earlier span of the request
  kStored,    // the same trace and span id as a stored record (see StoredIDs)
};
inline constexpr size_t kSpanRefusals = 6;

struct OtlpSpans {
  std::vector<Record> records;                // the spans taken, in the order of the request
  size_t spans = 0;                           // every span of the request
  std::array<size_t, kSpanRefusals> refused{};  // spans refused, by SpanRefusal
  vow::Err err;  // the body is no trace export request; nothing else is set then

  size_t Refused() const;
  // "rejected 3 of 10 spans: 2 without a valid trace id, 1 repeated within the
  // request"; empty when no span was refused.
  std::string RefusalMessage() const;
};

// Reads body, which must be one JSON object (an ExportTraceServiceRequest in the OTLP
// JSON encoding: lowerCamelCase member names, ids in hexadecimal, enums as integers,
// 64-bit integers as numbers or decimal texts; unknown members are ignored), into one
// record per span, following `mapping`. Every record gets logged_nano receivedNano.
// A member of the wrong type, a number out of its field's range, an attribute value
// nested deeper than 64 levels, or text that is not JSON is an error of the whole body
// (err, with the path of the member); a span without valid ids or times, or repeating
// an earlier span's ids, is refused and counted. Records keep the character limits of
// ParseRecords (and 255 for http_route, 16 for http_method, 64 for cli_addr), so they
// are stored as they are. Invalid UTF-8 inside strings becomes U+FFFD.
OtlpSpans ParseOtlpTraces(std::string_view body, const OtlpMapping& mapping, int64_t receivedNano);

// The ids of api_call_record, lower-cased, that equal one of the records'
// traceparents under the column's collation. Raises statement failures.
std::set<std::string> StoredIDs(const std::vector<Record>& records, rowmill::Operator& op,
                                const platform::ContextPtr& ctx);

// The records whose traceparent, lower-cased, is not in `stored`.
std::vector<Record> Unstored(const std::vector<Record>& records, const std::set<std::string>& stored);

}  // namespace vantrel
