// Plain text helpers every module uses: ASCII case and trimming, and trimming of
// Unicode white space. All are pure functions of their arguments and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace vow {

// The white space of the C locale: blank, tab, line feed, carriage return, vertical
// tab, form feed.
inline constexpr std::string_view kASCIISpace = " \t\r\n\v\f";

// 'A'..'Z' as 'a'..'z'; every other byte, UTF-8 included, unchanged.
char ToLowerASCII(char c);
std::string ToLowerASCII(std::string_view s);

// s without the bytes of `set` at either end: a view into s.
std::string_view TrimASCII(std::string_view s, std::string_view set = kASCIISpace);

// s without Unicode white space (the White_Space property: the ASCII white space, NEL,
// no-break and other space separators, line and paragraph separators) at either end:
// a view into s. Bytes that are not UTF-8 are not white space.
std::string_view TrimSpace(std::string_view s);

}  // namespace vow
