/*
 * Turns integer column texts into display texts for times and durations. The column overloads go
 * through columnInt, so a missing or malformed value becomes 0, and 0 becomes an empty text.
 * Durations are handed on to formatDuration, while times are split into seconds and fraction here
 * and shown in the local zone.
 */
#include "api_log.h"

#include <time.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "api_logs.h"

namespace vantreld {

int64_t columnInt(const std::optional<std::string>& column) {
  if (!column || column->empty()) return 0;
  const char* first = column->data();
  const char* last = first + column->size();
  if (*first == '+') ++first;  // a leading plus sign is allowed, as for any integer text
  int64_t v = 0;
  auto [end, ec] = std::from_chars(first, last, v, 10);
  // Rejects overflow as well as trailing characters: "12x" parses as 12 but stops before the end,
  // so it counts as 0.
  if (ec != std::errc() || end != last) return 0;
  return v;
}

std::string formatTime(int64_t nanos) {
  if (nanos == 0) return "";
  int64_t secs = nanos / 1000000000;
  int64_t frac = nanos % 1000000000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ns becomes second -1
  // with fraction 999999999.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[96];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  if (frac != 0) {
    char digits[16];
    // Padding to nine digits keeps leading zeros: 5000000 ns becomes "005000000" and then ".005".
    std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(frac));
    std::string f(digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    long a = off < 0 ? -off : off;
    // An offset of 19800 seconds gives "+05:30".
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, a / 3600, (a / 60) % 60);
    out += buf;
  }
  return out;
}

std::string formatTime(const std::optional<std::string>& column) { return formatTime(columnInt(column)); }

std::string formatElapsed(int64_t nanos) { return nanos == 0 ? std::string() : formatDuration(nanos); }

std::string formatElapsed(const std::optional<std::string>& column) {
  return formatElapsed(columnInt(column));
}

}  // namespace vantreld
