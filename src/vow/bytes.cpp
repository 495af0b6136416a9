/*
 * Fills strings with random bytes from the kernel and encodes bytes as Base64, where one encoder
 * serves both alphabets and only the standard form adds fill afterwards.
 */
#include "vow/bytes.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "vow/vow.h"

namespace vow {

namespace {

// Base64 of `in` in the given 64-letter alphabet, without fill.
std::string base64(std::string_view in, const char* alphabet) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  auto byte = [&](size_t k) { return k < in.size() ? static_cast<unsigned char>(in[k]) : 0u; };
  for (size_t i = 0; i < in.size(); i += 3) {
    unsigned n = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    size_t letters = std::min<size_t>(in.size() - i, 3) + 1;  // 1, 2 or 3 bytes give 2, 3 or 4
    for (size_t k = 0; k < letters; ++k) out += alphabet[(n >> (18 - 6 * k)) & 63];
  }
  return out;
}

}  // namespace

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from got until n bytes are there.
    ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw Failure(std::string("getrandom: ") + std::strerror(errno));
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

std::string Base64Std(std::string_view bytes) {
  std::string out = base64(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
  // Lengths of 2 and 3 modulo 4 get two and one "=", and the outer modulo keeps a whole group from
  // getting four.
  out.append((4 - out.size() % 4) % 4, '=');
  return out;
}

std::string Base64URL(std::string_view bytes) {
  return base64(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_");
}

}  // namespace vow
