/*
 * Turns a format string and its arguments into one message, writing mistakes in either into the
 * text. Format makes a Printer for the call; its Run copies literal text, parses each directive
 * into a Spec and picks the argument, and printArg then chooses the printer for the type held.
 * Scalar text goes through pad, which applies the width and appends to out_. List and map
 * elements, and the values shown in error notes, are rendered by nested Printers that share the
 * number style but have their own output.
 */
#include "vow/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace vow {

namespace {

// %c and %q of an integer: a value that is no code point prints U+FFFD.
void appendCodePoint(std::string& out, long long v) {
  // The range is checked before the cast, because narrowing to 32 bits could turn a large value
  // into a valid code point: 0x100000041 would print as "A".
  AppendUTF8(out, v < 0 || v > 0x10FFFF ? char32_t{0xFFFD} : static_cast<char32_t>(v));
}

// What one directive asks for besides its verb. An empty width or prec means not given, which
// differs from 0: "%f" prints six decimals, "%.0f" none.
struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  std::optional<int> width;
  std::optional<int> prec;
};

template <class T>
constexpr bool kSigned = std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, bool>;
// bool is an unsigned integral type to the language; without the exclusion, true passed for "*"
// would count as width 1.
template <class T>
constexpr bool kUnsigned = std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>;

// A list or map is named after its first element, as the variant keeps no element type: a
// vector<int> holding 1 is "[]int32", an empty one "[]interface {}".
std::string typeName(const Arg::Value& v) {
  struct V {
    std::string operator()(const Arg::Nil&) const { return "<nil>"; }
    std::string operator()(bool) const { return "bool"; }
    std::string operator()(signed char) const { return "int8"; }
    std::string operator()(short) const { return "int16"; }
    std::string operator()(int) const { return "int32"; }
    std::string operator()(long) const { return "int64"; }
    std::string operator()(long long) const { return "int"; }
    std::string operator()(unsigned char) const { return "uint8"; }
    std::string operator()(unsigned short) const { return "uint16"; }
    std::string operator()(unsigned int) const { return "uint32"; }
    std::string operator()(unsigned long) const { return "uint64"; }
    std::string operator()(unsigned long long) const { return "uint"; }
    std::string operator()(float) const { return "float32"; }
    std::string operator()(double) const { return "float64"; }
    std::string operator()(const std::string&) const { return "string"; }
    std::string operator()(const Arg::Text& t) const { return t.type; }
    std::string operator()(const std::shared_ptr<const Arg::List>& l) const {
      return "[]" + (l->empty() ? std::string("interface {}") : l->front().TypeName());
    }
    std::string operator()(const std::shared_ptr<const Arg::Map>& m) const {
      if (m->empty()) return "map[string]interface {}";
      return "map[" + m->front().first.TypeName() + "]" + m->front().second.TypeName();
    }
  };
  return std::visit(V{}, v);
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte "é" counts once
// and widths are measured in code points.
size_t runeCount(std::string_view s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// Cuts s to at most n code points.
std::string_view runePrefix(std::string_view s, int n) {
  size_t i = 0;
  int seen = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Stops only where a further code point begins, so the last one kept retains its
      // continuation bytes: "é" and one more letter cut to 1 gives two bytes.
      if (seen == n) break;
      ++seen;
    }
  }
  return s.substr(0, i);
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  // The bytes are read as unsigned so that those from 0x80 up miss the control range below and
  // UTF-8 text passes through unescaped.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[5];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Shortest digits that read back as v. The scientific form is made first to learn the exponent,
// which decides the layout: 100000 has exponent 5 and prints in full, 1000000 has 6 and prints
// "1e+06"; 0.0001 prints in full, 0.00001 as "1e-05".
std::string shortestFloat(double v, int bits) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // A float must be narrowed back before conversion, or 0.1f would show the digits of its double
  // value, 0.10000000149011612.
  auto sci = bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific)
                        : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  auto e = s.find('e');
  int exp = std::atoi(s.c_str() + e + 1);
  if (exp < -4 || exp >= 6) {
    // Two exponent digits at least, as in 1e+06.
    std::string mant = s.substr(0, e);
    char sign = exp < 0 ? '-' : '+';
    int a = std::abs(exp);
    std::string digits = std::to_string(a);
    if (digits.size() < 2) digits = "0" + digits;
    return mant + "e" + sign + digits;
  }
  auto fix = bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::fixed)
                        : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fix.ptr);
}

