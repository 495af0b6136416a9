// Helpers around ResponseWriter: plain-text and redirect answers, the base for writers
// that wrap another writer, and content sniffing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/http.h"

namespace platform {

// A writer that passes everything to an inner writer. Wrappers (recorders,
// compressors) derive from it and override only what they change; the inner writer
// must outlive the wrapper.
class ForwardingWriter : public ResponseWriter {
 public:
  explicit ForwardingWriter(ResponseWriter& inner) : inner_(&inner) {}
  Headers& Header() override { return inner_->Header(); }
  void WriteHeader(int code) override { inner_->WriteHeader(code); }
  void Write(std::string_view bytes) override { inner_->Write(bytes); }
  void Flush() override { inner_->Flush(); }
  ResponseWriter& Inner() const { return *inner_; }

 private:
  ResponseWriter* inner_;
};

// Writes text and a line end as the body with status code, "Content-Type:
// text/plain; charset=utf-8" and "X-Content-Type-Options: nosniff". Any
// "Content-Length" the handler set before is removed.
void Error(ResponseWriter& w, std::string_view text, int code);

// The standard not-found answer: 404 "404 page not found".
void NotFound(ResponseWriter& w, const Request& r);

// Redirects to url with code (3xx). A url without scheme that does not begin with "/"
// is resolved against the request path, as browsers would; GET and HEAD get a short
// HTML body naming the target.
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int code);

// The MIME type of data judged from its first 512 bytes: "text/html; charset=utf-8",
// "text/plain; charset=utf-8", an image, font or archive type, or
// "application/octet-stream" when nothing fits. Never reports JSON.
std::string DetectContentType(std::string_view data);

// "Mon, 02 Jan 2006 15:04:05 GMT" for seconds since the Unix epoch.
std::string HTTPDate(long long unixSeconds);
// Seconds since the Unix epoch of an HTTP date (RFC 1123, RFC 850 or asctime form);
// nullopt when it does not parse.
std::optional<long long> ParseHTTPDate(std::string_view text);

// Text with &, <, >, " and ' replaced by HTML character references.
std::string HTMLEscape(std::string_view text);

}  // namespace platform
