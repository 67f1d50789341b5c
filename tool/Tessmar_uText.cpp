/*
 * Strips one matching pair of enclosing quotes from a configuration value.
 */
#include "Tessmar_uText.h"

namespace kelvane {

std::string UnquotedValue(const std::string& value) {
  // "'abc'" gives abc; a lone quote or a mixed pair such as "abc' stays as it is.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

}  // namespace kelvane
