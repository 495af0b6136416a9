// Static files: content types, conditional requests, byte ranges, directory index
// pages and listings. Large files are streamed, never read whole into memory.
#pragma once

#include <string>
#include <string_view>

#include "platform/http.h"

namespace platform {

// Serves the file or directory name (a path on disk) as the answer to r:
// - r.path ending in "/index.html" is redirected to "./";
// - a directory whose r.path lacks the final "/" is redirected to "<last segment>/"
//   (relative, keeping the query); one with it answers its index.html, else a listing;
// - a file: Content-Type by extension (else sniffed), Last-Modified, If-Modified-Since
//   and the other conditional headers (304, 412), Range (206, 416), HEAD.
// A r.path holding a ".." segment, and a r.path or name holding NUL, are refused with
// 400. When confineTo is given, name must lie inside that directory after symbolic
// links are resolved, checked again on the file opened (else 404).
// Missing files answer 404, unreadable ones 403.
void ServeFile(ResponseWriter& w, const Request& r, const std::string& name,
               std::string_view confineTo = {});

// Serves the files below root at their request paths. The request path is cleaned
// lexically before it is joined to root, and symbolic links that lead outside root
// are refused (404), so no request reaches beyond the root. A path holding NUL is
// refused with 400.
class FileServer {
 public:
  explicit FileServer(std::string root);
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  Handler AsHandler() const;

 private:
  std::string root_;
};

// True when s holds a NUL byte. The system would read such a file name cut short at
// the NUL, so it names another file than the text says: it is never looked up.
bool HoldsNUL(std::string_view s);

// The content type of a file name's extension (".css" -> "text/css; charset=utf-8"),
// from a built-in table of web types and /etc/mime.types; "" when unknown.
std::string TypeByExtension(std::string_view name);

// Lexical cleaning of a slash-separated path: repeated "/" merged, "." removed, ".."
// resolved (never above "/" for an absolute path). "" becomes ".".
std::string CleanPath(std::string_view path);

}  // namespace platform
