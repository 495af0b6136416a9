// Cross-origin procedures: run first for every request of every endpoint, they answer
// browsers' cross-origin questions by setting response headers (and, for an admitted
// pre-flight, the status 204).
#pragma once

#include <string>
#include <vector>

#include "platform/http.h"

namespace ziv {

// A cross-origin procedure; may set response headers and write the status.
using CorsHandler = platform::Handler;

// Admits an Origin whose host is one of the parent domains or lies below one of them
// (a dot before the domain). Domains are trimmed and lower-cased; empty ones dropped.
CorsHandler SameOrigin(const std::vector<std::string>& domains);

// Admits every non-empty Origin.
CorsHandler AllowAll();

// The process-wide procedure that endpoints without their own take at their first
// request. Set before serving starts; empty until then.
void SetGlobalPolicy(CorsHandler proc);
const CorsHandler& GlobalPolicy();

}  // namespace ziv
