#pragma once

// When the operating system last started.

#include <optional>

#include "ucTime.h"

namespace kelvane {

// The moment the system booted, to the second, on the wall clock; nothing
// when the system does not tell. Two calls in one boot give the same moment,
// give or take a second, unless the wall clock was set in between. Reads a small system file: call
// it once (at start) rather than per request. Any thread.
std::optional<TimePoint> SystemBootTime();

}  // namespace kelvane
