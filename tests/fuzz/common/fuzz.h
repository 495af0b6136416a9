// What the fuzz targets share: a failed invariant stops the run with a message, and the
// input is taken in parts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace fuzz {

// Stops the run with what broke: libFuzzer keeps the input as a crash.
[[noreturn]] inline void Broken(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz invariant broken: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) {
    std::fprintf(stderr, "  detail: %.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::fflush(stderr);
  __builtin_trap();
}

inline void Check(bool ok, std::string_view what, std::string_view detail = {}) {
  if (!ok) Broken(what, detail);
}

// A heap copy of exactly the given bytes: a parser handed its View() that reads past
// the end is caught by ASan (a std::string would hide that behind its terminating zero).
class Exact {
 public:
  explicit Exact(std::string_view s) : p_(new char[s.size()]), n_(s.size()) {
    if (n_ > 0) std::memcpy(p_.get(), s.data(), n_);
  }
  std::string_view View() const { return {p_.get(), n_}; }

 private:
  std::unique_ptr<char[]> p_;
  size_t n_;
};

// Reads the input front to back: single bytes for choices, then texts.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool Empty() const { return pos_ >= size_; }
  // The next byte, 0 past the end.
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  // Text up to the next separator byte (not included) or the end.
  std::string Until(char sep) {
    size_t start = pos_;
    while (pos_ < size_ && data_[pos_] != static_cast<uint8_t>(sep)) ++pos_;
    std::string out(reinterpret_cast<const char*>(data_ + start), pos_ - start);
    if (pos_ < size_) ++pos_;
    return out;
  }
  // Everything not read yet.
  std::string Rest() {
    std::string out(reinterpret_cast<const char*>(data_ + pos_), size_ - pos_);
    pos_ = size_;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace fuzz
