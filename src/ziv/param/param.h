// Parameter specifications: each declared argument of a handler names its element type,
// and may carry a default, a required flag with its missing message, a help text and
// checkers. Parse turns the request's raw texts into typed values or into messages for
// a 400 reply; the same declaration describes the endpoint in the API listing.
//
//   param::New<arg::Int>("limit").WithDefault(20)
//       .WithCheckers(param::ValueBetween(1, 100).WithHelp("1~100之间的整数"))
//       .WithHelp("每页返回条数")
#pragma once

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vow/format.h"
#include "vow/vow.h"
#include "ziv/arg/args.h"
#include "ziv/param/checker.h"

namespace ziv::param {

// What Parse answers: the typed values, or the messages that explain why not.
struct ParseResult {
  std::vector<arg::Value> values;
  std::vector<ParametricMessage> messages;
};

// A declared parameter as handlers and the API listing see it. Immutable once declared;
// Parse may run on many threads at once.
class Param {
 public:
  virtual ~Param() = default;
  // The default in its plain text form, or nullopt without one.
  virtual std::optional<std::string> Default() const = 0;
  // The help text formatted (through the printer when given) and split into paragraphs.
  virtual std::vector<std::string> Help(const PrinterPtr& printer) const = 0;
  // The normalised name.
  virtual const std::string& Name() const = 0;
  // Converts the texts given under Name() in raw and checks them.
  virtual ParseResult Parse(const arg::RawArgs& raw) const = 0;
  virtual bool Required() const = 0;
  // One list of paragraphs per checker, in checker order.
  virtual std::vector<std::vector<std::string>> Rules(const PrinterPtr& printer) const = 0;
  // The element type name: "string", "int", "bool", "int8", ... "float64".
  virtual std::string Type() const = 0;
};

using ParamPtr = std::shared_ptr<const Param>;

inline constexpr std::string_view kMissingRequired = "missing required argument '%s'";
inline constexpr std::string_view kNotValid = "argument '%[1]s' is not valid (%[2]v)";

// Splits a help text into paragraphs at blank lines; each paragraph loses trailing
// blanks and the leading white space of its first line wherever its lines repeat it.
std::vector<std::string> Segment(std::string_view text);

namespace detail {

// Number and boolean literals; each raises a failure that names the input.
long long parseSigned(std::string_view s);
unsigned long long parseUnsigned(std::string_view s);
double parseFloat64(std::string_view s);
float parseFloat32(std::string_view s);
bool parseBool(std::string_view s);
[[noreturn]] void outOfRange(std::string_view typeName);
std::string trimRequiredMessage(std::string_view m);

template <arg::Element T>
T convert(const std::string& s, const std::optional<T>& def) {
  if constexpr (std::is_same_v<T, std::string>) {
    return s;
  } else if constexpr (std::is_same_v<T, bool>) {
    return s.empty() ? true : parseBool(s);
  } else {
    if (s.empty()) return def.value_or(T{});
    if constexpr (std::is_same_v<T, float>) {
      return parseFloat32(s);
    } else if constexpr (std::is_same_v<T, double>) {
      return parseFloat64(s);
    } else if constexpr (std::is_signed_v<T>) {
      long long v = parseSigned(s);
      if constexpr (sizeof(T) < sizeof(long long)) {
        if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
          outOfRange(vow::Arg(T{}).TypeName());
        }
      }
      return static_cast<T>(v);
    } else {
      unsigned long long v = parseUnsigned(s);
      if constexpr (sizeof(T) < sizeof(unsigned long long)) {
        if (v > std::numeric_limits<T>::max()) outOfRange(vow::Arg(T{}).TypeName());
      }
      return static_cast<T>(v);
    }
  }
}

}  // namespace detail

template <arg::Element T>
class param final : public Param {
 public:
  explicit param(std::string_view name) : key_(arg::Key(name)) {}

  // Sets the help format and its arguments.
  template <class... A>
  param& WithHelp(std::string doc, const A&... args) & {
    doc_ = std::move(doc);
    dag_ = std::vector<vow::Arg>{vow::Arg(args)...};
    return *this;
  }
  template <class... A>
  param&& WithHelp(std::string doc, const A&... args) && {
    return std::move(WithHelp(std::move(doc), args...));
  }

