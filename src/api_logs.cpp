#include "api_logs.h"

#include <limits>

namespace vantreld {

namespace {

// Writes v / 10^prec as digits with its fraction, trailing zeros (and a bare point)
// left out; returns the integer part through *rest.
std::string fracText(uint64_t v, int prec, uint64_t* rest) {
  std::string frac;
  bool printed = false;
  for (int i = 0; i < prec; ++i) {
    unsigned digit = static_cast<unsigned>(v % 10);
    printed = printed || digit != 0;
    if (printed) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  *rest = v;
  return printed ? "." + frac : std::string();
}

std::string durationText(int64_t d) {
  if (d == 0) return "0s";
  const bool neg = d < 0;
  uint64_t u = neg ? static_cast<uint64_t>(-(d + 1)) + 1 : static_cast<uint64_t>(d);
  std::string out;
  constexpr uint64_t kSecond = 1000000000;
  if (u < kSecond) {
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000) {
      uint64_t whole = 0;
      std::string frac = fracText(u, 3, &whole);
      out = std::to_string(whole) + frac + "\u00b5s";
    } else {
      uint64_t whole = 0;
      std::string frac = fracText(u, 6, &whole);
      out = std::to_string(whole) + frac + "ms";
    }
  } else {
    uint64_t secs = 0;
    std::string frac = fracText(u, 9, &secs);
    out = std::to_string(secs % 60) + frac + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      uint64_t hours = mins / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

// d rounded to the nearest multiple of m (m > 0, d >= 0), halves up; saturates at the
// largest duration instead of overflowing.
int64_t roundTo(int64_t d, int64_t m) {
  int64_t r = d % m;
  if (r + r < m) return d - r;
  if (d > std::numeric_limits<int64_t>::max() - (m - r)) return std::numeric_limits<int64_t>::max();
  return d + (m - r);
}

}  // namespace

std::string formatDuration(int64_t nanos) {
  int64_t b = 100000000000;  // one hundred seconds
  while (b > nanos && b > 0) b /= 10;
  int64_t m = b / 100;
  if (m > 0) nanos = roundTo(nanos, m);
  return durationText(nanos);
}

}  // namespace vantreld
