// Reporting of failures that reach a handler's panic path.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ziv {

// Where panic reports go: (message, trace lines). Process-wide and replaceable during
// program initialisation only; it is called from request threads. The initial value
// writes the message on one line to standard error, then each trace line prefixed by
// "- ", in one write.
extern std::function<void(std::string_view message, const std::vector<std::string>& trace)> LogPanic;

namespace internal {

// The text form of a raised value: an exception's message, a raised text itself.
std::string RaisedText(const std::exception_ptr& p);

// The trace lines "(file:line) function" of a raised value, innermost first: the stack
// where it was raised when it carries one (vow::Failure), otherwise the stack of the
// caller. Frames of the C++ library tree are left out.
std::vector<std::string> RaisedTrace(const std::exception_ptr& p);

}  // namespace internal

}  // namespace ziv
