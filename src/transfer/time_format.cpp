/*
 * Turns an instant into RFC 3339 text with integer arithmetic alone. Floor division splits the
 * count since the epoch into whole seconds and a fraction, the shifted seconds into days and time
 * of day, and the days into a civil date. The system's zone rules are asked only for the local
 * offset, which is then added as a plain number of seconds, so the local form depends on the
 * process's time zone setting.
 */
#include "transfer/time_format.h"

#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

namespace murvane::transfer {

namespace {

struct CivilDate {
  int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to a proleptic Gregorian date (valid far beyond any
// time a transfer can carry, in both directions).
CivilDate CivilFromDays(int64_t z) {
  z += 719468;
  // Plain division would put z = -1 in era 0; subtracting 146096 first gives era -1, which keeps
  // doe within 0 to 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, so 10 and 11 are January and February of the next civil year. Day
  // 0 gives y = 1969 and mp = 10, hence January 1970.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {m <= 2 ? y + 1 : y, m, d};
}

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  // Division truncates toward zero, so a negative inexact quotient is lowered by one: -1 over
  // 1000000000 gives -1, not 0.
  if ((a % b != 0) && ((a < 0) != (b < 0))) {
    --q;
  }
  return q;
}

}  // namespace

std::string FormatRfc3339(WallTime t, int offset_seconds) {
  const int64_t nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  constexpr int64_t kNanosPerSecond = 1'000'000'000;
  const int64_t local_seconds = FloorDiv(nanos, kNanosPerSecond) + offset_seconds;
  const int64_t frac = nanos - FloorDiv(nanos, kNanosPerSecond) * kNanosPerSecond;
  const int64_t days = FloorDiv(local_seconds, 86400);
  const int64_t second_of_day = local_seconds - days * 86400;
  const CivilDate date = CivilFromDays(days);

  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", date.year, date.month, date.day,
                  second_of_day / 3600, (second_of_day / 60) % 60, second_of_day % 60);
  if (frac != 0) {
    std::string digits = fmt::format("{:09}", frac);
    while (!digits.empty() && digits.back() == '0') {
      digits.pop_back();
    }
    out += '.';
    out += digits;
  }
  const int offset_minutes = offset_seconds / 60;
  if (offset_minutes == 0) {
    out += 'Z';
  } else {
    const int magnitude = std::abs(offset_minutes);
    out += fmt::format("{}{:02}:{:02}", offset_minutes < 0 ? '-' : '+', magnitude / 60,
                       magnitude % 60);
  }
  return out;
}

int LocalOffsetSeconds(WallTime t) {
  const time_t seconds = std::chrono::system_clock::to_time_t(t);
  struct tm local {};
  // A time that cannot be broken down is shown as UTC.
  if (localtime_r(&seconds, &local) == nullptr) {
    return 0;
  }
  return static_cast<int>(local.tm_gmtoff);
}

std::string FormatRfc3339Local(std::optional<WallTime> t) {
  if (!t) {
    return std::string(kZeroTimeText);
  }
  return FormatRfc3339(*t, LocalOffsetSeconds(*t));
}

}  // namespace murvane::transfer
