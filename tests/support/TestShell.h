#pragma once

// What the fixtures need of the system's command shell and openssl program:
// /bin/sh and the system's openssl on Linux; cmd.exe and the Windows
// openssl.exe of the dependency build on Windows.

#include <string>

namespace kelvane::testing {

// One word for the shell's command line (file names, subjects), quoted so the
// shell hands it over unchanged.
std::string QuoteShellWord(const std::string& word);

// Puts the openssl program into `folder` (with its separator), under the name
// the service looks for, as an installation would.
void InstallOpensslProgram(const std::string& folder);

// For a test of POSIX behaviour: empty on POSIX systems; on Windows the
// reason given, for GTEST_SKIP.
std::string PosixOnly(const std::string& reason);

// A path written with "/" as this system's code writes it (with "\\" on
// Windows).
std::string NativePath(std::string path);

}  // namespace kelvane::testing
