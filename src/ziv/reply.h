// The reply envelope: every answer of the framework is a Reply, written either as the
// JSON object {"code", "data", "mesg"} or, for a raw reply, as a plain HTTP body with
// the message in the "X-Ziv-Mesg" header. A Reply is also an error value: it can be
// thrown, and the request guard writes a thrown reply like a returned one.
#pragma once

#include <any>
#include <cmath>
#include <cstdint>
#include <exception>
#include <istream>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include "vow/format.h"
#include "vow/vow.h"

namespace platform {
class ResponseWriter;
}

namespace ziv {

class Printer;
using PrinterPtr = std::shared_ptr<const Printer>;

// A byte payload: written unchanged as the body of a raw reply and as standard Base64
// text inside a JSON envelope.
struct Bytes {
  std::string bytes;
  bool operator==(const Bytes&) const = default;
};

// A readable stream, copied to the end as the body of a raw reply.
using Stream = std::shared_ptr<std::istream>;

// What a reply carries: nothing, a JSON value (a JSON null counts as a value), bytes
// or a stream.
using Payload = std::variant<std::monostate, boost::json::value, Bytes, Stream>;

class Reply : public std::exception {
 public:
  // A reply that is not raw, with the given code and nothing else set.
  explicit Reply(int code = 200) : code_(code) {}

  // Sets the payload. For a raw reply a text becomes bytes, bytes and streams stay, and
  // anything else raises "data for raw Reply must be string, []byte or io.Reader".
  Reply& WithPayload(Payload data) &;
  Reply&& WithPayload(Payload data) && { return std::move(WithPayload(std::move(data))); }
  Reply& WithData(boost::json::value v) & { return WithPayload(Payload(std::move(v))); }
  Reply&& WithData(boost::json::value v) && { return std::move(WithData(std::move(v))); }
  Reply& WithData(Bytes b) & { return WithPayload(Payload(std::move(b))); }
  Reply&& WithData(Bytes b) && { return std::move(WithData(std::move(b))); }
  Reply& WithData(Stream s) & { return WithPayload(Payload(std::move(s))); }
  Reply&& WithData(Stream s) && { return std::move(WithData(std::move(s))); }
  // Any other value that Boost.JSON can convert (std::string, containers, maps).
  template <class T>
    requires(!std::is_convertible_v<const T&, boost::json::value> &&
             !std::is_convertible_v<const T&, Bytes> && !std::is_convertible_v<const T&, Stream> &&
             !std::is_same_v<T, Payload>)
  Reply& WithData(const T& v) & {
    return WithData(boost::json::value_from(v));
  }
  template <class T>
    requires(!std::is_convertible_v<const T&, boost::json::value> &&
             !std::is_convertible_v<const T&, Bytes> && !std::is_convertible_v<const T&, Stream> &&
             !std::is_same_v<T, Payload>)
  Reply&& WithData(const T& v) && {
    return std::move(WithData(boost::json::value_from(v)));
  }

  // Sets the message format and replaces its arguments.
  template <class... A>
  Reply& WithHelp(std::string mesg, const A&... args) & {
    mesg_ = std::move(mesg);
    marg_ = std::vector<vow::Arg>{vow::Arg(args)...};
    return *this;
  }
  template <class... A>
  Reply&& WithHelp(std::string mesg, const A&... args) && {
    return std::move(WithHelp(std::move(mesg), args...));
  }
  // As WithHelp, with the arguments already collected.
  Reply& WithHelpArgs(std::string mesg, std::vector<vow::Arg> args) &;
  Reply&& WithHelpArgs(std::string mesg, std::vector<vow::Arg> args) && {
    return std::move(WithHelpArgs(std::move(mesg), std::move(args)));
  }

  // Content type of a raw reply's body.
  Reply& WithMimeType(std::string mime) &;
  Reply&& WithMimeType(std::string mime) && { return std::move(WithMimeType(std::move(mime))); }

  // The printer that renders the message in the request's language.
  Reply& WithLocalizer(PrinterPtr printer) &;
  Reply&& WithLocalizer(PrinterPtr printer) && { return std::move(WithLocalizer(std::move(printer))); }

