#pragma once

// The command line of the system's ping for one echo request to `host`; the
// settings check reads the answering address from its output.

#include <string>

namespace kelvane {

std::string PingCommandLine(const std::string& host);

}  // namespace kelvane
