#include "ucPlatformConventions.h"

namespace kelvane {

const char* const OpensslProgramName = "openssl.exe";
// OpenSSL's own names for its 64-bit Windows DLLs.
const char* const OpensslSslLibraryName = "libssl-3-x64.dll";
const char* const OpensslCryptoLibraryName = "libcrypto-3-x64.dll";

// Notepad and the event viewer's attachments read UTF-16 with its mark.
const bool ToolLogsInUtf16 = true;

std::string FirewallAdvice(const std::string& port) {
  return "Please make sure that port " + port + " is open in the Windows firewall, e.g. in an administrator's " +
         "command prompt:\r\n" + "    netsh advfirewall firewall add rule name=\"Kelvane\" dir=in action=allow " +
         "protocol=TCP localport=" + port + "\r\n";
}

}  // namespace kelvane
