/*
 * Finds programs of the build through KELVANE_BUILD_DIR and runs the last end-to-end step on POSIX
 * systems. It fills the installation folder with the vardex program, the Web templates and a link
 * to /usr/bin/openssl. It then starts the service in dry-run mode there and posts a reboot to the
 * HTTPS login path until the listener answers. The dry run writes the action it would take to
 * power.txt, and the check waits for that record.
 */
#include "ServiceCheck.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "ChildProcess.h"
#include "ucTOTP.h"
#include "TempDir.h"
#include "TestHttpsClient.h"

namespace kelvane::testing {

std::string BuiltProgram(const std::string& relative) {
  const char* build = std::getenv("KELVANE_BUILD_DIR");
  // Without the variable, or without the file, the answer is empty, so a caller can skip the test.
  const std::string path = std::string(build != nullptr ? build : "") + "/" + relative;
  return build != nullptr && std::filesystem::exists(path) ? path : "";
}

void ExpectRebootThroughTheService(const std::string& folder, const std::string& vardex, std::uint16_t port,
                                   const std::string& rootFile, const std::string& totpSecret) {
  namespace fs = std::filesystem;
  fs::copy_file(vardex, folder + "vardex");
  fs::copy(fs::path(KELVANE_SOURCE_DIR) / "Web", folder + "Web", fs::copy_options::recursive);
  fs::create_symlink("/usr/bin/openssl", folder + "openssl");
  const std::string record = folder + "power.txt";
  TChildProcess service(folder + "vardex", {"/SERVICE", "/DRYRUN=" + record}, {}, folder);
  std::string key;
  // The secret is decoded once. An empty secret leaves the key empty, and then no Code field is
  // sent.
  ASSERT_TRUE(totpSecret.empty() || DecodeBase32(totpSecret, key)) << totpSecret;
  // The code is computed for each try: the wait for the listener may cross
  // into the next 30-second step.
  const auto request = [&] {
    const std::string code = key.empty() ? "" : "&Code=" + TOTPCode(key, TOTPStepOf(SystemClock()()));
    // "Crocus%3D2" is the password "Crocus=2" form-encoded, because a bare = would end the field's
    // value.
    return MakeRequest("POST", "/Result_Morning_Door", "UserName=Bob&Password=Crocus%3D2&Action=Reboot" + code);
  };
  THttpsReply reply;
  ASSERT_TRUE(WaitUntil([&] {
    reply = HttpsExchange(port, request(), {.RootCertificateFile = rootFile});
    // Waiting also stops when the service has exited, so a service that fails to start ends the
    // test at once, with its standard error shown.
    return reply.Connected || !service.Running();
  })) << service.Stderr();
  EXPECT_NE(reply.Body.find("Server reboot initiated."), std::string::npos) << reply.Error << service.Stderr();
  // The dry run's record may follow the page by a moment; up to 10 seconds are allowed.
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(record) == "reboot\n"; }, std::chrono::seconds(10)));
}

}  // namespace kelvane::testing