  int Code() const { return code_; }
  bool IsRaw() const { return raw_; }
  const Payload& Data() const { return data_; }
  bool HasData() const { return !std::holds_alternative<std::monostate>(data_); }
  const PrinterPtr& Localizer() const { return fmt_; }
  // The message format and its arguments as given, before rendering.
  const std::string& MesgFormat() const { return mesg_; }
  const std::vector<vow::Arg>& MesgArgs() const { return marg_; }
  // The content type of a raw reply; "application/json" for any other.
  std::string MimeType() const;
  // The message format applied to its arguments, through the printer when there is one.
  std::string Mesg() const;

  // Writes the reply to w. Output errors go to standard error only.
  void Emit(platform::ResponseWriter& w) const;
  // The compact JSON form, or the encoding error.
  std::pair<std::string, vow::Err> MarshalJSON() const;
  // Reads an envelope: code (required, a number within int; a fraction is cut toward
  // zero), data and mesg. Failures are also reported on standard error.
  vow::Err UnmarshalJSON(std::string_view text);
  // "HTTP/<code> <message or reason phrase>".
  std::string Error() const;
  // The compact JSON form, or the text of the encoding error.
  std::string String() const;

  const char* what() const noexcept override;

 private:
  friend Reply RawReply(int code);

  Payload data_;
  PrinterPtr fmt_;
  std::string mesg_;
  std::string mime_;
  std::vector<vow::Arg> marg_;  // arguments of the message format mesg_
  int code_ = 200;
  bool raw_ = false;
  mutable std::string what_;
};

// A raw reply with the given code.
Reply RawReply(int code);

// The envelope as a JSON object: code always, data when it holds a value, mesg when not
// empty, in that (sorted) order. Raises when the payload has no JSON form (a stream).
boost::json::object MapReply(long long code, const Payload& data, std::string_view mesg);

std::string FormatValue(const Reply& r);
inline std::string_view FormatTypeName(const Reply*) { return "ziv.Reply"; }

namespace detail {

std::string jsonTypeName(const boost::json::value& v);
std::string anyTypeName(const std::any& v);
template <class T>
std::string zeroTypeName() {
  return vow::Arg(T{}).TypeName();
}

template <class T, class S>
T numCast(S v) {
  if constexpr (std::is_floating_point_v<S>) {
    // Fractions are dropped toward zero; values beyond T wrap as a cast would.
    double t = std::trunc(static_cast<double>(v));
    if (!std::isfinite(t)) return T{};
    if (t >= -9223372036854775808.0 && t < 9223372036854775808.0) {
      return static_cast<T>(static_cast<long long>(t));
    }
    if (t >= 0 && t < 18446744073709551616.0) return static_cast<T>(static_cast<unsigned long long>(t));
    return T{};
  } else {
    return static_cast<T>(v);
  }
}

}  // namespace detail

// Num converts a dynamically typed number to the integer type T: integers of any width
// keep their value (cast to T), floating-point numbers lose their fraction (toward
// zero). Anything else gives "Num: cannot cast '%T' into '%T'".
template <class T>
  requires std::is_integral_v<T>
std::pair<T, vow::Err> Num(const boost::json::value& v) {
  if (auto* i = v.if_int64()) return {static_cast<T>(*i), {}};
  if (auto* u = v.if_uint64()) return {static_cast<T>(*u), {}};
  if (auto* d = v.if_double()) return {detail::numCast<T>(*d), {}};
  return {T{}, vow::Err::New(vow::Sprintf("Num: cannot cast '%s' into '%s'", detail::jsonTypeName(v),
                                          detail::zeroTypeName<T>()))};
}

template <class T>
  requires std::is_integral_v<T>
std::pair<T, vow::Err> Num(const std::any& v) {
  std::pair<T, vow::Err> out{T{}, {}};
  bool ok = false;
  auto attempt = [&](auto tag) {
    using S = decltype(tag);
    if (!ok && v.type() == typeid(S)) {
      out.first = detail::numCast<T>(std::any_cast<S>(v));
      ok = true;
    }
  };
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
  if (!ok) {
    out.second = vow::Err::New(vow::Sprintf("Num: cannot cast '%s' into '%s'", detail::anyTypeName(v),
                                            detail::zeroTypeName<T>()));
  }
  return out;
}

}  // namespace ziv
