// Failures travel as exceptions. Code checks each result with Assert or Assure, which
// throw when the check does not hold; failures are stopped by Catch (a function that
// wants an ordinary error value back) or by the request guard of the framework.
//
//   vow::Err err = vow::Catch([&] { ...; vow::Assert(ok, "bad thing %s", name); });
//
// A Failure remembers where it was raised (addresses only, symbolised when a report is
// written), because unwinding has removed those frames by the time Catch runs.
#pragma once

#include <any>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "vow/format.h"

namespace vow {

namespace detail {
struct Frames;
}

// The plain error that the library raises: a message and the stack where it was made.
class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string& message);
  // The report lines "(file:line) function" of the raising stack, innermost first.
  std::vector<std::string> Trace() const;

 private:
  std::shared_ptr<const detail::Frames> frames_;
};

// An error value: empty (no error) or a captured exception with its text.
class Err {
 public:
  Err() = default;
  explicit Err(std::exception_ptr p);
  // A new plain error with the given text.
  static Err New(const std::string& message);

  explicit operator bool() const { return static_cast<bool>(ptr_); }
  const std::string& Error() const { return text_; }
  const std::exception_ptr& Ptr() const { return ptr_; }
  // Throws the captured exception unchanged (so its type survives).
  [[noreturn]] void Raise() const;
  // The captured exception as E, or nullptr when it is not one.
  template <class E>
  const E* As() const {
    if (!ptr_) return nullptr;
    try {
      std::rethrow_exception(ptr_);
    } catch (const E& e) {
      return &e;
    } catch (...) {
      return nullptr;
    }
  }

 private:
  std::exception_ptr ptr_;
  std::string text_;
};

std::string FormatValue(const Err& e);
inline std::string_view FormatTypeName(const Err*) { return "error"; }

// Writes format(args) to standard error in one write, adding a line end when missing.
template <class... A>
void Log(std::string_view format, const A&... args);
void LogText(std::string_view text);

// The calling thread's stack, one "(file:line) function" line per frame, starting at
// the caller of the function that calls Trace; library and runtime frames left out.
std::vector<std::string> Trace();

// The failure report: text, then "- " and a frame per line.
std::string Report(const Err& err, const std::vector<std::string>& fallbackTrace);

namespace detail {

template <class T>
constexpr bool kIsErrorCode =
    std::is_error_code_enum_v<T> || std::is_base_of_v<std::error_code, T>;

// Boost's error_code converts to std::error_code; detect it without including Boost.
template <class T>
concept ConvertibleErrorCode = requires(const T& e) {
  { static_cast<std::error_code>(e) } -> std::same_as<std::error_code>;
  { e.failed() } -> std::convertible_to<bool>;
};

template <class F, class... A>
std::string messageOf(const F& format, const A&... args) {
  static_assert(std::is_convertible_v<const F&, std::string_view>,
                "the first message argument must be text");
  if constexpr (sizeof...(A) == 0) {
    return std::string(std::string_view(format));
  } else {
    return Sprintf(std::string_view(format), args...);
  }
}

template <class... A>
std::string message(const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return {};
  } else {
    return messageOf(args...);
  }
}

[[noreturn]] void raise(const std::string& message);
[[noreturn]] void raise(std::error_code ec);

}  // namespace detail

// Assert(v, [format, args...]). v is a bool, an error (Err, std::error_code,
// boost::system::error_code, std::exception_ptr) or nullptr. A false bool raises
// "assertion failed" or the message. An error raises itself unchanged, or a new error
// with the message when a non-empty message is given. Any other v raises
// "vow:assert(): expect <error> or <bool>, got <%T>".
template <class V, class... A>
void Assert(const V& v, const A&... args) {
  using T = std::decay_t<V>;
  if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v) return;
    if constexpr (sizeof...(A) == 0) detail::raise("assertion failed");
    else detail::raise(detail::message(args...));
  } else if constexpr (std::is_same_v<T, Err> || std::is_same_v<T, std::exception_ptr> ||
                       std::is_same_v<T, std::error_code> || detail::ConvertibleErrorCode<T>) {
    if (!v) return;
    if constexpr (sizeof...(A) > 0) {
      std::string m = detail::message(args...);
      if (!m.empty()) detail::raise(m);
    }
    if constexpr (std::is_same_v<T, Err>) v.Raise();
    else if constexpr (std::is_same_v<T, std::exception_ptr>) std::rethrow_exception(v);
    else detail::raise(static_cast<std::error_code>(v));
  } else {
    detail::raise(Sprintf("vow:assert(): expect <error> or <bool>, got <%T>", v));
  }
}

