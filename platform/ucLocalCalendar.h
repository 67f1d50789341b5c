#pragma once

// The system's local calendar for one moment, for ucTime's ToLocalTime (used
// inside platform/ only). One implementation file per system.

#include <ctime>

namespace kelvane {

// The local calendar fields of `seconds` and the local time's offset from
// UTC in seconds (east positive) at that moment.
void LocalCalendar(std::time_t seconds, std::tm& fields, long& utcOffsetSeconds);

}  // namespace kelvane
