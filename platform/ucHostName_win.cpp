#include "ucHostName.h"

#include <winsock2.h>

#include <array>

#include "ucWinsock_win.h"

namespace kelvane {

std::string LocalHostName() {
  if (!EnsureWinsock()) return {};
  std::array<char, 256> buffer{};
  if (::gethostname(buffer.data(), static_cast<int>(buffer.size())) != 0) return {};
  buffer.back() = '\0';  // a truncated name need not be terminated
  return std::string(buffer.data());
}

}  // namespace kelvane
