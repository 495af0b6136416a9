// Query strings, URL-encoded and multipart forms, and media types.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.h"
#include "platform/http.h"

namespace platform {

// Form or query values: each name with its values in the order they came.
using Values = std::map<std::string, std::vector<std::string>, std::less<>>;

// Parses "a=1&b=x+y&a=%41": names and values percent-decoded, "+" read as a blank,
// empty pairs skipped. Raises on a malformed escape (invalid URL escape "%zz") and on a
// ";" separator.
Values ParseQuery(std::string_view query);

// "%41+b" -> "A b" for query components; raises on a malformed escape.
std::string QueryUnescape(std::string_view text);
// The inverse of QueryUnescape.
std::string QueryEscape(std::string_view text);
// Percent-decoding of a path ("+" stays); raises on a malformed escape.
std::string PathUnescape(std::string_view text);
// Escapes what may not stand in a path segment ("a b/c" -> "a%20b%2Fc").
std::string PathEscape(std::string_view text);

// A parsed Content-Type or Content-Disposition value.
struct MediaType {
  std::string type;  // lower-cased: "multipart/form-data"
  std::map<std::string, std::string, std::less<>> params;  // names lower-cased
};

// Parses `text/html; charset="utf-8"`. Raises on a missing or malformed type and on a
// malformed or repeated parameter.
MediaType ParseMediaType(std::string_view value);

// Bodies of URL-encoded forms above this size are refused.
inline constexpr std::size_t kMaxFormBytes = 10u << 20;
// The default memory budget of a multipart form.
inline constexpr std::size_t kMultipartMemory = 10u << 20;

// The form values of r: for POST, PUT and PATCH with Content-Type
// "application/x-www-form-urlencoded" the body fields first, then the query values;
// otherwise the query values alone. Raises on a malformed body or query and on a body
// above kMaxFormBytes ("http: POST too large").
Values ParseForm(const Request& r);

// An uploaded file of a multipart form. Kept in memory while the form's memory budget
// allows, in an anonymous temporary file (gone when closed) beyond that.
class FormFile {
 public:
  FormFile(std::string filename, Headers header);

  const std::string& Filename() const { return filename_; }
  const Headers& Header() const { return header_; }
  std::uint64_t Size() const { return size_; }
  // The whole content (read back from the temporary file when spilled).
  std::string Content() const;

  // Appends bytes, moving to a temporary file once memory exceeds budget. Raises on
  // an I/O error.
  void Append(std::string_view bytes, std::size_t memoryBudget);

 private:
  std::string filename_;
  Headers header_;
  std::uint64_t size_ = 0;
  std::string data_;
  Fd fd_;  // the temporary file once spilled
};

struct MultipartForm {
  Values value;  // text fields, then the query values
  std::map<std::string, std::vector<FormFile>, std::less<>> file;
};

// Parses a "multipart/form-data" body of r. Text fields become values (followed by the
// query values, as in ParseForm); parts with a file name become files and are never
// values. Up to maxMemory bytes of files stay in memory; text fields may take
// maxMemory plus 10 MiB in all. Raises when r is not multipart ("request Content-Type
// isn't multipart/form-data"), on a missing boundary, a malformed body, or text fields
// beyond their limit ("multipart: message too large").
MultipartForm ParseMultipartForm(const Request& r, std::size_t maxMemory = kMultipartMemory);

}  // namespace platform
