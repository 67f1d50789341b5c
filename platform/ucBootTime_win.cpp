#include "ucBootTime.h"

#include <windows.h>

namespace kelvane {

// A first version: the wall clock less the milliseconds since boot, rounded
// to the second. The tick count goes on through sleep and hibernation, so
// this is the boot, not the last wake; two calls may still differ by a
// second at a rounding edge.
std::optional<TimePoint> SystemBootTime() {
  const auto sinceBoot = std::chrono::milliseconds(::GetTickCount64());
  const auto bootTime = std::chrono::system_clock::now() - sinceBoot;
  return std::chrono::round<std::chrono::seconds>(bootTime);
}

}  // namespace kelvane
