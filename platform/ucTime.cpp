/*
 * Turns system-clock moments into local calendar fields, turns checked UTC fields back into
 * moments, and formats local fields as text. ToLocalTime gets its calendar fields from the
 * platform's LocalCalendar and works out the milliseconds itself. The two formatters take the
 * LocalTime that ToLocalTime returns. TryEncodeUtc checks every field and pins moments outside
 * TimePoint's range to its ends rather than failing.
 */
#include "ucTime.h"

#include <cstdio>

#include "ucLocalCalendar.h"

namespace kelvane {

LocalTime ToLocalTime(TimePoint when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  long utcOffsetSeconds = 0;
  LocalCalendar(seconds, tm, utcOffsetSeconds);
  const auto sinceEpoch = when.time_since_epoch();
  // The part below one second, in milliseconds. Before the epoch it is negative: -1.5 s gives
  // -1500 - (-1000) = -500.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch) -
                  std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
  LocalTime result;
  result.Year = tm.tm_year + 1900;
  result.Month = tm.tm_mon + 1;
  result.Day = tm.tm_mday;
  result.Hour = tm.tm_hour;
  result.Minute = tm.tm_min;
  result.Second = tm.tm_sec;
  // Adding 1000 before taking the remainder keeps the value in 0..999, so -500 becomes 500.
  result.Millisecond = static_cast<int>((ms.count() + 1000) % 1000);
  result.DayOfWeek = tm.tm_wday;
  result.IsDaylightTime = tm.tm_isdst > 0;
  result.UtcOffsetSeconds = utcOffsetSeconds;
  return result;
}

Clock SystemClock() {
  // The clock reads the wall clock on every call, not once when the clock is made.
  return [] { return std::chrono::system_clock::now(); };
}

bool TryEncodeUtc(int year, int month, int day, int hour, int minute, int second, TimePoint& result) {
  using namespace std::chrono;
  const year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                            std::chrono::day{static_cast<unsigned>(day)}};
  // date.ok() rejects days that the month does not have; day 31 of month 4 fails here.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || !date.ok()) return false;
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) return false;
  // A TimePoint counts nanoseconds in 64 bits, which covers the years 1678 to
  // 2261 only. Certificates use the years beyond (9999-12-31 stands for "no
  // expiry"): such a moment is held as the earliest or latest TimePoint
  // rather than overflowing.
  const sys_seconds moment = sys_days{date} + hours{hour} + minutes{minute} + seconds{second};
  // The cast to seconds truncates toward zero, and the extra second keeps both bounds inside the
  // nanosecond range, so the cast at the end cannot overflow.
  constexpr sys_seconds earliest = time_point_cast<seconds>(TimePoint::min()) + seconds{1};
  constexpr sys_seconds latest = time_point_cast<seconds>(TimePoint::max()) - seconds{1};
  if (moment < earliest) {
    result = TimePoint::min();
  } else if (moment > latest) {
    result = TimePoint::max();
  } else {
    result = time_point_cast<TimePoint::duration>(moment);
  }
  // A moment pinned to the earliest or latest TimePoint still counts as success.
  return true;
}

const char* EnglishMonthAbbreviation(int month) {
  static const char* const names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // A month outside 1..12 yields an empty name, and the names do not depend on the process's
  // locale.
  return month >= 1 && month <= 12 ? names[month - 1] : "";
}

std::string FormatTimeStamp(const LocalTime& time) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%02d-%s-%04d %02d:%02d:%02d", time.Day,
                EnglishMonthAbbreviation(time.Month), time.Year, time.Hour, time.Minute, time.Second);
  return buffer;
}

std::string FormatFileDate(const LocalTime& time) {
  char buffer[16];
  // Year, month and day with zero padding, so file names sort by date.
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", time.Year, time.Month, time.Day);
  return buffer;
}

}  // namespace kelvane
