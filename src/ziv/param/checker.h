// Checkers: rules that a declared parameter's values must satisfy. A checker holds a
// check function, and a rule text shown in the API listing and in failure replies.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "vow/format.h"
#include "vow/vow.h"
#include "ziv/arg/args.h"

namespace ziv::param {

// A message whose Text is a format and also the key under which the printer looks for
// a translation.
struct ParametricMessage {
  std::string Text;
  std::vector<vow::Arg> Args;
};

// What a check function says about one value: an optional replacement value, and a
// failure message format (empty when the value passes) with its arguments. In the
// format, %[2]v, %[3]v, ... name the arguments, because the parameter name goes first.
struct CheckResult {
  std::optional<arg::Value> replace;
  std::string mesg;
  std::vector<vow::Arg> args;
};

template <arg::Element T>
using CheckerFunc = std::function<CheckResult(const T&)>;

// Formats text over args (through the printer when given) and splits it into
// paragraphs with Segment.
std::vector<std::string> formatParagraphs(const PrinterPtr& printer, std::string_view text,
                                          const std::vector<vow::Arg>& args);

template <arg::Element T>
class checker {
 public:
  checker(CheckerFunc<T> f, std::string rule, std::vector<vow::Arg> rarg)
      : chkf_(std::move(f)), rule_(std::move(rule)), rarg_(std::move(rarg)) {}

  // Replaces the rule text and its arguments.
  template <class... A>
  checker& WithHelp(std::string rule, const A&... args) & {
    rule_ = std::move(rule);
    rarg_ = std::vector<vow::Arg>{vow::Arg(args)...};
    return *this;
  }
  template <class... A>
  checker&& WithHelp(std::string rule, const A&... args) && {
    return std::move(WithHelp(std::move(rule), args...));
  }

  const std::string& Rule() const { return rule_; }
  const std::vector<vow::Arg>& RuleArgs() const { return rarg_; }

  // The rule as a list of paragraphs.
  std::vector<std::string> Help(const PrinterPtr& printer) const { return formatParagraphs(printer, rule_, rarg_); }

  // Runs the check over the values in order, putting replacements in place. Returns the
  // first failure (an empty Text when every value passes). Raises when a value is not
  // a T (a replacement of another type reaching this checker).
  ParametricMessage Validate(std::vector<arg::Value>& values) const {
    for (arg::Value& v : values) {
      const T* t = std::get_if<T>(&v);
      if (t == nullptr) {
        throw vow::Failure(vow::Sprintf("checker: value of type '%T' is not '%T'", arg::ToArg(v), vow::Arg(T{})));
      }
      CheckResult r = chkf_(*t);
      if (r.replace) v = std::move(*r.replace);
      if (!r.mesg.empty()) return ParametricMessage{std::move(r.mesg), std::move(r.args)};
    }
    return {};
  }

 private:
  CheckerFunc<T> chkf_;  // the check itself
  std::string rule_;
  std::vector<vow::Arg> rarg_;  // arguments of the rule format rule_
};

template <arg::Element T, class... A>
checker<T> NewChecker(CheckerFunc<T> f, std::string rule, const A&... args) {
  return checker<T>(std::move(f), std::move(rule), std::vector<vow::Arg>{vow::Arg(args)...});
}

// The text equals one of the options under Unicode case folding; the value is kept as
// given.
checker<std::string> TextIsOneOf(std::vector<std::string> options);

enum class PrefixCase { kSensitive, kInsensitive };

// The text begins with prefix (with kInsensitive both are lower-cased first).
checker<std::string> TextHasPrefix(std::string prefix, PrefixCase mode = PrefixCase::kSensitive);

// value > min.
template <arg::Element T = arg::Int>
  requires std::is_arithmetic_v<T>
checker<T> ValueGreaterThan(std::type_identity_t<T> min) {
  return NewChecker<T>(
      [min](const T& v) {
        CheckResult r;
        if (!(v > min)) {
          r.mesg = "value (%[2]v) not greater than min (%[3]v)";
          r.args = {vow::Arg(v), vow::Arg(min)};
        }
        return r;
      },
      "value greater than %v", min);
}

// min <= value <= max.
template <arg::Element T = arg::Int>
  requires std::is_arithmetic_v<T>
checker<T> ValueBetween(std::type_identity_t<T> min, std::type_identity_t<T> max) {
  return NewChecker<T>(
      [min, max](const T& v) {
        CheckResult r;
        if (v < min) {
          r.mesg = "value (%[2]v) less than min (%[3]v)";
          r.args = {vow::Arg(v), vow::Arg(min)};
        } else if (v > max) {
          r.mesg = "value (%[2]v) greater than max (%[3]v)";
          r.args = {vow::Arg(v), vow::Arg(max)};
        }
        return r;
      },
      "value between %[1]v~%[2]v", min, max);
}

}  // namespace ziv::param