class DefaultNumbers final : public NumberStyle {
 public:
  std::string Int(long long v) const override { return std::to_string(v); }
  std::string Uint(unsigned long long v) const override { return std::to_string(v); }
  std::string Float(double v, int bits) const override { return shortestFloat(v, bits); }
};

const DefaultNumbers kDefaultNumbers;

// Holds the output of one message. The number style is borrowed, not owned, and must outlive the
// Printer; null selects the default style.
class Printer {
 public:
  explicit Printer(const NumberStyle* numbers) : numbers_(numbers ? numbers : &kDefaultNumbers) {}

  std::string Run(std::string_view f, std::span<const Arg> args);

 private:
  void pad(std::string_view s, const Spec& sp, bool numeric = false);
  void printArg(const Arg& a, char verb, const Spec& sp);
  void badVerb(const Arg& a, char verb);
  void printInt(long long sv, unsigned long long uv, bool negative, bool isSigned, char verb,
                const Spec& sp, const Arg& a);
  void printFloat(double v, int bits, char verb, const Spec& sp, const Arg& a);
  void printString(std::string_view s, char verb, const Spec& sp, const Arg& a);
  std::string valueText(const Arg& a, char verb);

  const NumberStyle* numbers_;
  std::string out_;
};

// Appends s, filled up to the width and never cut. With width 5 and the zero flag, the number -42
// becomes "-0042", while the string "ab" becomes "000ab".
void Printer::pad(std::string_view s, const Spec& sp, bool numeric) {
  size_t w = sp.width ? static_cast<size_t>(std::max(0, *sp.width)) : 0;
  size_t n = runeCount(s);
  if (n >= w) {
    out_ += s;
    return;
  }
  size_t fill = w - n;
  if (sp.minus) {
    out_ += s;
    out_.append(fill, ' ');
  } else if (sp.zero && numeric) {
    // Zeros go between the sign and the digits.
    size_t signLen = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
    out_ += s.substr(0, signLen);
    out_.append(fill, '0');
    out_ += s.substr(signLen);
  } else {
    out_.append(fill, sp.zero && !sp.minus ? '0' : ' ');
    out_ += s;
  }
}

// Renders a value apart from out_ by means of a second Printer. The blank Spec means that the
// width, precision and flags of the outer directive do not reach nested values.
std::string Printer::valueText(const Arg& a, char verb) {
  Printer p(numbers_);
  p.printArg(a, verb, Spec{});
  return std::move(p.out_);
}

// Writes the note for a verb that does not fit, such as "%!s(int32=5)". The value is rendered with
// 'v', which printArg accepts for every kind of value, so this cannot call itself without end.
void Printer::badVerb(const Arg& a, char verb) {
  out_ += "%!";
  out_ += verb;
  out_ += '(';
  if (std::holds_alternative<Arg::Nil>(a.value())) {
    out_ += "<nil>";
  } else {
    out_ += a.TypeName();
    out_ += '=';
    out_ += valueText(a, 'v');
  }
  out_ += ')';
}

