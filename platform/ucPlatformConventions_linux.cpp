#include "ucPlatformConventions.h"

namespace kelvane {

const char* const OpensslProgramName = "openssl";
const char* const OpensslSslLibraryName = "libssl.so.3";
const char* const OpensslCryptoLibraryName = "libcrypto.so.3";

const bool ToolLogsInUtf16 = false;

// A Debian server filters with nftables; ufw, where installed, writes its
// rules there too.
std::string FirewallAdvice(const std::string& port) {
  return "Please make sure that port " + port + " is open in your firewall, e.g. with nftables:\r\n" +
         "    sudo nft add rule inet filter input tcp dport " + port + " accept\r\n" +
         "or with ufw:\r\n" +
         "    sudo ufw allow " + port + "/tcp\r\n";
}

}  // namespace kelvane
