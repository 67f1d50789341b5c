/*
 * Splits seconds into local calendar fields with the reentrant localtime_r and takes the offset
 * from tm_gmtoff.
 */
#include "ucLocalCalendar.h"

namespace kelvane {

void LocalCalendar(std::time_t seconds, std::tm& fields, long& utcOffsetSeconds) {
  ::localtime_r(&seconds, &fields);
  utcOffsetSeconds = fields.tm_gmtoff;
}

}  // namespace kelvane