// Serves both signednesses: isSigned tells whether sv or uv holds the value, and the caller passes
// 0 for the other.
void Printer::printInt(long long sv, unsigned long long uv, bool negative, bool isSigned,
                       char verb, const Spec& sp, const Arg& a) {
  std::string digits;
  switch (verb) {
    case 'v':
    case 'd': {
      digits = isSigned ? numbers_->Int(sv) : numbers_->Uint(uv);
      // The number style writes the minus itself, so only values that are not negative get a sign
      // here; "+" wins over the space flag.
      if (!negative && sp.plus) digits = "+" + digits;
      else if (!negative && sp.space) digits = " " + digits;
      pad(digits, sp, true);
      return;
    }
    case 'c': {
      std::string s;
      // An unsigned value past the signed range turns negative in the cast and therefore prints as
      // U+FFFD.
      appendCodePoint(s, isSigned ? sv : static_cast<long long>(uv));
      pad(s, sp);
      return;
    }
    case 'q': {
      std::string s = "'";
      appendCodePoint(s, isSigned ? sv : static_cast<long long>(uv));
      pad(s + "'", sp);
      return;
    }
    case 'U': {
      char buf[32];
      std::snprintf(buf, sizeof buf, "U+%04llX", isSigned ? static_cast<unsigned long long>(sv) : uv);
      pad(buf, sp);
      return;
    }
    case 'x':
    case 'X':
    case 'o':
    case 'O':
    case 'b': {
      // The magnitude is taken in unsigned arithmetic, since negating the smallest long long as a
      // signed value would overflow. The sign is put back as text, so -255 gives "-ff".
      unsigned long long mag = isSigned ? (negative ? 0ULL - static_cast<unsigned long long>(sv)
                                                    : static_cast<unsigned long long>(sv))
                                        : uv;
      int base = verb == 'b' ? 2 : (verb == 'o' || verb == 'O') ? 8 : 16;
      // Room for the longest case, 64 binary digits.
      char buf[80];
      auto r = std::to_chars(buf, buf + sizeof buf, mag, base);
      std::string body(buf, r.ptr);
      if (verb == 'X') std::transform(body.begin(), body.end(), body.begin(), ::toupper);
      // For these verbs the precision is a least number of digits: "%.4x" of 255 gives "00ff".
      if (sp.prec && static_cast<int>(body.size()) < *sp.prec) body.insert(0, *sp.prec - body.size(), '0');
      std::string prefix;
      if (verb == 'O' || (sp.sharp && verb == 'o')) prefix = "0o";
      if (sp.sharp && verb == 'x') prefix = "0x";
      if (sp.sharp && verb == 'X') prefix = "0X";
      if (sp.sharp && verb == 'b') prefix = "0b";
      // Must come after the "0o" assignment, which it replaces: "%#o" of 8 gives "010", "%O" gives
      // "0o10".
      if (verb == 'o' && sp.sharp) prefix = "0";
      std::string sign = negative ? "-" : (sp.plus ? "+" : (sp.space ? " " : ""));
      pad(sign + prefix + body, sp, true);
      return;
    }
    default:
      badVerb(a, verb);
  }
}

void Printer::printFloat(double v, int bits, char verb, const Spec& sp, const Arg& a) {
  std::string s;
  switch (verb) {
    case 'v':
      // Only %v without a precision asks the number style; an explicit precision goes straight to
      // snprintf.
      if (sp.prec) {
        char buf[512];
        std::snprintf(buf, sizeof buf, "%.*g", *sp.prec, v);
        s = buf;
      } else {
        s = numbers_->Float(v, bits);
      }
      break;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G': {
      // Plain %g means the shortest form, not the six significant digits of C.
      if (verb == 'g' && !sp.prec) {
        s = shortestFloat(v, bits);
        break;
      }
      // Builds the C format "%.*f" with the wanted verb letter. 'F' is printed as 'f', so infinity
      // and NaN come out in lower case.
      char f[8] = {'%', '.', '*', verb == 'F' ? 'f' : verb, 0};
      char buf[512];
      std::snprintf(buf, sizeof buf, f, sp.prec.value_or(6), v);
      s = buf;
      break;
    }
    default:
      badVerb(a, verb);
      return;
  }
  // shortestFloat already writes "+Inf" with its sign, hence the test for '+' too.
  if (sp.plus && !s.empty() && s[0] != '-' && s[0] != '+') s = "+" + s;
  else if (sp.space && !s.empty() && s[0] != '-' && s[0] != '+') s = " " + s;
  pad(s, sp, std::isfinite(v));
}

