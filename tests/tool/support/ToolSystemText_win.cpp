/*
 * Windows answers for ToolSystemText.h: netsh firewall advice, logs as UTF-16 little-endian after
 * the byte-order mark, and "denied" as the word of a failed save's reason.
 */
#include "ToolSystemText.h"

#include "ucText.h"

namespace kelvane::testing {

std::vector<std::string> FirewallAdviceLines(const std::string& port) {
  return {"Please make sure that port " + port + " is open in the Windows firewall, e.g. in an administrator's "
          "command prompt:",
          "    netsh advfirewall firewall add rule name=\"Kelvane\" dir=in action=allow protocol=TCP localport=" + port};
}

std::string ToolLogBytes(const std::string& text) { return "\xFF\xFE" + Utf8ToUtf16LE(text); }

std::string ToolLogText(const std::string& bytes) {
  // Bytes without the mark are returned unchanged, so a log that is already UTF-8 also reads
  // through.
  return bytes.starts_with("\xFF\xFE") ? Utf16LEToUtf8(std::string_view(bytes).substr(2)) : bytes;
}

// ERROR_ACCESS_DENIED, as Windows and Wine word it ("Access is denied.",
// "Access denied.").
std::string FolderInTheWayReason() { return "denied"; }

}  // namespace kelvane::testing
