#pragma once

// The [Redfish] section of the configuration file: whether the service
// answers the standard reset API under /redfish/v1/, and who may use it.
//
//   [Redfish]
//   Users=admin, operator
//   SessionTimeout=1800
//
// Without the section's Users entry the API is off and its addresses are not
// found. The users must also be listed in [UserList]; a user with a one-time
// code is refused by the API (it cannot send a code) and keeps the page.

#include <cstdint>
#include <string>
#include <vector>

namespace kelvane {

class TIniReader;

struct TRedfishSettings {
  bool Enabled = false;
  // Login names folded as in the user list.
  std::vector<std::string> Users;
  // Seconds a session lives without a request.
  std::int32_t SessionTimeout = 1800;

  // True when the API is on and `foldedName` is one of its users.
  bool Permits(const std::string& foldedName) const;
};

// Reads the section. False, with `problem` naming the entry ("SessionTimeout"),
// when a value cannot be used; `settings` then keeps the default for it.
bool ReadRedfishSettings(const TIniReader& ini, TRedfishSettings& settings, std::string& problem);

}  // namespace kelvane
