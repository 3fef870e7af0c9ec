// Clocks and the IMF-fixdate used by the Date header.
#include <time.h>

#include "platform/at_sys.h"

// The coarse clock is cheaper to read but advances only at the kernel tick, so readings can lag by
// a few milliseconds.
uint64_t at_monotonic_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

uint64_t at_monotonic_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

int64_t at_unix_seconds() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec);
}

namespace {

// The layout has room for four year digits only: 0000-01-01 .. 9999-12-31.
constexpr int64_t firstRepresentable = -62167219200LL;
// These are the Unix times of 0000-01-01 00:00:00 and 9999-12-31 23:59:59; at_http_date clamps its
// input to them.
constexpr int64_t lastRepresentable = 253402300799LL;

void two(uint8_t* p, int64_t v) {
  p[0] = uint8_t('0' + v / 10);
  p[1] = uint8_t('0' + v % 10);
}

// Rounds toward negative infinity: floorDiv(-1, 86400) is -1 where plain division gives 0, so a
// time before 1970 lands on the previous day.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

// Writes exactly 29 bytes with no terminator; t = 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
int at_http_date(uint8_t* buf29, int64_t t) {
  static const char weekdays[] = "ThuFriSatSunMonTueWed";  // day 0 (1970-01-01) is a Thursday
  static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  if (t < firstRepresentable) t = firstRepresentable;
  if (t > lastRepresentable) t = lastRepresentable;

  int64_t days = floorDiv(t, 86400);
  int64_t secs = t - days * 86400;
  // Negative day counts wrap into 0..6: day -1 gives 6, a Wednesday in the table.
  int64_t wd = days % 7;
  if (wd < 0) wd += 7;

  // Civil date from days since 1970-01-01, eras of 400 years starting in March.
  int64_t z = days + 719468;
  int64_t era = floorDiv(z, 146097);
  int64_t doe = z - era * 146097;
  // Year within the era, 0..399, corrected for the leap days at the 4-, 100- and 400-year
  // boundaries.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t day = doy - (153 * mp + 2) / 5 + 1;
  // Months count from March, so mp 10 and 11 are January and February. Day 0 gives doy 306, mp 10,
  // month 1, and year 369 + 1600 + 1 = 1970.
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

  uint8_t* p = buf29;
  for (int i = 0; i < 3; ++i) p[i] = uint8_t(weekdays[wd * 3 + i]);
  p[3] = ',';
  p[4] = ' ';
  two(p + 5, day);
  p[7] = ' ';
  for (int i = 0; i < 3; ++i) p[8 + i] = uint8_t(months[(month - 1) * 3 + i]);
  p[11] = ' ';
  // The clamp keeps the year within 0..9999, so two digit pairs always suffice.
  two(p + 12, year / 100);
  two(p + 14, year % 100);
  p[16] = ' ';
  two(p + 17, secs / 3600);
  p[19] = ':';
  two(p + 20, secs / 60 % 60);
  p[22] = ':';
  two(p + 23, secs % 60);
  p[25] = ' ';
  p[26] = 'G';
  p[27] = 'M';
  p[28] = 'T';
  return 29;
}
