#include "ucLocalCalendar.h"

namespace kelvane {

void LocalCalendar(std::time_t seconds, std::tm& fields, long& utcOffsetSeconds) {
  ::localtime_s(&fields, &seconds);
  // Windows' tm has no offset field: the local calendar time read back as
  // if it were UTC differs from the moment by exactly the offset.
  std::tm copy = fields;
  utcOffsetSeconds = static_cast<long>(::_mkgmtime(&copy) - seconds);
}

}  // namespace kelvane
