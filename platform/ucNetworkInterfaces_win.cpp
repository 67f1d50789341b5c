/*
 * Reads the Windows IP helper tables to list the IPv4 addresses of the adapters that are up and to
 * name the interface that carries the default route. AdapterList copies the adapter list into a
 * byte buffer, and every adapter and address pointer walked afterwards points into that buffer, so
 * it must outlive the loops. DefaultRouteInterface picks a route from the forwarding table, then
 * maps its interface index back to the adapter's friendly name.
 */
#include "ucNetworkInterfaces.h"

#include <winsock2.h>
#include <iphlpapi.h>
#include <ws2tcpip.h>

#include <vector>

#include "ucWindowsText.h"
#include "ucWinsock_win.h"

namespace kelvane {
namespace {

// The adapter list, asked for again while it grows between the calls.
std::vector<unsigned char> AdapterList() {
  // Starts at 16 KiB; on ERROR_BUFFER_OVERFLOW the call has stored the size it needs in size, and
  // the loop retries up to four times in all. Any other error yields an empty buffer.
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  for (int attempt = 0; attempt < 4; ++attempt) {
    buffer.resize(size);
    const ULONG result = ::GetAdaptersAddresses(
        AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER, nullptr,
        reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    if (result == NO_ERROR) return buffer;
    if (result != ERROR_BUFFER_OVERFLOW) break;
  }
  return {};
}

}  // namespace

std::vector<TInterfaceAddress> LocalIPv4Interfaces() {
  std::vector<TInterfaceAddress> result;
  if (!EnsureWinsock()) return result;
  std::vector<unsigned char> list = AdapterList();
  if (list.empty()) return result;
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(list.data()); adapter != nullptr;
       adapter = adapter->Next) {
    // Adapters that are down or disconnected contribute no addresses.
    if (adapter->OperStatus != IfOperStatusUp) continue;
    const std::string name = adapter->FriendlyName != nullptr ? WideToUtf8(adapter->FriendlyName) : std::string();
    for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr; unicast = unicast->Next) {
      const SOCKADDR* address = unicast->Address.lpSockaddr;
      if (address == nullptr || address->sa_family != AF_INET) continue;
      char text[INET_ADDRSTRLEN] = {};
      const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(address);
      if (::inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text) == nullptr) continue;
      // One entry per IPv4 address, so an adapter with two addresses appears twice under the same
      // name.
      result.push_back(TInterfaceAddress{name, text, adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK});
    }
  }
  return result;
}

std::string DefaultRouteInterface() {
  // The route to 0.0.0.0/0 with the lowest metric, named as the adapter list
  // names its interface.
  ULONG size = 0;
  // The first call with no table only learns the size the table needs.
  if (::GetIpForwardTable(nullptr, &size, FALSE) != ERROR_INSUFFICIENT_BUFFER) return {};
  std::vector<unsigned char> buffer(size);
  auto* table = reinterpret_cast<MIB_IPFORWARDTABLE*>(buffer.data());
  // TRUE asks for the table sorted.
  if (::GetIpForwardTable(table, &size, TRUE) != NO_ERROR) return {};
  DWORD index = 0;
  DWORD bestMetric = 0;
  bool found = false;
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_IPFORWARDROW& row = table->table[i];
    if (row.dwForwardDest != 0 || row.dwForwardMask != 0) continue;
    // The lowest metric wins and ties keep the first row: metrics 25 then 10 pick the second.
    if (!found || row.dwForwardMetric1 < bestMetric) {
      index = row.dwForwardIfIndex;
      bestMetric = row.dwForwardMetric1;
      found = true;
    }
  }
  if (!found) return {};
  std::vector<unsigned char> list = AdapterList();
  if (list.empty()) return {};
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(list.data()); adapter != nullptr;
       adapter = adapter->Next) {
    // Matched by interface index; an index with no named adapter gives an empty name.
    if (adapter->IfIndex == index && adapter->FriendlyName != nullptr) return WideToUtf8(adapter->FriendlyName);
  }
  return {};
}

}  // namespace kelvane
