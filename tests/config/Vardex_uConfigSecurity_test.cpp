// The login-defence parts of the configuration: [Security], [TOTP] and
// hashed passwords in [UserList].

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "ucPasswordHash.h"
#include "TempDir.h"
#include "Vardex_uConfig.h"

namespace kelvane {
namespace {

// Tests that TConfig reads the [Security] and [TOTP] sections and accepts hashed passwords in
// [UserList]. Each test writes a file into a temporary folder through Load, which backdates it and
// reloads the one TConfig built on that folder. The test then checks Values(), FindTOTPSecret or
// CheckUser. A test may call Load again to replace the file, and the same object is reloaded.
class ConfigSecurityTest : public ::testing::Test {
 protected:
  // Returns what Reload returns. Problems land in FError, which can hold sentences even when the
  // result is true.
  bool Load(const std::string& text) {
    const std::string path = FDir.WriteFile("Vardex.cfg", text);
    // Puts the modification time five seconds in the past so that Reload takes the file as
    // finished and reads it at once.
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(5));
    return FConfig.Reload(FError);
  }

  testing::TempDir FDir;
  TConfig FConfig{FDir.Path()};
  std::string FError;
};

TEST_F(ConfigSecurityTest, SecurityValuesAreReadAndBadOnesReportedAndDefaulted) {
  ASSERT_TRUE(Load("[UserList]\r\nadmin=secret\r\n[Security]\r\nMaxFailures=3\r\nFailureWindow=60\r\nBlockSeconds=30\r\n"));
  EXPECT_EQ(FError, "");
  EXPECT_EQ(FConfig.Values()->FMaxFailures, 3);
  EXPECT_EQ(FConfig.Values()->FFailureWindow, 60);
  EXPECT_EQ(FConfig.Values()->FBlockSeconds, 30);

  // Each value is refused: 0 and 3601 are out of range, where 3 and 30 were taken, and 'ten' is no
  // number. Reload still succeeds, adds one sentence per key in this order and sets each field to
  // its default of 5, 900 or 60.
  ASSERT_TRUE(Load("[UserList]\r\nadmin=secret\r\n[Security]\r\nMaxFailures=0\r\nFailureWindow=ten\r\nBlockSeconds=3601\r\n"));
  EXPECT_NE(FError.find("Wrong parameter 'MaxFailures'. Wrong parameter 'FailureWindow'. Wrong parameter 'BlockSeconds'."),
            std::string::npos)
      << FError;
  EXPECT_EQ(FConfig.Values()->FMaxFailures, 5);
  EXPECT_EQ(FConfig.Values()->FFailureWindow, 900);
  EXPECT_EQ(FConfig.Values()->FBlockSeconds, 60);
}

TEST_F(ConfigSecurityTest, TOTPSecretsAreFoundByNameWithoutCaseAndABadOneLocksItsUserOut) {
  // 'Admin' is later found as 'ADMIN'. Bob's value is not Base32, so it is reported, yet his name
  // stays listed with an empty secret; carol has no entry at all.
  ASSERT_TRUE(Load("[UserList]\r\nadmin=secret\r\nbob=pw\r\n[TOTP]\r\nAdmin=GEZDGNBVGY3TQOJQ\r\nbob=not base32!\r\n"));
  EXPECT_NE(FError.find("Wrong parameter 'TOTP bob'."), std::string::npos) << FError;
  std::string secret;
  ASSERT_TRUE(FConfig.FindTOTPSecret("ADMIN", secret));
  EXPECT_EQ(secret, "1234567890");
  ASSERT_TRUE(FConfig.FindTOTPSecret("bob", secret));
  EXPECT_EQ(secret, "");
  EXPECT_FALSE(FConfig.FindTOTPSecret("carol", secret));

  // The new file has no [TOTP] section, so the secrets of the earlier file are gone.
  ASSERT_TRUE(Load("[UserList]\r\nadmin=secret\r\n"));
  EXPECT_FALSE(FConfig.FindTOTPSecret("admin", secret)) << "a reload drops removed entries";
}

TEST_F(ConfigSecurityTest, HashedAndClearTextEntriesBothLogIn) {
  std::string hash, error;
  // The password contains '=' and ';', so this shows both characters pass through a stored hash
  // line intact.
  ASSERT_TRUE(HashPassword("h=a;sh", hash, error)) << error;
  ASSERT_TRUE(Load("[UserList]\r\nhashed=" + hash + "\r\nplain=clear\r\n"));
  EXPECT_TRUE(FConfig.CheckUser("Hashed", "h=a;sh"));
  // Giving the stored hash itself as the password is refused, so a hashed entry is not compared as
  // plain text.
  EXPECT_FALSE(FConfig.CheckUser("hashed", hash));
  EXPECT_TRUE(FConfig.CheckUser("plain", "clear"));
  EXPECT_FALSE(FConfig.CheckUser("nobody", "clear"));
}

}  // namespace
}  // namespace kelvane
