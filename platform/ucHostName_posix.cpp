#include "ucHostName.h"

#include <unistd.h>

#include <array>

namespace kelvane {

std::string LocalHostName() {
  std::array<char, 256> buffer{};
  if (::gethostname(buffer.data(), buffer.size()) != 0) return std::string();
  buffer.back() = '\0';  // a truncated name need not be terminated
  return std::string(buffer.data());
}

}  // namespace kelvane
