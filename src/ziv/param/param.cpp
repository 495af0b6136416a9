/*
 * Turns request texts into numbers and booleans, splits help texts into paragraphs and builds the
 * text checkers. A parameter's Parse reaches the literal parsers through detail::convert, which
 * settles empty texts first; Parse catches what they raise and makes it the "is not valid"
 * message. The integer parsers handle the sign themselves and leave the digits to parseMagnitude.
 * Help and rule texts go through formatParagraphs, which formats and then calls Segment. No state
 * is kept between calls.
 */
#include "ziv/param/param.h"

#include <cmath>

#include "vow/text.h"
#include "ziv/internal/i18n.h"
#include "ziv/text.h"

namespace ziv::param {

namespace {

[[noreturn]] void syntaxError(std::string_view fn, std::string_view s) {
  throw vow::Failure(vow::Sprintf("%s: parsing %q: invalid syntax", fn, s));
}

[[noreturn]] void rangeError(std::string_view fn, std::string_view s) {
  throw vow::Failure(vow::Sprintf("%s: parsing %q: value out of range", fn, s));
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // 99 lies above the bases in use, so the caller's d >= base test turns away foreign characters
  // and too large digits alike: 'g' gives 16 and fails in base 16.
  return 99;
}

// An unsigned integer literal without sign: decimal, or 0x/0b/0o/0 base prefixes, with
// single underscores between digits or right after a prefix. Returns false on
// overflow; raises on syntax errors (fn and whole name the input for the message).
bool parseMagnitude(std::string_view s, std::string_view fn, std::string_view whole, unsigned long long* out) {
  if (s.empty()) syntaxError(fn, whole);
  int base = 10;
  size_t i = 0;
  bool prefixed = false;
  if (s[0] == '0' && s.size() > 1) {
    // Setting bit 0x20 lower-cases a letter, so 0X, 0B and 0O work too.
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16, i = 2, prefixed = true;
    else if (p == 'b') base = 2, i = 2, prefixed = true;
    else if (p == 'o') base = 8, i = 2, prefixed = true;
    else base = 8, i = 1, prefixed = true;  // a bare leading zero means octal
  }
  // '0' after a prefix or digit, '_' after an underscore.
  char saw = prefixed ? '0' : '^';
  bool anyDigit = base == 8 && i == 1;  // the leading zero itself counts as a digit
  bool overflow = false;
  unsigned long long v = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      if (saw != '0') syntaxError(fn, whole);
      saw = '_';
      continue;
    }
    int d = digitValue(c);
    if (d >= base) syntaxError(fn, whole);
    saw = '0';
    anyDigit = true;
    // v * base + d would pass the 64-bit limit exactly when v exceeds (max - d) / base, so the
    // test comes before the multiplication. The scan goes on after an overflow, so a bad character
    // further along is still reported as a syntax error, not a range error.
    if (v > (~0ULL - static_cast<unsigned>(d)) / static_cast<unsigned>(base)) overflow = true;
    else v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
  }
  // A trailing underscore ("1_") or a prefix with no digits ("0x") shows only once the loop has
  // ended.
  if (saw == '_' || !anyDigit) syntaxError(fn, whole);
  *out = v;
  return !overflow;
}

// Unicode simple case folding of a whole text, for case-insensitive comparison.
std::string fold(std::string_view s) { return ToLower(s); }

}  // namespace

namespace detail {

long long parseSigned(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  unsigned long long mag = 0;
  if (!parseMagnitude(body, "ParseInt", s, &mag)) rangeError("ParseInt", s);
  if (neg) {
    // The negative side reaches one further than the positive: "-9223372036854775808" gives mag
    // 2^63, and 0 - mag wraps to 2^63, which the cast reads as the smallest long long. Negating a
    // signed value would overflow there.
    if (mag > 9223372036854775808ULL) rangeError("ParseInt", s);
    return static_cast<long long>(0ULL - mag);
  }
  if (mag > 9223372036854775807ULL) rangeError("ParseInt", s);
  return static_cast<long long>(mag);
}

unsigned long long parseUnsigned(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) syntaxError("ParseUint", s);
  unsigned long long mag = 0;
  if (!parseMagnitude(s, "ParseUint", s, &mag)) rangeError("ParseUint", s);
  return mag;
}

