/*
 * Turns a Boost.JSON value into text by recursive descent. WriteJSON starts with an empty string
 * at depth 0; write picks the form by kind and calls itself for elements and members, while the
 * string and number writers append to that same string, passed by reference all the way down. The
 * layout touches only newline and the blank after a member's colon. A number that cannot be
 * written throws out of the whole descent, so the partial text is dropped and no caller sees it.
 */
#include "ziv/internal/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <boost/json/value.hpp>

#include "vow/vow.h"

namespace ziv::internal {

namespace {

constexpr std::string_view kIndentUnit = "    ";

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t utf8Len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n;
  unsigned cp;
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII, so the range
  // check further down needs no case for two bytes.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // Must come before the loop, which reads up to n - 1 bytes past i: a three-byte lead at index 2
  // of a four-byte text gives 5 > 4 and is refused.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Refuses overlong forms, values past the end of Unicode and UTF-16 surrogates: E0 80 80 decodes
  // to 0, below 0x800, and ED A0 80 decodes to 0xD800.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

void writeString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = utf8Len(s, i);
    if (n == 0) {
      // Invalid UTF-8 cannot travel in JSON text: each bad byte becomes U+FFFD.
      out += "\\ufffd";
      // Steps over one byte only, so a valid character right after a broken sequence survives: E2
      // 80 followed by "A" gives two replacements and then A.
      ++i;
      continue;
    }
    std::string_view seq = s.substr(i, n);
    // U+2028 and U+2029 end lines in JavaScript; escape them for script consumers.
    if (seq == "\xE2\x80\xA8") out += "\\u2028";
    else if (seq == "\xE2\x80\xA9") out += "\\u2029";
    else out += seq;
    i += n;
  }
  out += '"';
}

void writeDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    throw vow::Failure(vow::Sprintf("json: unsupported value: %v", d));
  }
  char buf[64];
  double a = std::fabs(d);
  // Plain notation is kept for 1e-6 up to but not including 1e21, which also bounds the digits so
  // that they fit buf. Zero is excluded by hand, since it is below 1e-6 and would otherwise come
  // out as "0e+00".
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // "1e-07" reads better as "1e-7".
    auto e = s.find('e');
    // The size test holds only for a sign and two digits after the e, so a three-digit exponent
    // such as "1e-100" stays whole.
    if (e != std::string::npos && s.size() == e + 4 && s[e + 2] == '0') s.erase(e + 2, 1);
    out += s;
    return;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

// depth is the level of what follows the line break, so elements pass depth + 1 and a closing
// bracket passes its container's own depth.
void newline(std::string& out, JsonLayout layout, int depth) {
  if (layout == JsonLayout::kCompact) return;
  out += '\n';
  for (int i = 0; i < depth; ++i) out += kIndentUnit;
}

void write(std::string& out, const boost::json::value& v, JsonLayout layout, int depth) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; return;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; return;
    case boost::json::kind::int64: out += std::to_string(v.get_int64()); return;
    case boost::json::kind::uint64: out += std::to_string(v.get_uint64()); return;
    case boost::json::kind::double_: writeDouble(out, v.get_double()); return;
    case boost::json::kind::string: writeString(out, v.get_string()); return;
    case boost::json::kind::array: {
      const auto& a = v.get_array();
      // Leaves before any line break is written, so an empty array stays "[]" in the indented
      // layout too.
      if (a.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : a) {
        if (!first) out += ',';
        first = false;
        newline(out, layout, depth + 1);
        write(out, e, layout, depth + 1);
      }
      newline(out, layout, depth);
      out += ']';
      return;
    }
    case boost::json::kind::object: {
      const auto& o = v.get_object();
      if (o.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& m : o) {
        if (!first) out += ',';
        first = false;
        newline(out, layout, depth + 1);
        writeString(out, m.key());
        out += layout == JsonLayout::kCompact ? ":" : ": ";
        write(out, m.value(), layout, depth + 1);
      }
      newline(out, layout, depth);
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string WriteJSON(const boost::json::value& v, JsonLayout layout) {
  std::string out;
  write(out, v, layout, 0);
  return out;
}

}  // namespace ziv::internal
