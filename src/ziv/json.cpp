#include "ziv/json.h"

#include <charconv>
#include <string>

#include <boost/json/stream_parser.hpp>

namespace ziv {

namespace {

// The value of the escape "\uXXXX" at s[i] (s[i] is the backslash), or -1.
long unicodeEscape(const std::string& s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  unsigned v = 0;  // unsigned: no sign is read
  const char* digits = s.data() + i + 2;
  auto [end, ec] = std::from_chars(digits, digits + 4, v, 16);
  if (ec != std::errc() || end != digits + 4) return -1;
  return static_cast<long>(v);
}

// Rewrites every \u escape of an unpaired UTF-16 surrogate inside JSON strings to \ufffd
// (same length), the way lenient JSON readers decode them.
void replaceLoneSurrogates(std::string& s) {
  bool inString = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (!inString) {
      inString = c == '"';
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\') continue;
    const long v = unicodeEscape(s, i);
    if (v < 0) {
      ++i;  // skip the escaped character
      continue;
    }
    if (v >= 0xD800 && v <= 0xDBFF) {
      const long next = unicodeEscape(s, i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        i += 11;  // a proper pair
        continue;
      }
      s.replace(i + 2, 4, "fffd");
    } else if (v >= 0xDC00 && v <= 0xDFFF) {
      s.replace(i + 2, 4, "fffd");
    }
    i += 5;
  }
}

boost::json::value readOnce(std::string_view text, boost::system::error_code& ec, const JsonReading& how) {
  boost::json::parse_options opt;
  opt.max_depth = kMaxJsonDepth;
  opt.allow_invalid_utf8 = how.invalidUTF8 == InvalidUTF8::kKeep;
  boost::json::stream_parser p(how.storage, opt);
  if (how.extent == JsonExtent::kWhole) {
    p.write(text.data(), text.size(), ec);
  } else {
    p.write_some(text.data(), text.size(), ec);
  }
  if (!ec && !p.done()) p.finish(ec);
  if (ec) return nullptr;
  return p.release();
}

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool KeyNames(std::string_view key, std::string_view name) {
  if (key == name) return true;
  // The two letters outside ASCII whose case folding gives an ASCII letter.
  constexpr std::string_view kLongS = "\xC5\xBF";         // U+017F, folds to s
  constexpr std::string_view kKelvin = "\xE2\x84\xAA";  // U+212A, folds to k
  for (char f : name) {
    f = lowerASCII(f);
    if (f == 's' && key.starts_with(kLongS)) {
      key.remove_prefix(kLongS.size());
    } else if (f == 'k' && key.starts_with(kKelvin)) {
      key.remove_prefix(kKelvin.size());
    } else if (!key.empty() && lowerASCII(key.front()) == f) {
      key.remove_prefix(1);
    } else {
      return false;
    }
  }
  return key.empty();
}

const boost::json::value* FindMember(const boost::json::object& o, std::string_view name) {
  const boost::json::value* found = nullptr;
  for (const auto& [k, v] : o) {
    if (KeyNames(std::string_view(k.data(), k.size()), name)) found = &v;
  }
  return found;
}

boost::json::value ReadJSON(std::string_view text, boost::system::error_code& ec, const JsonReading& how) {
  boost::json::value v = readOnce(text, ec, how);
  if (!ec) return v;
  // The reader refuses unpaired surrogate escapes (with various error codes): once
  // more with them repaired, keeping the first error when that fails too.
  std::string fixed(text);
  replaceLoneSurrogates(fixed);
  if (fixed == text) return v;
  boost::system::error_code again;
  boost::json::value repaired = readOnce(fixed, again, how);
  if (again) return v;
  ec = {};
  return repaired;
}

}  // namespace ziv
