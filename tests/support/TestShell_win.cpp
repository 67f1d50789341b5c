#include "TestShell.h"

#include <filesystem>

namespace kelvane::testing {

// cmd.exe groups with double quotes; no file name or subject the fixtures use
// holds one.
std::string QuoteShellWord(const std::string& word) { return "\"" + word + "\""; }

// openssl.exe of the dependency build; its DLLs are on the test programs'
// search path (the Wine wrapper's WINEPATH).
void InstallOpensslProgram(const std::string& folder) {
  std::filesystem::copy_file(KELVANE_OPENSSL_PROGRAM, folder + "openssl.exe",
                             std::filesystem::copy_options::overwrite_existing);
}

std::string PosixOnly(const std::string& reason) { return reason; }

std::string NativePath(std::string path) {
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

}  // namespace kelvane::testing
