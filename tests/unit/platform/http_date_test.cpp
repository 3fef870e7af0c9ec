#include <time.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/at_sys.h"

namespace {

std::string httpDate(int64_t t) {
  uint8_t buf[29];
  EXPECT_EQ(at_http_date(buf, t), 29);
  return std::string(reinterpret_cast<char*>(buf), 29);
}

TEST(HttpDate, KnownInstants) {
  const struct {
    int64_t t;
    const char* text;
  } cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {951868799, "Tue, 29 Feb 2000 23:59:59 GMT"},
      {951868800, "Wed, 01 Mar 2000 00:00:00 GMT"},
      {2147483647, "Tue, 19 Jan 2038 03:14:07 GMT"},
      {2147483648LL, "Tue, 19 Jan 2038 03:14:08 GMT"},
      {4102444800LL, "Fri, 01 Jan 2100 00:00:00 GMT"},  // 2100 is not a leap year
      {4107542400LL, "Mon, 01 Mar 2100 00:00:00 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {-2208988800LL, "Mon, 01 Jan 1900 00:00:00 GMT"},
      {253402300799LL, "Fri, 31 Dec 9999 23:59:59 GMT"},
      // Four year digits are all the layout has: later and earlier instants stay at the ends.
      {253402300800LL, "Fri, 31 Dec 9999 23:59:59 GMT"},
      {INT64_MAX, "Fri, 31 Dec 9999 23:59:59 GMT"},
      {-62167219200LL, "Sat, 01 Jan 0000 00:00:00 GMT"},
      {INT64_MIN, "Sat, 01 Jan 0000 00:00:00 GMT"},
  };
  for (const auto& c : cases) EXPECT_EQ(httpDate(c.t), c.text) << c.t;
}

TEST(HttpDate, AgreesWithTheCLibrary) {
  // Strides of a little over a day walk through every weekday, month and time of day.
  const int64_t stride = 86400 * 3 + 3671;
  for (int64_t t = -4000000000LL; t < 7000000000LL; t += stride) {
    time_t tt = time_t(t);
    tm parts;
    ASSERT_NE(gmtime_r(&tt, &parts), nullptr);
    char expected[64];
    strftime(expected, sizeof expected, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    ASSERT_EQ(httpDate(t), expected) << t;
  }
}

TEST(Clocks, Monotonic) {
  uint64_t ms1 = at_monotonic_ms(), us1 = at_monotonic_us();
  uint64_t ms2 = at_monotonic_ms(), us2 = at_monotonic_us();
  EXPECT_LE(ms1, ms2);
  EXPECT_LE(us1, us2);
  EXPECT_GT(at_unix_seconds(), 1600000000);
}

}  // namespace
