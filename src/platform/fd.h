// The owner of a file descriptor.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string>

#include <utility>

namespace platform {

// Owns one file descriptor (or none: -1) and closes it when destroyed or given
// another. Move-only; not thread-safe.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { close(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  // The descriptor, still owned; -1 when there is none.
  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  void close() {
    if (fd_ >= 0) ::close(fd_);
  }

  int fd_ = -1;
};

// Appends everything left to read from f to *out, retrying interrupted reads. Returns 0,
// or the errno of the read that failed (what was read before it stays in *out).
inline int ReadAll(const Fd& f, std::string* out) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(f.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out->append(buf, static_cast<size_t>(n));
  }
}

}  // namespace platform