// The precision limits the source text, not the result: it counts code points for %v, %s and %q,
// where the quotes come on top, but bytes for %x and %X. "% x" of "hi" gives "68 69".
void Printer::printString(std::string_view s, char verb, const Spec& sp, const Arg& a) {
  switch (verb) {
    case 'v':
    case 's':
      pad(sp.prec ? runePrefix(s, *sp.prec) : s, sp);
      return;
    case 'q':
      pad(quote(sp.prec ? runePrefix(s, *sp.prec) : s), sp);
      return;
    case 'x':
    case 'X': {
      std::string h;
      const char* digits = verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
      size_t n = sp.prec ? std::min<size_t>(s.size(), static_cast<size_t>(*sp.prec)) : s.size();
      for (size_t i = 0; i < n; ++i) {
        if (sp.space && i > 0) h += ' ';
        auto c = static_cast<unsigned char>(s[i]);
        h += digits[c >> 4];
        h += digits[c & 15];
      }
      pad(h, sp);
      return;
    }
    default:
      badVerb(a, verb);
  }
}

void Printer::printArg(const Arg& a, char verb, const Spec& sp) {
  // Handled before the visit because every kind of value has a type name, nil included.
  if (verb == 'T') {
    pad(a.TypeName(), sp);
    return;
  }
  const auto& v = a.value();
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Arg::Nil>) {
          if (verb == 'v') pad("<nil>", sp);
          else badVerb(a, verb);
        } else if constexpr (std::is_same_v<T, bool>) {
          if (verb == 'v' || verb == 't') pad(x ? "true" : "false", sp);
          else badVerb(a, verb);
        } else if constexpr (kSigned<T>) {
          printInt(x, 0, x < 0, true, verb, sp, a);
        } else if constexpr (kUnsigned<T>) {
          printInt(0, x, false, false, verb, sp, a);
        } else if constexpr (std::is_floating_point_v<T>) {
          printFloat(x, std::is_same_v<T, float> ? 32 : 64, verb, sp, a);
        } else if constexpr (std::is_same_v<T, std::string>) {
          printString(x, verb, sp, a);
        } else if constexpr (std::is_same_v<T, Arg::Text>) {
          printString(x.text, verb, sp, a);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const Arg::List>>) {
          // The verb applies to each element, so "%d" of 1 and 2 gives "[1 2]"; an element it does
          // not fit gets its own note. The result is appended without padding.
          std::string s = "[";
          for (size_t i = 0; i < x->size(); ++i) {
            if (i) s += ' ';
            s += valueText((*x)[i], verb);
          }
          s += ']';
          out_ += s;
        } else {
          std::vector<std::pair<std::string, std::string>> kv;
          for (const auto& [k, val] : *x) kv.emplace_back(valueText(k, verb), valueText(val, verb));
          // Sorting makes the output independent of the container's order. It compares rendered
          // text, so key 10 comes before key 9.
          std::sort(kv.begin(), kv.end());
          std::string s = "map[";
          for (size_t i = 0; i < kv.size(); ++i) {
            if (i) s += ' ';
            s += kv[i].first + ":" + kv[i].second;
          }
          s += ']';
          out_ += s;
        }
      },
      v);
}

// Widths, precisions and argument indexes above this are refused: a width taken from an
// argument must not make a message of gigabytes.
constexpr int kMaxNumber = 1000000;

