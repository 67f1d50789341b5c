#include "Tessmar_uPing.h"

namespace kelvane {

// iputils' ping: -c is the number of requests.
std::string PingCommandLine(const std::string& host) { return "ping -c 1 " + host; }

}  // namespace kelvane
