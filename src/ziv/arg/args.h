// The argument bag: everything one request hands to its chain of actions. The typed
// values of the declared parameters, the raw arguments no declaration took (extras),
// values that actions pass along the chain (context), and the request's printer.
// Bags come from a process-wide pool and go back to it when the request ends.
#pragma once

#include <any>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "vow/format.h"
#include "vow/vow.h"

namespace ziv {

class Printer;
using PrinterPtr = std::shared_ptr<const Printer>;

namespace arg {

// The element types of arguments, named as the API describes them. `Int` and `Int64`
// are distinct C++ types so that a getter can refuse a width mismatch.
using Int = long long;
using Int8 = signed char;
using Int16 = short;
using Int32 = int;
using Int64 = long;
using Uint = unsigned long long;
using Uint8 = unsigned char;
using Uint16 = unsigned short;
using Uint32 = unsigned int;
using Uint64 = unsigned long;
using Float32 = float;
using Float64 = double;
static_assert(sizeof(Int64) == 8 && sizeof(Uint64) == 8, "Int64 and Uint64 must be 64 bits wide");

// One typed argument value.
using Value = std::variant<bool, std::string, Int, Int8, Int16, Int32, Int64, Uint, Uint8, Uint16,
                           Uint32, Uint64, Float32, Float64>;

template <class T>
concept Element = (std::is_same_v<T, bool> || std::is_same_v<T, std::string> ||
                   std::is_same_v<T, Int> || std::is_same_v<T, Int8> || std::is_same_v<T, Int16> ||
                   std::is_same_v<T, Int32> || std::is_same_v<T, Int64> || std::is_same_v<T, Uint> ||
                   std::is_same_v<T, Uint8> || std::is_same_v<T, Uint16> || std::is_same_v<T, Uint32> ||
                   std::is_same_v<T, Uint64> || std::is_same_v<T, Float32> || std::is_same_v<T, Float64>);

// The value as a format argument (so that %T prints its element type name).
vow::Arg ToArg(const Value& v);
// The element type name of a value: "string", "int", "bool", "int8", ... "float64".
std::string TypeName(const Value& v);

// The raw arguments of a request: normalised name -> the texts given for it, in order.
using RawArgs = std::map<std::string, std::vector<std::string>, std::less<>>;

// Normalises an argument name, parameter name or context key: Unicode white space
// trimmed at both ends, then lower-cased.
std::string Key(std::string_view name);

class Args {
 public:
  Args() = default;
  Args(const Args&) = delete;
  Args& operator=(const Args&) = delete;

  Args& WithLocalizer(PrinterPtr printer);
  const PrinterPtr& Localizer() const { return i18n_; }

  // Stores the values under Key(name), replacing what was there.
  void Set(std::string_view name, std::vector<Value> values);
  // Stores the set as the extras (moved in, not copied).
  void SetExtras(RawArgs set);
  // The extras, or an empty set when the bag has none. Copy it to change it.
  const RawArgs& Extras() const;

