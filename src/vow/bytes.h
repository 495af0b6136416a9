// Random bytes from the kernel and the Base64 forms of bytes. Thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vow {

// n bytes from the kernel's cryptographically secure source (getrandom(2)); raises
// vow::Failure "getrandom: <reason>" when the kernel cannot supply them.
std::string RandomBytes(size_t n);

// Standard Base64 (RFC 4648 alphabet, "=" fill): "ab?" -> "YWI/".
std::string Base64Std(std::string_view bytes);
// URL-safe Base64 without fill ("-" and "_" for "+" and "/"): "ab?" -> "YWI_".
std::string Base64URL(std::string_view bytes);

}  // namespace vow
