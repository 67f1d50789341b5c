/*
 * Windows side of ServiceCheck.h: it looks up programs of the build the same way but with ".exe"
 * appended. The end-to-end service check is skipped, with its reason.
 */
#include "ServiceCheck.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace kelvane::testing {

std::string BuiltProgram(const std::string& relative) {
  const char* build = std::getenv("KELVANE_BUILD_DIR");
  const std::string path = std::string(build != nullptr ? build : "") + "/" + relative + ".exe";
  return build != nullptr && std::filesystem::exists(path) ? path : "";
}

void ExpectRebootThroughTheService(const std::string&, const std::string&, std::uint16_t, const std::string&,
                                   const std::string&) {
  // Marks the running test as skipped with this reason.
  GTEST_SKIP() << "the test's HTTPS client speaks POSIX sockets; on Windows the service is reached from Linux "
                  "by the end-to-end test under Wine (tests/windows)";
}

}  // namespace kelvane::testing
