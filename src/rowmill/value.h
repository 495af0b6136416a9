// A bound statement argument. Arguments only ever travel as bound parameters of a
// server-side prepared statement, never as statement text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace rowmill {

// Bytes sent as a binary value rather than as text in the connection's character set.
struct Bytes {
  std::string data;
};

class Value {
 public:
  using Variant = std::variant<std::nullptr_t, int64_t, uint64_t, double, std::string, Bytes>;

  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(int64_t{b ? 1 : 0}) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>)
  Value(T v) : v_(static_cast<int64_t>(v)) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
  Value(T v) : v_(static_cast<uint64_t>(v)) {}
  Value(double v) : v_(v) {}
  Value(float v) : v_(static_cast<double>(v)) {}
  Value(const char* s) : v_(s ? Variant(std::string(s)) : Variant(nullptr)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Bytes b) : v_(std::move(b)) {}
  template <class T>
  Value(const std::optional<T>& o) : Value(o ? Value(*o) : Value(nullptr)) {}

  const Variant& Get() const { return v_; }

 private:
  Variant v_;
};

}  // namespace rowmill
