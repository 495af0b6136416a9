// Plain-text answers of the operator's endpoints (probes, metrics), which are read by
// tools rather than through the JSON envelope.
#pragma once

#include <string_view>

#include "platform/http.h"

namespace vantreld {

// Answers code with text as an uncached text/plain body.
inline void PlainAnswer(platform::ResponseWriter& w, int code, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(code);
  w.Write(text);
}

// True for GET and HEAD; otherwise answers 405 with Allow and returns false.
inline bool ReadOnly(platform::ResponseWriter& w, const platform::Request& r) {
  if (r.method == "GET" || r.method == "HEAD") return true;
  w.Header().Set("Allow", "GET, HEAD");
  PlainAnswer(w, 405, "405 Method Not Allowed\n");
  return false;
}

}  // namespace vantreld
