/*
 * Turns a host name into its IPv4 addresses as dotted text. An empty name, or a socket system that
 * fails to start, yields an empty list.
 */
#include "ucHostName.h"

#include <algorithm>

#include "ucSocket.h"
#include "ucSocketSystem.h"

namespace kelvane {

std::vector<std::string> ResolveIPv4Addresses(const std::string& HostName) {
  std::vector<std::string> addresses;
  if (HostName.empty() || !socket_system::Start()) return addresses;
  for (const TIPv4Address& address : socket_system::Resolve(HostName)) {
    std::string text = FormatIPv4(address);
    // Keeps only the first occurrence of each address, so resolver order is kept without repeats.
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) addresses.push_back(std::move(text));
  }
  return addresses;
}

}  // namespace kelvane
