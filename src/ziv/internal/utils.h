// Small helpers shared inside the framework.
#pragma once

#include <string>
#include <string_view>

namespace ziv::internal {

// Standard Base64 (RFC 4648 alphabet, "=" fill).
std::string Base64Std(std::string_view bytes);
// URL-safe Base64 without fill.
std::string Base64URL(std::string_view bytes);

// n bytes from the kernel's secure random source (getrandom(2)); raises when the
// kernel cannot supply them.
std::string RandomBytes(size_t n);


// Whether every byte of s is printable ASCII (32..126).
bool IsPrintableASCII(std::string_view s);

}  // namespace ziv::internal