  // Stores value under Key(key) and returns the bag, so an action can end with
  // `return &args.WithContext(...)` and let the chain go on. The bag does not own what
  // a shared_ptr inside value points to; clearing the bag only drops the reference.
  Args& WithContext(std::string_view key, std::any value);
  // The value under Key(key), or nullptr.
  const std::any* Context(std::string_view key) const;
  // The value under Key(key) when it holds a T, else nullptr.
  template <class T>
  const T* ContextAs(std::string_view key) const {
    const std::any* v = Context(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // Whether a declared parameter produced values under Key(name).
  bool Has(std::string_view name) const;
  // The values stored under Key(name), or nullptr.
  const std::vector<Value>* Values(std::string_view name) const;

  // The bag as a JSON object: every extra (a list of texts), then every argument (a list
  // of values), an argument replacing an extra of the same name.
  std::string String() const;

  // Empties the bag for reuse; the maps keep their storage.
  void Clear();

 private:
  std::unordered_map<std::string, std::vector<Value>> args_;
  std::unordered_map<std::string, std::any> ctxt_;
  std::optional<RawArgs> xtra_;  // extra arguments: what the request sent beyond the declared ones
  PrinterPtr i18n_;
};

struct ArgsReleaser {
  void operator()(Args* a) const;
};
// A bag on loan from the pool; goes back to it when the pointer is destroyed.
using ArgsPtr = std::unique_ptr<Args, ArgsReleaser>;

// A bag from the process-wide pool: empty maps, no extras, no printer. Thread-safe.
ArgsPtr Acquire();
// Empties the bag and returns it to the pool. Thread-safe. The bag must not be used
// afterwards; ArgsPtr calls this on destruction.
void Release(Args* a);

// Parses a floating-point literal: decimal with optional fraction and exponent, hex
// mantissa with binary exponent, inf/infinity/nan in any case, each with an optional
// sign, digits optionally separated by single underscores. On failure *err names the
// input and says "invalid syntax" or "value out of range".
bool parseFloatLiteral(std::string_view s, double* out, std::string* err);

namespace detail {

[[noreturn]] void typeMismatch(std::string_view name, const Value& v, const vow::Arg& zero);
std::string syntaxError(std::string_view fn, std::string_view item);
std::string rangeError(std::string_view fn, std::string_view item);

template <class T>
std::pair<T, std::string> convertCSV(std::string_view item) {
  if constexpr (std::is_same_v<T, std::string>) {
    return {std::string(item), {}};
  } else if constexpr (std::is_same_v<T, bool>) {
    static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
    static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
    for (auto t : kTrue) {
      if (item == t) return {true, {}};
    }
    for (auto f : kFalse) {
      if (item == f) return {false, {}};
    }
    return {false, syntaxError("ParseBool", item)};
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    std::string_view digits = item;
    bool neg = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      neg = digits[0] == '-';
      digits.remove_prefix(1);
    }
    if (digits.empty() || digits[0] == '+' || digits[0] == '-') return {T{}, syntaxError("ParseInt", item)};
    unsigned long long mag = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag, 10);
    if (end != digits.data() + digits.size()) return {T{}, syntaxError("ParseInt", item)};
    if (ec == std::errc::result_out_of_range || mag > (neg ? 9223372036854775808ULL : 9223372036854775807ULL)) {
      return {T{}, rangeError("ParseInt", item)};
    }
    if (ec != std::errc()) return {T{}, syntaxError("ParseInt", item)};
    long long v = neg ? static_cast<long long>(0ULL - mag) : static_cast<long long>(mag);
    return {static_cast<T>(v), {}};
  } else if constexpr (std::is_integral_v<T>) {
    unsigned long long v = 0;
    if (item.empty() || item[0] == '+' || item[0] == '-') return {T{}, syntaxError("ParseUint", item)};
    auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), v, 10);
    if (end != item.data() + item.size()) return {T{}, syntaxError("ParseUint", item)};
    if (ec == std::errc::result_out_of_range) return {T{}, rangeError("ParseUint", item)};
    if (ec != std::errc()) return {T{}, syntaxError("ParseUint", item)};
    return {static_cast<T>(v), {}};
  } else {
    // Floating point, in the same syntax as a declared parameter accepts.
    double v = 0;
    std::string err;
    if (!parseFloatLiteral(item, &v, &err)) return {T{}, err};
    return {static_cast<T>(v), {}};
  }
}

}  // namespace detail

// All values of the declared parameter `name`, each of exactly type T. Raises
// "arg.gets: type of '%s' is '%T', not '%T'" at the first value of another type.
template <Element T>
std::vector<T> Gets(const Args& a, std::string_view name) {
  std::vector<T> out;
  const std::vector<Value>* vs = a.Values(name);
  if (vs == nullptr) return out;
  out.reserve(vs->size());
  for (const Value& v : *vs) {
    const T* t = std::get_if<T>(&v);
    if (t == nullptr) detail::typeMismatch(Key(name), v, vow::Arg(T{}));
    out.push_back(*t);
  }
  return out;
}

// The first value of `name`, or the zero value of T. Raises as Gets.
template <Element T>
T Get(const Args& a, std::string_view name) {
  std::vector<T> all = Gets<T>(a, name);
  return all.empty() ? T{} : std::move(all.front());
}

// Splits the first text value of `name` at commas (no trimming, empty items kept) and
// converts every item to T. A failed item gives an empty list and its error.
template <Element T>
std::pair<std::vector<T>, vow::Err> GetCSV(const Args& a, std::string_view name) {
  std::string s = Get<std::string>(a, name);
  std::vector<T> out;
  if (s.empty()) return {out, {}};
  size_t pos = 0;
  while (true) {
    size_t comma = s.find(',', pos);
    std::string_view item = std::string_view(s).substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    auto [v, err] = detail::convertCSV<T>(item);
    if (!err.empty()) return {std::vector<T>{}, vow::Err::New(err)};
    out.push_back(std::move(v));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return {out, {}};
}

}  // namespace arg

using arg::Args;
using arg::Key;

}  // namespace ziv
