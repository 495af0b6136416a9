#include "vow/text.h"

namespace vow {

namespace {

// The UTF-8 forms of the code points with the Unicode White_Space property. A lead
// byte never continues another sequence, so a match at either end of a text is a whole
// character there.
constexpr std::string_view kUnicodeSpace[] = {
    " ",            "\t",           "\n",           "\v",           "\f",           "\r",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

// Length of the first white space character that `at` accepts, or 0.
template <class At>
size_t spaceLength(At at) {
  for (std::string_view sp : kUnicodeSpace) {
    if (at(sp)) return sp.size();
  }
  return 0;
}

}  // namespace

char ToLowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLowerASCII(c);
  return out;
}

std::string_view TrimASCII(std::string_view s, std::string_view set) {
  size_t b = s.find_first_not_of(set);
  if (b == std::string_view::npos) return s.substr(s.size());
  return s.substr(b, s.find_last_not_of(set) - b + 1);
}

std::string_view TrimSpace(std::string_view s) {
  while (size_t n = spaceLength([&](std::string_view sp) { return s.starts_with(sp); })) s.remove_prefix(n);
  while (size_t n = spaceLength([&](std::string_view sp) { return s.ends_with(sp); })) s.remove_suffix(n);
  return s;
}

}  // namespace vow
