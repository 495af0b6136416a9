/*
 * Turns a caught exception into message text and filtered trace lines, the two arguments LogPanic
 * takes, and gives that replaceable hook its default writer.
 */
#include "ziv/internal/panic.h"

#include "vow/vow.h"

namespace ziv {

namespace {

// The C++ library's own headers: frames there say nothing about our code.
constexpr std::string_view kLibraryTree = "/usr/include";

void logPanicToStderr(std::string_view message, const std::vector<std::string>& trace) {
  std::string out(message);
  out += '\n';
  for (const auto& line : trace) {
    out += "- ";
    out += line;
    out += '\n';
  }
  vow::LogText(out);
}

}  // namespace

std::function<void(std::string_view, const std::vector<std::string>&)> LogPanic = logPanicToStderr;

namespace internal {

std::string RaisedText(const std::exception_ptr& p) {
  // A null pointer holds no exception, so it gets a fixed text.
  if (!p) return "<nil>";
  return vow::Err(p).Error();
}

std::vector<std::string> RaisedTrace(const std::exception_ptr& p) {
  std::vector<std::string> all;
  if (const auto* f = vow::Err(p).As<vow::Failure>()) {
    all = f->Trace();
  } else {
    all = vow::Trace();
  }
  // Trace lines open with "(file:line)", hence the parenthesis; the final slash keeps a sibling
  // such as /usr/include2 from matching.
  std::string prefix = "(" + std::string(kLibraryTree) + "/";
  std::vector<std::string> kept;
  kept.reserve(all.size());
  for (auto& line : all) {
    if (line.rfind(prefix, 0) != 0) kept.push_back(std::move(line));
  }
  return kept;
}

}  // namespace internal

}  // namespace ziv
