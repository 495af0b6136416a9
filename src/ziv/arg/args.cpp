/*
 * Implements the argument bag, the pool it is recycled through and the parsing of floating-point
 * texts. Arguments and context values go through Key both when stored and when looked up, so case
 * and outer white space do not matter there; extras are kept under the names they arrive with.
 * Acquire hands out a bag and Release clears it before pooling it, so a borrower starts with an
 * empty one. parseFloatLiteral checks the syntax itself and leaves the conversion to strtod.
 */
#include "ziv/arg/args.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <boost/json/value.hpp>

#include "platform/http.h"
#include "vow/text.h"
#include "ziv/internal/json.h"
#include "ziv/text.h"

namespace ziv::arg {

namespace {

// Idle bags, guarded by poolMu.
std::mutex poolMu;
// Allocated once and not destroyed, so a bag released during exit still finds its pool. Callers
// must hold poolMu.
std::vector<std::unique_ptr<Args>>& pool() {
  static auto* p = new std::vector<std::unique_ptr<Args>>();
  return *p;
}

boost::json::value jsonOf(const Value& v) {
  return std::visit(
      [](const auto& x) -> boost::json::value {
        using T = std::decay_t<decltype(x)>;
        // bool needs its own branch before the numbers: it counts as unsigned and would otherwise
        // be written as 1 or 0.
        if constexpr (std::is_same_v<T, std::string>) return boost::json::value(x);
        else if constexpr (std::is_same_v<T, bool>) return boost::json::value(x);
        else if constexpr (std::is_floating_point_v<T>) return boost::json::value(static_cast<double>(x));
        else if constexpr (std::is_signed_v<T>) return boost::json::value(static_cast<std::int64_t>(x));
        else return boost::json::value(static_cast<std::uint64_t>(x));
      },
      v);
}

bool isDigit(char c, int base) {
  if (c >= '0' && c <= '9') return c - '0' < base;
  if (base == 16) return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  return false;
}

// Single underscores may only stand between digits or right after a base prefix.
bool underscoreOK(std::string_view s) {
  // The kind of the last character: '^' at the start, '0' for a digit or base prefix, '_' for an
  // underscore, '!' for anything else. So "1_000" and "0x_1p4" pass, while "_1", "1__0" and "1_.5"
  // fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      saw = '0';
      hex = p == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && isDigit(c, 16))) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Whether s (sign and underscores removed) is a well-formed float literal.
bool floatSyntax(std::string_view s) {
  size_t i = 0;
  int base = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    i = 2;
  }
  bool digits = false;
  while (i < s.size() && isDigit(s[i], base)) {
    ++i;
    digits = true;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDigit(s[i], base)) {
      ++i;
      digits = true;
    }
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." does not.
  if (!digits) return false;
  char e = base == 16 ? 'p' : 'e';
  if (i < s.size() && (s[i] | 0x20) == e) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    bool exp = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      ++i;
      exp = true;
    }
    if (!exp) return false;
  } else if (base == 16) {
    return false;  // a hex mantissa needs its binary exponent
  }
  return i == s.size();
}

}  // namespace

std::string Key(std::string_view name) { return ToLower(vow::TrimSpace(name)); }

vow::Arg ToArg(const Value& v) {
  return std::visit([](const auto& x) { return vow::Arg(x); }, v);
}

std::string TypeName(const Value& v) { return ToArg(v).TypeName(); }

Args& Args::WithLocalizer(PrinterPtr printer) {
  i18n_ = std::move(printer);
  return *this;
}

void Args::Set(std::string_view name, std::vector<Value> values) { args_[Key(name)] = std::move(values); }

void Args::SetExtras(RawArgs set) { xtra_ = std::move(set); }

const RawArgs& Args::Extras() const {
  // A static map, so that the returned reference stays valid after the call.
  static const RawArgs kEmpty;
  return xtra_ ? *xtra_ : kEmpty;
}

Args& Args::WithContext(std::string_view key, std::any value) {
  ctxt_[Key(key)] = std::move(value);
  return *this;
}

// The pointer leads into the bag's own map. Adding other keys leaves it valid, but Clear does not.
const std::any* Args::Context(std::string_view key) const {
  auto it = ctxt_.find(Key(key));
  return it == ctxt_.end() ? nullptr : &it->second;
}

