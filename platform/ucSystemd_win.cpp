#include "ucSystemd.h"

namespace kelvane {

// Windows has the service control manager instead of systemd; the service's
// hosting speaks to it on its own, so these answer "no systemd".

void NotifyServiceManager(const std::string&) {}

bool SystemdIsRunning() { return false; }

bool RunSystemctl(const std::vector<std::string>&, std::string& error) {
  error = "systemctl does not exist on Windows";
  return false;
}

}  // namespace kelvane
