/*
 * Lower-cases text for caseless comparison: pure ASCII takes a shortcut, other text is decoded,
 * mapped and re-encoded one code point at a time with ICU.
 */
#include "ziv/text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "vow/text.h"

namespace ziv {

std::string ToLower(std::string_view s) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return vow::ToLowerASCII(s);
  }
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t n = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < n;) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // U8_NEXT has already moved i past the ill-formed bytes, so they are copied unchanged.
    if (c < 0) {
      out.append(s.substr(start, i - start));
      continue;
    }
    char buf[U8_MAX_LENGTH];
    int32_t len = 0;
    U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(buf), len, u_tolower(c));
    out.append(buf, len);
  }
  return out;
}

}  // namespace ziv
