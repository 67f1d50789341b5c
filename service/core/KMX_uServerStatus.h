#pragma once

// The status a confirmation page follows while the server reboots: that the
// service runs, since when, when the system booted, and which process
// answers. A browser that saw one process before a reboot or shutdown knows a
// new one by its instance id (the same address, perhaps a new certificate),
// and a new boot by the boot time. None of it is secret beyond what the login
// page shows: the status is served beside the login page, to whoever may
// fetch that page.
//
// The answer is made from values fixed at start: no file is read and no lock
// taken per request, so it may be answered on the listener's I/O thread.

#include <optional>
#include <string>
#include <string_view>

#include "ucPower.h"
#include "ucTime.h"

namespace kelvane {

struct TServerStatus {
  TimePoint StartedAt{};
  // Empty when the system does not tell.
  std::optional<TimePoint> BootedAt;
  // 16 lower-case hexadecimal digits, drawn anew by every process.
  std::string Instance;
};

// The status of this process: started at `startedAt`, the system's boot time
// as the platform reads it, and a fresh random instance id.
TServerStatus MakeServerStatus(TimePoint startedAt);

// The status as JSON, times in milliseconds since the epoch (UTC):
// {"service":"running","started":...,"booted":...|null,"instance":"...","now":...}
// "now" is the server's clock as it answers, as the login page shows it; a
// page uses it to put the other times on the browser's own clock.
std::string FormatServerStatus(const TServerStatus& status, TimePoint now);

// The names of the status and of the script that follows it, beside the
// login page: "/<login path>/status" and "/<login path>/follow.js".
inline constexpr std::string_view ServerStatusName = "status";
inline constexpr std::string_view FollowScriptName = "follow.js";

// "/<login path>/<name>", every byte of the login path but the unreserved
// ones percent-encoded, for an attribute of a page.
std::string BesideLoginPage(std::string_view loginRequest, std::string_view name);

// Whether a request's decoded path is "/<login path>/<name>", the login path
// in any case as the login page's own.
bool IsBesideLoginPage(std::string_view document, std::string_view loginRequest, std::string_view name);

// The script element a reboot or shutdown confirmation carries: it loads the
// follow script with what the page must compare against (the action, the
// instance id and the boot time of the process that confirmed it).
std::string FollowScriptElement(std::string_view loginRequest, TPowerAction action, const TServerStatus& status);

}  // namespace kelvane