double parseFloat64(std::string_view s) {
  double v = 0;
  std::string err;
  if (!arg::parseFloatLiteral(s, &v, &err)) throw vow::Failure(err);
  return v;
}

float parseFloat32(std::string_view s) {
  double v = parseFloat64(s);
  constexpr double kMaxFloat32 = 3.4028234663852886e38;
  // Written as a negated <= so that NaN, for which <= is false, is refused along with infinity and
  // values beyond the largest finite float.
  if (!(std::fabs(v) <= kMaxFloat32)) outOfRange("float32");
  return static_cast<float>(v);
}

bool parseBool(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue) {
    if (s == t) return true;
  }
  for (auto f : kFalse) {
    if (s == f) return false;
  }
  syntaxError("ParseBool", s);
}

void outOfRange(std::string_view typeName) { throw vow::Failure(std::string(typeName) + " out of range"); }

std::string trimRequiredMessage(std::string_view m) { return std::string(vow::TrimSpace(m)); }

}  // namespace detail

std::vector<std::string> formatParagraphs(const PrinterPtr& printer, std::string_view text,
                                          const std::vector<vow::Arg>& args) {
  // Formatting precedes the split, so blank lines brought in by an argument also separate
  // paragraphs.
  std::string s = printer ? printer->Sprintf(text, args) : vow::Format(text, args);
  return Segment(s);
}

std::vector<std::string> Segment(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r') clean += c;
  }
  std::vector<std::string> out;
  // Views into clean, which must stay unchanged until the last close().
  std::vector<std::string_view> para;
  auto close = [&] {
    if (para.empty()) return;
    std::string_view first = para.front();
    std::string_view indent = first.substr(0, first.find_first_not_of(vow::kASCIISpace));
    std::string joined;
    for (size_t i = 0; i < para.size(); ++i) {
      std::string_view line = para[i];
      // With the lines "  a", "    b" and " c" the indent is two spaces and the result is "a", "
      // b" and " c"; the last is kept whole because it doesn't repeat the full indent.
      if (!indent.empty() && line.substr(0, indent.size()) == indent) line.remove_prefix(indent.size());
      if (i > 0) joined += '\n';
      joined += line;
    }
    out.push_back(std::move(joined));
    para.clear();
  };
  std::string_view rest = clean;
  while (true) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    std::string_view trimmed = vow::TrimSpace(line);
    if (trimmed.empty()) {
      close();
    } else {
      // Drop the white space at the end of the line only.
      size_t end = static_cast<size_t>(trimmed.data() + trimmed.size() - line.data());
      para.push_back(line.substr(0, end));
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  close();
  return out;
}

checker<std::string> TextIsOneOf(std::vector<std::string> options) {
  std::string listed;
  for (const auto& o : options) {
    // Each entry has its quotes, so listed is empty only before the first one, even when an option
    // is an empty text.
    if (!listed.empty()) listed += ", ";
    listed += vow::Sprintf("'%v'", o);
  }
  std::vector<std::string> folded;
  folded.reserve(options.size());
  for (const auto& o : options) folded.push_back(fold(o));
  // listed is passed as an argument, not joined into the rule format, so a % in an option isn't
  // read as a verb. Without options the check refuses every value.
  return NewChecker<std::string>(
      [folded = std::move(folded)](const std::string& v) {
        CheckResult r;
        std::string f = fold(v);
        for (const auto& o : folded) {
          if (o == f) return r;
        }
        r.mesg = "case-insensitive text '%[2]v' is not allowed";
        r.args = {vow::Arg(v)};
        return r;
      },
      "one of: %s (case-insensitive)", listed);
}

checker<std::string> TextHasPrefix(std::string prefix, PrefixCase mode) {
  std::string rule = mode == PrefixCase::kInsensitive ? "has prefix: %s (case insensitive)" : "has prefix: %s";
  return NewChecker<std::string>(
      [prefix, mode](const std::string& v) {
        CheckResult r;
        // With prefix "Ab", the text "abc" passes only in the insensitive mode; an empty prefix
        // passes every text.
        bool ok = mode == PrefixCase::kInsensitive ? fold(v).starts_with(fold(prefix)) : v.starts_with(prefix);
        if (!ok) {
          r.mesg = "'%[2]s' does not start with '%[3]s'";
          r.args = {vow::Arg(v), vow::Arg(prefix)};
        }
        return r;
      },
      std::move(rule), prefix);
}

}  // namespace ziv::param
