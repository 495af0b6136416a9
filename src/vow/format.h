// printf-style message formatting shared by assertions, logging and the reply printer.
//
// Verbs: %v (default form), %s, %d, %T (type name), %x/%X, %o, %b, %c, %q, %f/%e/%g,
// %t, %%; flags "-+# 0", width, precision, explicit argument indexes "%[n]v".
// A verb that does not fit its argument, a missing or an extra argument is rendered
// visibly ("%!d(string=x)", "%!v(MISSING)", "%!(EXTRA string=x)") and never throws.
//
// Type names follow the service's element types: long long is "int", int64_t (long)
// is "int64", int is "int32", short "int16", signed char "int8", the unsigned
// counterparts "uint", "uint64", "uint32", ..., float "float32", double "float64".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace vow {

class Arg;

// Renders numbers for %d and %v; the default prints plain ASCII digits. A localised
// printer supplies digit grouping through this hook.
class NumberStyle {
 public:
  virtual ~NumberStyle() = default;
  virtual std::string Int(long long v) const = 0;
  virtual std::string Uint(unsigned long long v) const = 0;
  // Shortest round-trip form of v (used by %v).
  virtual std::string Float(double v, int bits) const = 0;
};

// A type that wants a text form of its own provides, found by argument-dependent
// lookup:  std::string FormatValue(const T&)  and optionally
//          std::string_view FormatTypeName(const T*).
template <class T>
concept HasFormatValue = requires(const T& v) {
  { FormatValue(v) } -> std::convertible_to<std::string>;
};

template <class T>
concept HasFormatTypeName = requires(const T* p) {
  { FormatTypeName(p) } -> std::convertible_to<std::string_view>;
};

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
concept StringLike = std::is_convertible_v<const T&, std::string_view>;

template <class T>
concept MapLike = requires(const T& m) {
  typename T::key_type;
  typename T::mapped_type;
  m.begin();
};

template <class T>
concept RangeLike = !StringLike<T> && !MapLike<T> && requires(const T& r) {
  r.begin();
  r.end();
};
}  // namespace detail

// One format argument: a copy of the value in a form the formatter understands.
class Arg {
 public:
  struct Nil {};
  // Error values print their message; lists and maps print their elements.
  struct Text {
    std::string text;
    std::string type;
  };
  using List = std::vector<Arg>;
  using Map = std::vector<std::pair<Arg, Arg>>;
  using Value =
      std::variant<Nil, bool, signed char, short, int, long, long long, unsigned char,
                   unsigned short, unsigned int, unsigned long, unsigned long long, float,
                   double, std::string, Text, std::shared_ptr<const List>,
                   std::shared_ptr<const Map>>;

  Arg() : v_(Nil{}) {}
  Arg(std::nullptr_t) : v_(Nil{}) {}
  Arg(const char* s) : v_(s ? Value(std::string(s)) : Value(Nil{})) {}
  Arg(char c) : v_(static_cast<signed char>(c)) {}

  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, Arg> && !std::is_same_v<std::decay_t<T>, char>)
  Arg(const T& v) {
    using D = std::decay_t<T>;
    if constexpr (HasFormatValue<D>) {
      std::string type;
      if constexpr (HasFormatTypeName<D>) {
        type = std::string(FormatTypeName(static_cast<const D*>(nullptr)));
      } else {
        type = "value";
      }
      v_ = Text{FormatValue(v), std::move(type)};
    } else if constexpr (std::is_arithmetic_v<D>) {
      v_ = v;
    } else if constexpr (std::is_enum_v<D>) {
      v_ = static_cast<long long>(v);
    } else if constexpr (detail::StringLike<D>) {
      v_ = std::string(std::string_view(v));
    } else if constexpr (detail::IsOptional<D>::value) {
      v_ = v ? Arg(*v).v_ : Value(Nil{});
    } else if constexpr (std::is_base_of_v<std::exception, D>) {
      v_ = Text{v.what(), "error"};
    } else if constexpr (detail::MapLike<D>) {
      auto m = std::make_shared<Map>();
      for (const auto& [k, val] : v) m->emplace_back(Arg(k), Arg(val));
      v_ = std::shared_ptr<const Map>(std::move(m));
    } else if constexpr (detail::RangeLike<D>) {
      auto l = std::make_shared<List>();
      for (const auto& e : v) l->emplace_back(e);
      v_ = std::shared_ptr<const List>(std::move(l));
    } else {
      static_assert(sizeof(D) == 0, "vow::Arg: type cannot be formatted; give it FormatValue()");
    }
  }

  const Value& value() const { return v_; }
  // The value's type name as %T prints it.
  std::string TypeName() const;

 private:
  Value v_;
};

// Appends the UTF-8 encoding of code point cp; a surrogate or a value past U+10FFFF
// becomes U+FFFD.
void AppendUTF8(std::string& out, char32_t cp);

// Formats `format` over `args`. `numbers`, when given, renders the numbers.
std::string Format(std::string_view format, std::span<const Arg> args,
                   const NumberStyle* numbers = nullptr);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return Format(format, {});
  } else {
    const Arg list[] = {Arg(args)...};
    return Format(format, list);
  }
}

}  // namespace vow
