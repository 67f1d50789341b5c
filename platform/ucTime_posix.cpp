#include "ucTime.h"

#include <ctime>

namespace kelvane {

LocalTime ToLocalTime(TimePoint when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm tm {};
  ::localtime_r(&seconds, &tm);
  const auto sinceEpoch = when.time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch) -
                  std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
  LocalTime result;
  result.Year = tm.tm_year + 1900;
  result.Month = tm.tm_mon + 1;
  result.Day = tm.tm_mday;
  result.Hour = tm.tm_hour;
  result.Minute = tm.tm_min;
  result.Second = tm.tm_sec;
  result.Millisecond = static_cast<int>((ms.count() + 1000) % 1000);
  result.DayOfWeek = tm.tm_wday;
  result.IsDaylightTime = tm.tm_isdst > 0;
  result.UtcOffsetSeconds = tm.tm_gmtoff;
  return result;
}

}  // namespace kelvane
