// W3C trace context of one request: the trace id shared by the whole distributed call,
// this request's own span id, the caller's span id and the flags byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ziv {

// The bag is arg::Args, named ziv::Args by a using-declaration (arg/args.h); declaring
// a class ziv::Args here instead would clash with it.
namespace arg {
class Args;
}
using arg::Args;
class Reply;

// What a running service says about itself; carried by every trace context when set.
struct ServiceInfo {
  std::string Name;
  std::string Address;
  std::string Version;
  std::string Environ;
};

// Pooled; owned by the request between ApiOnEnter and ApiOnExit (sessions.h) and
// touched only by the thread serving that request.
struct TraceContext {
  const ServiceInfo* Service = nullptr;
  std::unordered_map<std::string, std::string> Props;
  std::unordered_map<std::string, std::string> Indexes;
  std::string TraceId;       // 32 lower-case hex digits
  std::string SpanId;        // 16 lower-case hex digits, new for every request
  std::string Route;         // the endpoint's path pattern
  ziv::Args* Args = nullptr;  // set once the arguments passed validation
  const ziv::Reply* Reply = nullptr;
  std::string ParentSpanId;  // from an incoming traceparent, or empty
  int64_t StartTime = 0;     // ns since the Unix epoch
  int64_t EndTime = 0;
  uint8_t Flags = 0;         // bit 0: sampled

  // "00-<trace id>-<span id>-<flags>", the value that continues this trace downstream.
  std::string Traceparent() const;
  void Prop(std::string_view key, std::string value);
  void Index(std::string_view key, std::string value);

  // Back to the pooled state: no ids, times, flags or references; maps emptied.
  void clear();
};

// Hex text of n bytes from getrandom(2); raises when the system cannot supply them.
std::string newRandomId(size_t n);

// Fills tc from an incoming traceparent value: a well-formed version-00 value keeps its
// trace id and flags and names the caller's span; anything else starts a new trace
// with defaultFlags. The span id is always new.
void initTraceContext(TraceContext& tc, std::string_view traceparent, uint8_t defaultFlags);

}  // namespace ziv
