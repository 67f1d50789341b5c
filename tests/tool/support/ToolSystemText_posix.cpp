/*
 * POSIX answers for ToolSystemText.h: firewall advice with nftables and ufw, logs kept as UTF-8
 * bytes unchanged both ways, and "directory" as the word of a failed save's reason.
 */
#include "ToolSystemText.h"

namespace kelvane::testing {

std::vector<std::string> FirewallAdviceLines(const std::string& port) {
  return {"Please make sure that port " + port + " is open in your firewall, e.g. with nftables:",
          "    sudo nft add rule inet filter input tcp dport " + port + " accept", "or with ufw:",
          "    sudo ufw allow " + port + "/tcp"};
}

std::string ToolLogBytes(const std::string& text) { return text; }

std::string ToolLogText(const std::string& bytes) { return bytes; }

// EISDIR
std::string FolderInTheWayReason() { return "directory"; }

}  // namespace kelvane::testing
