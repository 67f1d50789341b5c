#include "ucPlatformConventions.h"

namespace kelvane {

const char* const OpensslProgramName = "openssl.exe";

// Notepad and the event viewer's attachments read UTF-16 with its mark.
const bool ToolLogsInUtf16 = true;

std::string FirewallAdvice(const std::string& port) {
  return "Please make sure that port " + port + " is open in the Windows firewall, e.g. in an administrator's " +
         "command prompt:\r\n" + "    netsh advfirewall firewall add rule name=\"Kelvane\" dir=in action=allow " +
         "protocol=TCP localport=" + port + "\r\n";
}

}  // namespace kelvane