bool Args::Has(std::string_view name) const { return Values(name) != nullptr; }

const std::vector<Value>* Args::Values(std::string_view name) const {
  auto it = args_.find(Key(name));
  // A name stored with an empty list counts as absent, so Has is false for it.
  if (it == args_.end() || it->second.empty()) return nullptr;
  return &it->second;
}

std::string Args::String() const {
  // A sorted map, because args_ has no fixed order; names are added to the JSON object
  // alphabetically. Arguments are entered after extras, which is how they replace them.
  std::map<std::string, boost::json::value> all;
  if (xtra_) {
    for (const auto& [k, texts] : *xtra_) {
      boost::json::array a;
      for (const auto& t : texts) a.emplace_back(t);
      all[k] = std::move(a);
    }
  }
  for (const auto& [k, values] : args_) {
    boost::json::array a;
    for (const auto& v : values) a.push_back(jsonOf(v));
    all[k] = std::move(a);
  }
  boost::json::object o;
  for (auto& [k, v] : all) o[k] = std::move(v);
  try {
    return internal::WriteJSON(o, internal::JsonLayout::kCompact);
  } catch (const std::exception& e) {
    return e.what();
  }
}

// The next request gets this same object, so a member added to Args must be reset here as well.
void Args::Clear() {
  args_.clear();
  ctxt_.clear();
  xtra_.reset();
  i18n_.reset();
}

void ArgsReleaser::operator()(Args* a) const { Release(a); }

ArgsPtr Acquire() {
  {
    std::scoped_lock lock(poolMu);
    auto& p = pool();
    if (!p.empty()) {
      // release() detaches the bag first; otherwise pop_back would delete it.
      Args* a = p.back().release();
      p.pop_back();
      return ArgsPtr(a);
    }
  }
  return ArgsPtr(new Args());
}

void Release(Args* a) {
  if (a == nullptr) return;
  // Clearing runs the destructors of context values. Doing it before taking poolMu keeps slow ones
  // from blocking other threads, and lets one that releases another bag do so without deadlock.
  a->Clear();
  std::scoped_lock lock(poolMu);
  pool().emplace_back(a);
}

bool parseFloatLiteral(std::string_view s, double* out, std::string* err) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  // The named values contain no digits that floatSyntax would accept, so they are handled before
  // it.
  if (platform::EqualFold(body, "inf") || platform::EqualFold(body, "infinity")) {
    *out = neg ? -HUGE_VAL : HUGE_VAL;
    return true;
  }
  if (platform::EqualFold(body, "nan")) {
    *out = std::nan("");
    return true;
  }
  std::string clean;
  clean.reserve(body.size());
  bool underscores = false;
  for (char c : body) {
    if (c == '_') underscores = true;
    else clean += c;
  }
  // Underscores are judged on the text as given, the rest on the text without them. strtod alone
  // would be too lenient: it also takes leading white space and hex numbers without an exponent.
  if ((underscores && !underscoreOK(body)) || !floatSyntax(clean)) {
    *err = detail::syntaxError("ParseFloat", s);
    return false;
  }
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) {
    *err = detail::syntaxError("ParseFloat", s);
    return false;
  }
  // ERANGE can also signal underflow, which is accepted: "1e400" is out of range, while "1e-400"
  // yields zero.
  if (errno == ERANGE && std::isinf(v)) {
    *err = detail::rangeError("ParseFloat", s);
    return false;
  }
  *out = neg ? -v : v;
  return true;
}

namespace detail {

// zero serves just to name the requested type: reading a text parameter "tags" as bool reports
// 'string', not 'bool'.
void typeMismatch(std::string_view name, const Value& v, const vow::Arg& zero) {
  throw vow::Failure(vow::Sprintf("arg.gets: type of '%s' is '%T', not '%T'", name, ToArg(v), zero));
}

std::string syntaxError(std::string_view fn, std::string_view item) {
  return vow::Sprintf("%s: parsing %q: invalid syntax", fn, item);
}

std::string rangeError(std::string_view fn, std::string_view item) {
  return vow::Sprintf("%s: parsing %q: value out of range", fn, item);
}

}  // namespace detail

}  // namespace ziv::arg
