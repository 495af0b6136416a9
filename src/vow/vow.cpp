#include "vow/vow.h"

#include <unistd.h>

#include <boost/stacktrace.hpp>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace vow {

namespace detail {

struct Frames {
  boost::stacktrace::stacktrace st;
};

namespace {

// Frames of this library, of the C++ runtime and of the unwinder are left out.
bool hidden(std::string_view name) {
  static constexpr std::string_view kPrefixes[] = {
      "vow::", "std::", "boost::stacktrace::", "__cxa", "_Unwind", "__libc_start", "_start",
      "__gxx_", "__interceptor_", "__asan", "__sanitizer"};
  // A template's demangled name starts with its return type: "void vow::Assert<...>(...)".
  size_t space = name.find(' ');
  if (space != std::string_view::npos && space < name.find_first_of("(<")) {
    name.remove_prefix(space + 1);
  }
  for (auto p : kPrefixes) {
    if (name.substr(0, p.size()) == p) return true;
  }
  return false;
}

// What a frame's address stands for.
struct symbol {
  std::string name;
  std::string file;
  size_t line = 0;
};

// Turns frame addresses into names and source lines. The stack-trace library loads the
// program's debug information once per thread that asks (a few hundred milliseconds
// and many megabytes each time), so with dozens of handler threads every first failure
// report of a thread was that slow. Here every lookup runs on one thread of its own,
// and each address is looked up once per process (the program has finitely many).
class symbolizer {
 public:
  static symbolizer& get() {
    // Never destroyed: failures may be reported while the process exits.
    static symbolizer* s = new symbolizer;
    return *s;
  }

  std::vector<symbol> lookUp(const boost::stacktrace::stacktrace& st) {
    std::vector<boost::stacktrace::frame> missing;
    {
      std::scoped_lock lock(mu_);
      for (const auto& f : st) {
        if (!known_.contains(f.address())) missing.push_back(f);
      }
    }
    if (!missing.empty()) {
      std::packaged_task<std::vector<symbol>()> job([&missing] {
        std::vector<symbol> out;
        out.reserve(missing.size());
        for (const auto& f : missing) out.push_back({f.name(), f.source_file(), f.source_line()});
        return out;
      });
      auto result = job.get_future();
      {
        std::scoped_lock lock(mu_);
        if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
        jobs_.push_back(std::move(job));
      }
      cv_.notify_one();
      std::vector<symbol> found = result.get();
      std::scoped_lock lock(mu_);
      for (size_t i = 0; i < missing.size(); ++i) known_.emplace(missing[i].address(), std::move(found[i]));
    }
    std::vector<symbol> out;
    std::scoped_lock lock(mu_);
    out.reserve(st.size());
    for (const auto& f : st) out.push_back(known_.at(f.address()));
    return out;
  }

 private:
  void run() {
    for (;;) {
      std::packaged_task<std::vector<symbol>()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<const void*, symbol> known_;                // guarded by mu_
  std::deque<std::packaged_task<std::vector<symbol>()>> jobs_;  // guarded by mu_
  std::thread worker_;                                           // started on first use, never joined
};

std::vector<std::string> lines(const boost::stacktrace::stacktrace& st, size_t skip) {
  std::vector<std::string> out;
  std::vector<symbol> symbols = symbolizer::get().lookUp(st);
  for (size_t i = skip; i < symbols.size(); ++i) {
    const symbol& s = symbols[i];
    if (s.name.empty() && s.file.empty()) continue;
    if (hidden(s.name)) continue;
    out.push_back(Sprintf("(%s:%d) %s", s.file.empty() ? "?" : s.file, s.line, s.name));
  }
  return out;
}

}  // namespace

void raise(const std::string& message) { throw Failure(message); }

void raise(std::error_code ec) { throw std::system_error(ec); }

}  // namespace detail

Failure::Failure(const std::string& message)
    : std::runtime_error(message),
      frames_(std::make_shared<detail::Frames>(detail::Frames{boost::stacktrace::stacktrace()})) {}

std::vector<std::string> Failure::Trace() const { return detail::lines(frames_->st, 0); }

namespace {

std::string textOf(const std::exception_ptr& p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "";
  } catch (int v) {
    return std::to_string(v);
  } catch (long v) {
    return std::to_string(v);
  } catch (long long v) {
    return std::to_string(v);
  } catch (double v) {
    return Sprintf("%v", v);
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

Err::Err(std::exception_ptr p) : ptr_(std::move(p)) {
  if (ptr_) text_ = textOf(ptr_);
}

Err Err::New(const std::string& message) { return Err(std::make_exception_ptr(Failure(message))); }

void Err::Raise() const {
  if (ptr_) std::rethrow_exception(ptr_);
  detail::raise("vow: raising an empty error");
}

std::string FormatValue(const Err& e) { return e ? e.Error() : "<nil>"; }

void LogText(std::string_view text) {
  std::string buf(text);
  if (buf.empty() || buf.back() != '\n') buf += '\n';
  const char* p = buf.data();
  size_t left = buf.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::vector<std::string> Trace() {
  // Skip this function and its caller.
  return detail::lines(boost::stacktrace::stacktrace(), 2);
}

std::string Report(const Err& err, const std::vector<std::string>& fallbackTrace) {
  std::string out = err.Error();
  out += '\n';
  const Failure* f = err.As<Failure>();
  std::vector<std::string> frames = f ? f->Trace() : fallbackTrace;
  for (const auto& line : frames) {
    out += "- ";
    out += line;
    out += '\n';
  }
  return out;
}

Err Current() {
  auto p = std::current_exception();
  try {
    std::rethrow_exception(p);
  } catch (const std::exception&) {
    return Err(p);
  } catch (...) {
    // A raised text or other value becomes a plain error with its text.
    return Err::New(textOf(p));
  }
}

namespace {

Err run(const std::function<void()>& block) {
  try {
    block();
  } catch (...) {
    return Current();
  }
  return Err();
}

void report(const Err& err) {
  if (err) LogText(Report(err, Trace()));
}

}  // namespace

Err Catch(const std::function<void()>& block) {
  Err err = run(block);
  report(err);
  return err;
}

void Catch(Err* out, const std::function<void()>& block) {
  Err err = run(block);
  if (err) {
    report(err);
    if (out) *out = err;
  }
}

Err Catch(const std::function<void()>& block, const std::function<Err(Err)>& handler) {
  Err err = handler(run(block));
  report(err);
  return err;
}

}  // namespace vow