// Parses "[n]" at f[i]. Returns the zero-based index or -1 when malformed; advances i.
int parseIndex(std::string_view f, size_t& i) {
  size_t close = f.find(']', i + 1);
  if (close == std::string_view::npos) {
    // Without a closing bracket only "[" is skipped, and Run goes on parsing behind it: "%[3d"
    // ends as "%!d(BADINDEX)".
    ++i;
    return -1;
  }
  int n = 0;
  bool ok = close > i + 1;
  for (size_t k = i + 1; k < close; ++k) {
    if (f[k] < '0' || f[k] > '9') {
      ok = false;
      break;
    }
    n = n * 10 + (f[k] - '0');
    // Checked after every digit, so n cannot overflow however long the number is.
    if (n > kMaxNumber) {
      ok = false;
      break;
    }
  }
  // Moves past the bracket even when its content is bad, so that the verb behind it can still be
  // read and named in the note.
  i = close + 1;
  // Indexes in the format count from 1, so "[0]" also yields -1 and is refused.
  return ok ? n - 1 : -1;
}

std::string Printer::Run(std::string_view f, std::span<const Arg> args) {
  out_.reserve(f.size() + 16 * args.size());
  const int n = static_cast<int>(args.size());
  // The argument the next directive takes. It carries on from an explicit index: after "%[2]d", a
  // plain "%d" takes the third.
  int argNum = 0;
  bool reordered = false;
  size_t i = 0;
  while (i < f.size()) {
    size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out_ += f.substr(i);
      break;
    }
    out_ += f.substr(i, pct - i);
    i = pct + 1;

    Spec sp;
    for (; i < f.size(); ++i) {
      char c = f[i];
      // Left alignment rules out zero fill in either order, so "%-05d" and "%0-5d" both fill with
      // spaces on the right.
      if (c == '-') { sp.minus = true; sp.zero = false; }
      else if (c == '+') sp.plus = true;
      else if (c == '#') sp.sharp = true;
      else if (c == ' ') sp.space = true;
      else if (c == '0') sp.zero = !sp.minus;
      else break;
    }

    // A bad index is only remembered here, so that the rest of the directive is still consumed and
    // the note can name its verb.
    bool goodArgNum = true;
    bool afterIndex = false;
    auto argIndex = [&]() {
      if (i < f.size() && f[i] == '[') {
        reordered = true;
        int idx = parseIndex(f, i);
        if (idx >= 0 && idx < n) {
          argNum = idx;
          afterIndex = true;
        } else {
          goodArgNum = false;
        }
      }
    };
    // Takes the next argument as a width or precision. One that is no integer or lies beyond
    // kMaxNumber is used up all the same: "%*d" with "x" and 5 gives "%!(BADWIDTH)5".
    auto intArg = [&]() -> std::optional<int> {
      if (argNum >= n) {
        goodArgNum = false;
        return std::nullopt;
      }
      std::optional<int> r;
      std::visit(
          [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (kSigned<T>) {
              const auto v = static_cast<long long>(x);
              if (v >= -kMaxNumber && v <= kMaxNumber) r = static_cast<int>(v);
            } else if constexpr (kUnsigned<T>) {
              const auto v = static_cast<unsigned long long>(x);
              if (v <= static_cast<unsigned long long>(kMaxNumber)) r = static_cast<int>(v);
            }
          },
          args[argNum].value());
      ++argNum;
      return r;
    };

    argIndex();
    // Width.
    if (i < f.size() && f[i] == '*') {
      ++i;
      auto w = intArg();
      if (!w) out_ += "%!(BADWIDTH)";
      else {
        sp.width = *w;
        // A negative width means left alignment, so -4 with the value 7 prints "7" and three
        // spaces. The range check in intArg keeps the negation from overflowing.
        if (*w < 0) { sp.minus = true; sp.width = -*w; sp.zero = false; }
      }
      // The "*" has used the index, so the verb may have another: "%[2]*[1]d" with 12 and 5 prints
      // 12 in width 5.
      afterIndex = false;
    } else {
      int w = 0;
      bool any = false;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        // A width written in the format is clamped to the limit rather than refused, which also
        // keeps w from overflowing.
        w = std::min(w * 10 + (f[i] - '0'), kMaxNumber);
        any = true;
        ++i;
      }
      if (any) {
        sp.width = w;
        if (afterIndex) goodArgNum = false;  // "%[3]2d"
      }
    }
    // Precision.
    if (i < f.size() && f[i] == '.') {
      ++i;
      if (afterIndex) goodArgNum = false;
      argIndex();
      if (i < f.size() && f[i] == '*') {
        ++i;
        auto p = intArg();
        // A refused precision stays unset and the verb's default applies: "%.*f" with -1 and 2.5
        // gives "%!(BADPREC)2.500000".
        if (!p || *p < 0) out_ += "%!(BADPREC)";
        else sp.prec = *p;
        afterIndex = false;
      } else {
        int p = 0;
        while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
          p = std::min(p * 10 + (f[i] - '0'), kMaxNumber);
          ++i;
        }
        // A dot without digits means precision 0, so "%.f" of 3.7 gives "4".
        sp.prec = p;
      }
    }
    if (!afterIndex) argIndex();

    if (i >= f.size()) {
      out_ += "%!(NOVERB)";
      break;
    }
    // Verbs are ASCII in practice; a multi-byte rune is copied whole.
    size_t vlen = 1;
    auto lead = static_cast<unsigned char>(f[i]);
    if (lead >= 0xF0) vlen = 4;
    else if (lead >= 0xE0) vlen = 3;
    else if (lead >= 0xC0) vlen = 2;
    std::string_view verbText = f.substr(i, vlen);
    char verb = f[i];
    // For a rune cut short by the end of the format, substr above stops at the end and i may pass
    // it, which ends the loop.
    i += vlen;

    // Tested before the argument checks, because "%%" takes no argument and must work when none
    // are left.
    if (verb == '%') {
      out_ += '%';
      continue;
    }
    if (!goodArgNum) {
      out_ += "%!";
      out_ += verbText;
      out_ += "(BADINDEX)";
      continue;
    }
    if (argNum >= n) {
      out_ += "%!";
      out_ += verbText;
      out_ += "(MISSING)";
      continue;
    }
    // printArg takes the verb as a single char, so the note for a longer one is written here in
    // the style of badVerb.
    if (vlen > 1) {
      out_ += "%!";
      out_ += verbText;
      out_ += '(' + args[argNum].TypeName() + '=' + valueText(args[argNum], 'v') + ')';
      ++argNum;
      continue;
    }
    printArg(args[argNum], verb, sp);
    ++argNum;
  }

  // Once an explicit index was used anywhere in the format, argNum no longer tells which arguments
  // went unused, so none are reported. Otherwise "%d" with 1 and 2 gives "1%!(EXTRA int32=2)".
  if (!reordered && argNum < n) {
    out_ += "%!(EXTRA ";
    for (int k = argNum; k < n; ++k) {
      if (k > argNum) out_ += ", ";
      if (std::holds_alternative<Arg::Nil>(args[k].value())) {
        out_ += "<nil>";
      } else {
        out_ += args[k].TypeName() + "=" + valueText(args[k], 'v');
      }
    }
    out_ += ')';
  }
  return std::move(out_);
}

}  // namespace

void AppendUTF8(std::string& out, char32_t cp) {
  // Replaced first, so the branches below meet only code points that UTF-8 can encode.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // Three bytes carry 4, 6 and 6 bits: U+20AC becomes E2 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string Arg::TypeName() const { return typeName(v_); }

std::string Format(std::string_view format, std::span<const Arg> args, const NumberStyle* numbers) {
  // Each call has a Printer of its own, so no output or argument position carries over between
  // messages.
  return Printer(numbers).Run(format, args);
}

}  // namespace vow
