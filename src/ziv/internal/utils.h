// Small helpers shared inside the framework.
#pragma once

#include <string>
#include <string_view>

#include "platform/form.h"

namespace ziv::internal {

// Standard Base64 (RFC 4648 alphabet, "=" fill).
std::string Base64Std(std::string_view bytes);
// URL-safe Base64 without fill.
std::string Base64URL(std::string_view bytes);

// n bytes from the kernel's secure random source (getrandom(2)); raises when the
// kernel cannot supply them.
std::string RandomBytes(size_t n);

// s without Unicode white space at either end.
std::string_view TrimSpace(std::string_view s);
// s with Unicode lower-case mapping applied.
std::string ToLower(std::string_view s);

// Whether every byte of s is printable ASCII (32..126).
bool IsPrintableASCII(std::string_view s);

// The pairs of a query string as browsers send it: names and values percent-decoded,
// "+" read as a blank, values of a name in the order they came. A pair that does not
// decode, or holds ";", is dropped alone rather than failing the whole query.
platform::Values ReadQuery(std::string_view query);

}  // namespace ziv::internal
