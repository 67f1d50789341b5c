#include "ucBootTime.h"

#include <time.h>

#include <cstdio>
#include <cstring>

namespace kelvane {
namespace {

// The "btime" line of /proc/stat: the boot in seconds since the epoch, as
// the kernel keeps it (it follows a wall clock that is set, not the drift
// of one that runs).
std::optional<TimePoint> BootTimeFromProcStat() {
  std::FILE* file = std::fopen("/proc/stat", "re");
  if (file == nullptr) return std::nullopt;
  std::optional<TimePoint> bootTime;
  char line[512];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    long long seconds = 0;
    if (std::strncmp(line, "btime ", 6) == 0 && std::sscanf(line + 6, "%lld", &seconds) == 1 && seconds > 0) {
      bootTime = TimePoint(std::chrono::seconds(seconds));
      break;
    }
  }
  std::fclose(file);
  return bootTime;
}

// Where /proc is not mounted: the wall clock less the time since boot.
std::optional<TimePoint> BootTimeFromClocks() {
  timespec sinceBoot{};
  if (::clock_gettime(CLOCK_BOOTTIME, &sinceBoot) != 0) return std::nullopt;
  const auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  return TimePoint(now - std::chrono::seconds(sinceBoot.tv_sec));
}

}  // namespace

std::optional<TimePoint> SystemBootTime() {
  if (std::optional<TimePoint> bootTime = BootTimeFromProcStat()) return bootTime;
  return BootTimeFromClocks();
}

}  // namespace kelvane
