#pragma once

// The configuration tool's error log beside its program file: every error the
// tool reported. (Cancelling saves nothing, so it leaves no log.) Lines are
// UTF-8 text; where the system's convention is UTF-16 little-endian, that,
// with the byte-order mark at the file's start.

#include <string>

#include "ucTime.h"

namespace kelvane {

// The program path with its extension replaced by `suffix` (appended when the
// file name has no extension): "/opt/kelvane/tessmar" + "_error.log".
std::string LogFileName(const std::string& programPath, const std::string& suffix);

inline constexpr const char* ErrorLogSuffix = "_error.log";

// Appends "<short date> <long time> <message>\r\n". A failed write is tried
// again after a random pause of up to 59 ms, three tries in all; then the line
// is dropped without a report.
void AppendLogLine(const std::string& path, const std::string& message, const LocalTime& now);



}  // namespace kelvane
