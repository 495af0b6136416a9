// Display texts of durations and times.
#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include "service/viewer/api_log.h"
#include "service/viewer/api_logs.h"
#include "service/viewer/scope.h"

namespace vantreld {
namespace {

// Local times are checked in a UTC+8 zone without daylight saving.
class ShanghaiZone : public ::testing::Test {
 protected:
  // tzset makes the C library read the changed TZ; the local time functions need not all look at
  // the variable again by themselves.
  static void SetUpTestSuite() {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
  }
};
class Format : public ShanghaiZone {};

TEST_F(Format, Duration) {
  // Positive values are cut to about three digits: 12345 ns gives 12.3µs, and 999500 ns rounds up
  // into the next unit as 1ms. From a minute on whole seconds stay, so 3723.4 s is 1h2m3s.
  // Negative values and INT64_MAX keep every digit. INT64_MIN has no positive counterpart in
  // int64_t, so it cannot simply be negated.
  struct Case {
    int64_t nanos;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {5, "5ns"},
      {999, "999ns"},
      {1000, "1µs"},
      {12345, "12.3µs"},
      {1234567, "1.23ms"},
      {999500, "1ms"},
      {12300000000, "12.3s"},
      {99949999999, "1m39.9s"},
      {150000000000, "2m30s"},
      {3600000000000, "1h0m0s"},
      {3723400000000, "1h2m3s"},
      {-5, "-5ns"},
      {-1234567, "-1.234567ms"},
      {INT64_MAX, "2562047h47m16.854775807s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nanos);
    EXPECT_EQ(formatDuration(c.nanos), c.want);
  }
}

TEST_F(Format, TimeAndElapsed) {
  const int64_t k10 = 1743501600LL * 1000000000LL;  // 2025-04-01 10:00:00 UTC
  EXPECT_EQ(formatTime(k10 + 123000000), "2025-04-01T18:00:00.123+08:00");
  EXPECT_EQ(formatTime(k10), "2025-04-01T18:00:00+08:00");
  EXPECT_EQ(formatTime(k10 + 1), "2025-04-01T18:00:00.000000001+08:00");
  // One nanosecond before 1970 must round down to the previous second, with a fraction of
  // 999999999, rather than toward zero.
  EXPECT_EQ(formatTime(-1), "1970-01-01T07:59:59.999999999+08:00");
  // Zero counts as no time and gives an empty text, as do a missing and an unreadable value.
  // formatElapsed blanks zero too, whereas formatDuration shows 0s.
  EXPECT_EQ(formatTime(0), "");
  EXPECT_EQ(formatTime(std::optional<std::string>("1743501600000000000")), "2025-04-01T18:00:00+08:00");
  EXPECT_EQ(formatTime(std::optional<std::string>("x")), "");
  EXPECT_EQ(formatTime(std::optional<std::string>()), "");
  EXPECT_EQ(formatElapsed(std::optional<std::string>("0")), "");
  EXPECT_EQ(formatElapsed(std::optional<std::string>("1234567")), "1.23ms");
  EXPECT_EQ(formatLocalDateTime(k10), "2025-04-01 18:00:00");
  EXPECT_EQ(formatLocalDateTime(-1), "1970-01-01 07:59:59");
}

TEST_F(Format, TimeInUTCEndsWithZ) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(formatTime(1743501600LL * 1000000000LL + 500000000), "2025-04-01T10:00:00.5Z");
  // The suite's setup runs only once, so the zone has to be put back here for tests that run
  // later. A failed EXPECT above does not skip this.
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
}

}  // namespace
}  // namespace vantreld
