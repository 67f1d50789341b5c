#pragma once

// What differs between operating systems in what the programs tell the
// person: the openssl program's file name, how to open a port in the
// firewall, and the encoding of the configuration tool's logs. Each system's
// file defines them for its own build.

#include <string>

namespace kelvane {

// The openssl program as the person finds it on this system ("openssl").
extern const char* const OpensslProgramName;

// The OpenSSL 3 libraries, TLS and cryptography, by the file names this
// system's loader looks for ("libssl.so.3", "libcrypto.so.3"; on Windows the
// DLLs that ship beside the programs).
extern const char* const OpensslSslLibraryName;
extern const char* const OpensslCryptoLibraryName;

// Lines of advice on opening a TCP port in this system's firewall, for the
// readme the tool writes; each line ends in "\r\n".
std::string FirewallAdvice(const std::string& port);

// True where the tool's logs are UTF-16 little-endian text with the
// byte-order mark (what the system's own viewers read); false for UTF-8
// without a mark, which terminals and grep read.
extern const bool ToolLogsInUtf16;

}  // namespace kelvane
