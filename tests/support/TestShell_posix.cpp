/*
 * POSIX shell helpers: words go in single quotes, openssl is linked from /usr/bin, and paths pass
 * unchanged.
 */
#include "TestShell.h"

#include <filesystem>

namespace kelvane::testing {

std::string QuoteShellWord(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      // it's becomes 'it'\''s': close the quoting, add an escaped quote, reopen.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

void InstallOpensslProgram(const std::string& folder) {
  std::filesystem::create_symlink("/usr/bin/openssl", folder + "openssl");
}

std::string PosixOnly(const std::string&) { return {}; }

std::string NativePath(std::string path) { return path; }

}  // namespace kelvane::testing