  param& WithDefault(T value) & {
    def_ = std::move(value);
    return *this;
  }
  param&& WithDefault(T value) && { return std::move(WithDefault(std::move(value))); }

  // Sets the checkers, replacing earlier ones; they run in the given order.
  template <class... C>
  param& WithCheckers(C... checkers) & {
    chk_ = std::vector<checker<T>>{std::move(checkers)...};
    return *this;
  }
  template <class... C>
  param&& WithCheckers(C... checkers) && {
    return std::move(WithCheckers(std::move(checkers)...));
  }

  // Marks the parameter required. An optional message (trimmed; empty keeps the
  // standard one) replaces "missing required argument '%s'". More than one message
  // raises "IsRequired(): too many arguments".
  template <class... M>
  param& IsRequired(const M&... message) & {
    if constexpr (sizeof...(M) > 1) {
      throw vow::Failure("IsRequired(): too many arguments");
    } else {
      req_ = true;
      omm_ = std::string(kMissingRequired);
      if constexpr (sizeof...(M) == 1) {
        std::string m = detail::trimRequiredMessage(std::string_view(message...));
        if (!m.empty()) omm_ = std::move(m);
      }
    }
    return *this;
  }
  template <class... M>
  param&& IsRequired(const M&... message) && {
    return std::move(IsRequired(message...));
  }

  std::optional<std::string> Default() const override {
    if (!def_) return std::nullopt;
    return vow::Sprintf("%v", *def_);
  }

  std::vector<std::string> Help(const PrinterPtr& printer) const override {
    return formatParagraphs(printer, doc_, dag_);
  }

  const std::string& Name() const override { return key_; }

  ParseResult Parse(const arg::RawArgs& raw) const override {
    ParseResult out;
    try {
      if (auto it = raw.find(key_); it != raw.end()) {
        out.values.reserve(it->second.size());
        for (const std::string& s : it->second) out.values.emplace_back(std::in_place_type<T>, detail::convert<T>(s, def_));
      }
      if (!out.values.empty()) {
        for (const checker<T>& c : chk_) {
          ParametricMessage m = c.Validate(out.values);
          if (m.Text.empty()) continue;
          ParametricMessage failure{m.Text + " (arg: %[1]s)", {vow::Arg(key_)}};
          for (auto& a : m.Args) failure.Args.push_back(std::move(a));
          out.values.clear();
          if (!c.Rule().empty()) out.messages.push_back(ParametricMessage{c.Rule(), c.RuleArgs()});
          out.messages.push_back(std::move(failure));
          return out;
        }
        return out;
      }
    } catch (const std::exception& e) {
      out.values.clear();
      out.messages.push_back(ParametricMessage{std::string(kNotValid), {vow::Arg(key_), vow::Arg(e)}});
      return out;
    }
    if (req_) {
      out.messages.push_back(ParametricMessage{omm_, {vow::Arg(key_)}});
    } else if (def_) {
      out.values.emplace_back(std::in_place_type<T>, *def_);
    }
    return out;
  }

  bool Required() const override { return req_; }

  std::vector<std::vector<std::string>> Rules(const PrinterPtr& printer) const override {
    std::vector<std::vector<std::string>> out;
    out.reserve(chk_.size());
    for (const auto& c : chk_) out.push_back(c.Help(printer));
    return out;
  }

  std::string Type() const override { return vow::Arg(T{}).TypeName(); }

 private:
  std::optional<T> def_;
  std::string key_;
  std::string doc_;
  std::vector<vow::Arg> dag_;  // arguments of the help format doc_
  std::vector<checker<T>> chk_;
  bool req_ = false;
  std::string omm_ = std::string(kMissingRequired);  // message for a missing required argument
};

// A parameter named Key(name): no default, help or checkers, not required.
template <arg::Element T>
param<T> New(std::string_view name) {
  return param<T>(name);
}

}  // namespace ziv::param
