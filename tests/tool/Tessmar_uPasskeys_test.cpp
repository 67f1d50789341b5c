/*
 * Tests the passkey commands of batch mode, listing and removing, against a real passkey file. The
 * fixture writes three passkeys before each test: alice's "phone" and "key" and bob's "phone".
 * Tessmar() puts --batch and --folder in front of the arguments and runs RunBatch on an empty
 * input. Stored() reads the file back, so a test sees exactly what a command left.
 */
#include "Tessmar_uPasskeys.h"

#include <gtest/gtest.h>

#include <sstream>

#include "TempDir.h"
#include "Tessmar_uBatch.h"
#include "ucPasskeyStore.h"

namespace kelvane {
namespace {

using testing::TempDir;

// Only the user, the name and the credential id vary between passkeys; the other fields are fixed,
// since the commands tested select by user and name.
TPasskey Passkey(std::string user, std::string name, std::string id) {
  TPasskey passkey;
  passkey.UserName = std::move(user);
  passkey.UserHandle = "handle";
  passkey.CredentialId = std::move(id);
  passkey.PublicKey = "key";
  passkey.Algorithm = -7;
  passkey.SignCount = 3;
  passkey.Created = 1765600000;
  passkey.Name = std::move(name);
  return passkey;
}

struct TToolRun {
  int Status;
  std::string Out;
  std::string Err;
};

TToolRun Tessmar(const TempDir& folder, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {"--batch", "--folder", folder.Path()});
  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;
  const int status = RunBatch(arguments, "/nonexistent/", "tessmar", in, out, err);
  return {status, out.str(), err.str()};
}

TPasskeyList Stored(const TempDir& folder) {
  TPasskeyList list;
  std::string error;
  // The EXPECT inside the helper makes a failed load a failure of the calling test, which then
  // goes on with an empty list.
  EXPECT_TRUE(LoadPasskeyFile(folder.Path() + PasskeyFileName, list, error)) << error;
  return list;
}

class PasskeyCommandTest : public ::testing::Test {
 protected:
  PasskeyCommandTest() {
    std::string error;
    EXPECT_TRUE(SavePasskeyFile(folder.Path() + PasskeyFileName,
                                {Passkey("alice", "phone", "1"), Passkey("alice", "key", "2"), Passkey("bob", "phone", "3")},
                                error));
  }
  TempDir folder;
};

TEST_F(PasskeyCommandTest, ListsEveryPasskeyWithItsUserAndName) {
  const TToolRun run = Tessmar(folder, {"--list-passkeys"});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_NE(run.Out.find("alice\tphone\t"), std::string::npos) << run.Out;
  EXPECT_NE(run.Out.find("alice\tkey\t"), std::string::npos) << run.Out;
  EXPECT_NE(run.Out.find("bob\tphone\t"), std::string::npos) << run.Out;
}

TEST_F(PasskeyCommandTest, RemovesOneByNameOrAllOfAUserInAnyCase) {
  // "ALICE" still matches alice, so user names are matched in any case. With a name, only that
  // passkey of the user goes.
  EXPECT_EQ(Tessmar(folder, {"--remove-passkey", "ALICE", "key"}).Status, 0);
  ASSERT_EQ(Stored(folder).size(), 2u);
  // The remaining passkeys keep their order, so alice's "phone" is still first.
  EXPECT_EQ(Stored(folder)[0].Name, "phone");
  // Without a name, every passkey of the user is removed.
  EXPECT_EQ(Tessmar(folder, {"--remove-passkey", "alice"}).Status, 0);
  ASSERT_EQ(Stored(folder).size(), 1u);
  EXPECT_EQ(Stored(folder)[0].UserName, "bob");
}

TEST_F(PasskeyCommandTest, RefusesWhatItCannotDoAndLeavesTheFileAsItWas) {
  const struct {
    std::vector<std::string> Arguments;
    const char* Says;
  } cases[] = {
      {{"--remove-passkey", "carol"}, "no passkey of carol"},
      {{"--remove-passkey", "bob", "key"}, "no passkey of bob called key"},
      {{"--remove-passkey"}, "needs a value"},
      {{"--list-passkeys", "--remove-passkey", "bob"}, "either"},
      {{"--list-passkeys", "--common-name", "x"}, "does not go with"},
  };
  // Each refusal must end with 1 and name its reason on standard error.
  for (const auto& c : cases) {
    const TToolRun run = Tessmar(folder, c.Arguments);
    EXPECT_EQ(run.Status, 1) << c.Says;
    EXPECT_NE(run.Err.find(c.Says), std::string::npos) << run.Err;
  }
  // After all the refusals, the three passkeys are still there.
  EXPECT_EQ(Stored(folder).size(), 3u);
  // A file that does not parse is neither removed from nor rewritten: the command fails and the
  // bytes stay as written.
  folder.WriteFile(PasskeyFileName, "not json");
  const TToolRun broken = Tessmar(folder, {"--remove-passkey", "bob"});
  EXPECT_EQ(broken.Status, 1);
  EXPECT_EQ(testing::ReadFile(folder.Path() + PasskeyFileName), "not json");
}

TEST(PasskeyCommandLineTest, BelongsToBatchMode) {
  std::string error;
  // The passkey switches count only after --batch; without it they are an error.
  EXPECT_EQ(ParseToolCommand({"--list-passkeys"}, error), TToolCommand::Error);
  EXPECT_EQ(ParseToolCommand({"--batch", "--remove-passkey", "bob"}, error), TToolCommand::Batch);
}

}  // namespace
}  // namespace kelvane
