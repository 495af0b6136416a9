// Small helpers shared inside the framework.
#pragma once

#include <string_view>

namespace ziv::internal {

// Whether every byte of s is printable ASCII (32..126).
bool IsPrintableASCII(std::string_view s);

}  // namespace ziv::internal