// The values that Assure passes on.
class Vals {
 public:
  Vals() = default;
  explicit Vals(std::vector<std::any> v) : v_(std::move(v)) {}
  size_t size() const { return v_.size(); }
  const std::any& operator[](size_t i) const { return v_[i]; }

  // Copies each value into *dst, converting between numeric types and from text to
  // bytes. Raises on a count mismatch or a value that does not convert; destinations
  // before the failing one have been written.
  template <class... D>
  void Scan(D... dst) const {
    if (sizeof...(D) != v_.size()) detail::raise("vow:vals.scan(): number of arguments mismatch");
    size_t i = 0;
    (scanOne(v_[i++], dst), ...);
  }

 private:
  template <class D>
  static void scanOne(const std::any& v, D dst);
  std::vector<std::any> v_;
};

// Assure(values..., last): raises when last is false or an error; returns the rest.
template <class... A>
Vals Assure(const A&... values);

// Runs block. A failure that escapes it is turned into an error, reported on standard
// error with its trace, and returned; the empty error when block finished normally.
Err Catch(const std::function<void()>& block);
// As Catch(block), storing a failure into *out (which keeps its value otherwise).
void Catch(Err* out, const std::function<void()>& block);
// As Catch(block), but the handler decides the result (also called with no error).
Err Catch(const std::function<void()>& block, const std::function<Err(Err)>& handler);
// Turns the exception in flight into an error value (call inside a catch block).
Err Current();

// ---------------------------------------------------------------------------------

template <class... A>
void Log(std::string_view format, const A&... args) {
  LogText(Sprintf(format, args...));
}

namespace detail {

template <class T>
bool tryArithmetic(const std::any& v, T* dst) {
  bool ok = false;
  auto attempt = [&](auto tag) {
    using S = decltype(tag);
    if (!ok && v.type() == typeid(S)) {
      *dst = static_cast<T>(std::any_cast<S>(v));
      ok = true;
    }
  };
  attempt(bool{});
  attempt(char{});
  attempt((signed char){});
  attempt(short{});
  attempt(int{});
  attempt(long{});
  attempt((long long){});
  attempt((unsigned char){});
  attempt((unsigned short){});
  attempt((unsigned int){});
  attempt((unsigned long){});
  attempt((unsigned long long){});
  attempt(float{});
  attempt(double{});
  return ok;
}

inline const std::string* textOf(const std::any& v, std::string& tmp) {
  if (auto* s = std::any_cast<std::string>(&v)) return s;
  if (auto* s = std::any_cast<std::string_view>(&v)) return &(tmp = std::string(*s));
  if (auto* s = std::any_cast<const char*>(&v)) return &(tmp = *s);
  return nullptr;
}

}  // namespace detail

template <class D>
void Vals::scanOne(const std::any& v, D dst) {
  if constexpr (!std::is_pointer_v<D>) {
    detail::raise("vow:vals.scan(): argument must be pointer");
  } else {
    using T = std::remove_pointer_t<D>;
    if (dst == nullptr) detail::raise("vow:vals.scan(): argument must be pointer");
    if (auto* same = std::any_cast<T>(&v)) {
      *dst = *same;
      return;
    }
    if constexpr (std::is_arithmetic_v<T>) {
      if (detail::tryArithmetic(v, dst)) return;
    } else if constexpr (std::is_same_v<T, std::string> ||
                         std::is_same_v<T, std::vector<unsigned char>> ||
                         std::is_same_v<T, std::vector<char>>) {
      std::string tmp;
      if (const std::string* s = detail::textOf(v, tmp)) {
        *dst = T(s->begin(), s->end());
        return;
      }
    }
    detail::raise("vow:vals.scan(): argument type mismatch");
  }
}

namespace detail {
template <class T>
std::any keep(const T& v) {
  if constexpr (std::is_array_v<T>) {
    return std::string(v);
  } else {
    return std::any(v);
  }
}
}  // namespace detail

template <class... A>
Vals Assure(const A&... values) {
  if constexpr (sizeof...(A) == 0) {
    detail::raise("vow:assure(): missing values");
  } else {
    std::vector<std::any> all{detail::keep(values)...};
    const auto& last = std::get<sizeof...(A) - 1>(std::tie(values...));
    using L = std::decay_t<decltype(last)>;
    if constexpr (std::is_same_v<L, std::nullptr_t>) {
    } else if constexpr (std::is_same_v<L, bool>) {
      if (!last) detail::raise("assure not ok");
    } else if constexpr (std::is_same_v<L, Err> || std::is_same_v<L, std::exception_ptr> ||
                         std::is_same_v<L, std::error_code> || detail::ConvertibleErrorCode<L>) {
      Assert(last);
    } else {
      detail::raise("vow:assure(): last value must be of type bool or error");
    }
    all.pop_back();
    return Vals(std::move(all));
  }
}

}  // namespace vow
