// Entry and exit of a request's trace: the dispatcher opens the trace context once the
// request has a handler and closes it after the reply has been written.
#pragma once

#include <functional>
#include <string_view>

#include "platform/http.h"
#include "ziv/trace.h"

namespace ziv {

// Makes the request's trace context from its Traceparent header (sampled by default
// for every method but GET and HEAD), stamps start time, service and route, and
// attaches it to the request's context. The context stays owned by the request until
// ApiOnExit. Raises when the system's random source fails.
TraceContext* ApiOnEnter(platform::Request& r, std::string_view route);

// Closes the request's trace context, if it has one: runs the exit hook when one is
// installed, then returns the context to the pool (also when the hook raises).
void ApiOnExit(platform::Request& r, const Reply* reply);

// The open trace context of the request, or nullptr.
TraceContext* GetTraceContext(const platform::Request& r);
// The open trace context that ctx (a request's context or one derived from it) carries,
// or nullptr; for outbound calls that continue the trace.
TraceContext* GetTraceContext(const platform::Context& ctx);

// Process-wide settings, to be made before serving starts. This service sets neither.
using ExitHook = std::function<void(platform::Request&, TraceContext&)>;
void SetExitHook(ExitHook hook);
void SetServiceInfo(const ServiceInfo* info);

}  // namespace ziv
