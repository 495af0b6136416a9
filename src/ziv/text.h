// Unicode lower-casing for text that is compared without regard to case: argument
// names and the user's own search texts, which need not be ASCII. (Protocol names,
// hosts and header names are ASCII: vow::ToLowerASCII.)
#pragma once

#include <string>
#include <string_view>

namespace ziv {

// s with the simple Unicode lower-case mapping (one code point to one code point)
// applied; bytes that are not UTF-8 stay as they are. Thread-safe.
std::string ToLower(std::string_view s);

}  // namespace ziv
