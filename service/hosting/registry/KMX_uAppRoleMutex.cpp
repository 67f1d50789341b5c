/*
 * Builds the name by plain joining: ID "a" and 0 give "AppRoleMutex/a/0".
 */
#include "KMX_uAppRoleMutex.h"

namespace kelvane {

std::string AppRoleMutexName(const std::string& ID, int Number) {
  return "AppRoleMutex/" + ID + "/" + std::to_string(Number);
}

}  // namespace kelvane
