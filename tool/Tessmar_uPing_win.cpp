#include "Tessmar_uPing.h"

namespace kelvane {

// Windows' ping counts its requests with -n (-c would be refused).
std::string PingCommandLine(const std::string& host) { return "ping -n 1 " + host; }

}  // namespace kelvane
