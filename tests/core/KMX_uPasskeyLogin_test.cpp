/*
 * Tests TPasskeyLogin against a simulated authenticator, a fake clock and a passkey file in a
 * temporary folder. Enrolment runs as the page does: BeginEnrolment yields a script element whose
 * data-enrol attribute carries the challenge, and the signed answer is posted to
 * CompleteEnrolment. A login takes a challenge from IssueLoginChallenge and posts signed fields to
 * CheckLogin. The file is read back with LoadPasskeyFile to check stored counts and changes made
 * by another writer. A last test covers the challenge table's eviction.
 */
#include "KMX_uPasskeyLogin.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "FakeClock.h"
#include "SimulatedAuthenticator.h"
#include "TempDir.h"
#include "ucBase64.h"

namespace kelvane {
namespace {

using namespace std::chrono_literals;
using testing::ClientDataJSON;
using testing::FakeClock;
using testing::SimulatedAuthenticator;
using testing::TempDir;

// User present and user verified, set in every authenticator answer here.
constexpr std::uint8_t PresentAndVerified = FlagUserPresent | FlagUserVerified;
const std::string RpId = "vardex.example";
// The origin carries the port that the fixture gives SetRelyingParty.
const std::string Origin = "https://vardex.example:8443";

// Returns the quoted value of the attribute named name in element, or an empty string when there
// is none.
std::string Attribute(const std::string& element, const std::string& name) {
  std::smatch match;
  const std::regex pattern(name + "=\"([^\"]*)\"");
  return std::regex_search(element, match, pattern) ? match[1].str() : std::string();
}

// Enrolments and logins arrive as POSTs from the loopback address.
THTTPRequest Post(TFormFields fields) {
  THTTPRequest request;
  request.Method = THTTPMethod::Post;
  request.PeerAddress = "127.0.0.1";
  request.Fields = std::move(fields);
  return request;
}

class PasskeyLoginTest : public ::testing::Test {
 protected:
  // Member order builds folder before passkeys, so the file path is ready. Load on the fresh
  // folder must succeed.
  PasskeyLoginTest() : passkeys(folder.Path() + PasskeyFileName, clock.AsClock()) {
    std::string error;
    EXPECT_TRUE(passkeys.Load(error)) << error;
    passkeys.SetRelyingParty("Vardex.Example", 8443);
  }

  // The enrolment page's script element, read back as the page script does.
  bool Enrol(const SimulatedAuthenticator& authenticator, const std::string& user, std::string& error,
             std::chrono::seconds delay = 0s) {
    std::string element;
    if (!passkeys.BeginEnrolment(user, "Vardex_Login", element, error)) return false;
    std::string challenge;
    // The challenge arrives Base64Url-encoded, and its raw bytes go into the client data.
    DecodeBase64Url(Attribute(element, "data-enrol"), challenge);
    // A non-zero delay lets the challenge age before the answer is built.
    clock.Advance(delay);
    const std::string clientData = ClientDataJSON("webauthn.create", challenge, Origin);
    const std::string authData = authenticator.AuthData(RpId, PresentAndVerified, 0, true);
    std::string name;
    std::string passkeyName;
    // The stored passkey name must lose the trailing control character of "phone\x01", as the
    // check below shows.
    const bool stored = passkeys.CompleteEnrolment(
        Post({{"Action", "Save passkey"},
              {"PasskeyName", "phone\x01"},
              {"PasskeyClientData", Base64Url(clientData)},
              {"PasskeyAttestation", Base64Url(authenticator.AttestationObject("none", authData, clientData))}}),
        name, passkeyName, error);
    if (stored) {
      EXPECT_EQ(name, user);
      EXPECT_EQ(passkeyName, "phone");
    }
    return stored;
  }

  // A login's fields for the challenge the service gives the page.
  TFormFields LoginFields(const SimulatedAuthenticator& authenticator, std::uint32_t count) {
    // Each call takes a fresh login challenge, so fields built earlier still carry their own
    // challenge.
    const TIssued challenge = ReadChallenge(passkeys.IssueLoginChallenge());
    const std::string clientData = ClientDataJSON("webauthn.get", challenge.Bytes, Origin);
    const std::string authData = authenticator.AuthData(RpId, PresentAndVerified, count, false);
    return {{"Action", "Reboot"},
            {"PasskeyId", Base64Url(authenticator.CredentialId())},
            {"PasskeyClientData", Base64Url(clientData)},
            {"PasskeyAuthData", Base64Url(authData)},
            {"PasskeySignature", Base64Url(authenticator.Sign(authData, clientData))},
            {"PasskeyUserHandle", ""}};
  }

  struct TIssued {
    std::string Bytes;
  };
  // Picks the challenge out of the JSON text by pattern and decodes it. Without a match, Bytes
  // stays empty.
  static TIssued ReadChallenge(const std::string& json) {
    std::smatch match;
    TIssued challenge;
    if (std::regex_search(json, match, std::regex("\"challenge\":\"([^\"]*)\""))) {
      DecodeBase64Url(match[1].str(), challenge.Bytes);
    }
    return challenge;
  }

  TAssertionFailure LogIn(const TFormFields& fields, std::string& user, std::string& error) {
    return passkeys.CheckLogin(Post(fields), user, error);
  }

  TPasskeyList Stored() {
    TPasskeyList list;
    std::string error;
    EXPECT_TRUE(LoadPasskeyFile(folder.Path() + PasskeyFileName, list, error)) << error;
    return list;
  }

  TempDir folder;
  FakeClock clock{std::chrono::system_clock::now()};
  TPasskeyLogin passkeys;
  const SimulatedAuthenticator phone{TCoseAlgorithm::ES256, "phone-credential"};
};

TEST_F(PasskeyLoginTest, EnrolledPasskeyLogsInOnceAndItsCountIsKept) {
  std::string error;
  // Enrolled as Alice and found as ALICE: user names are matched regardless of case, and the login
  // reports the stored spelling.
  ASSERT_TRUE(Enrol(phone, "Alice", error)) << error;
  ASSERT_EQ(Stored().size(), 1u);
  EXPECT_TRUE(passkeys.HasPasskey("ALICE"));
#ifndef _WIN32
  // Off Windows, only the owner may read and write the passkey file.
  const auto mode = std::filesystem::status(folder.Path() + PasskeyFileName).permissions();
  EXPECT_EQ(mode & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif

  const TFormFields fields = LoginFields(phone, 5);
  std::string user;
  EXPECT_EQ(LogIn(fields, user, error), TAssertionFailure::None) << error;
  EXPECT_EQ(user, "Alice");
  // The login stores the counter it was given.
  EXPECT_EQ(Stored().front().SignCount, 5u);
  // The same answer again: its challenge is used up.
  EXPECT_EQ(LogIn(fields, user, error), TAssertionFailure::Refused);
  EXPECT_NE(error.find("challenge"), std::string::npos) << error;
  // A count that falls back is a clone: refused, and the stored count stays.
  EXPECT_EQ(LogIn(LoginFields(phone, 4), user, error), TAssertionFailure::Cloned);
  EXPECT_EQ(Stored().front().SignCount, 5u);
}

TEST_F(PasskeyLoginTest, ChallengesExpireAfterTwoMinutesAndServeOnlyTheirCeremony) {
  std::string error;
  // 121s is past the enrolment challenge's two-minute life, while 119s is within it.
  EXPECT_FALSE(Enrol(phone, "alice", error, 121s));
  EXPECT_NE(error.find("challenge"), std::string::npos) << error;
  ASSERT_TRUE(Enrol(phone, "alice", error, 119s)) << error;

  std::string user;
  TFormFields late = LoginFields(phone, 1);
  // These login fields hold a fresh challenge, which lapses after 121s.
  clock.Advance(121s);
  EXPECT_EQ(LogIn(late, user, error), TAssertionFailure::Refused);

  // A login challenge does not enrol: the enrolment would be for nobody.
  const std::string challenge = ReadChallenge(passkeys.IssueLoginChallenge()).Bytes;
  const SimulatedAuthenticator key(TCoseAlgorithm::EdDSA, "key");
  const std::string clientData = ClientDataJSON("webauthn.create", challenge, Origin);
  const std::string authData = key.AuthData(RpId, PresentAndVerified, 0, true);
  std::string passkeyName;
  // A login challenge answered as an enrolment is refused, and the file keeps the single passkey
  // enrolled above.
  EXPECT_FALSE(passkeys.CompleteEnrolment(
      Post({{"PasskeyClientData", Base64Url(clientData)},
            {"PasskeyAttestation", Base64Url(key.AttestationObject("packed", authData, clientData))}}),
      user, passkeyName, error));
  EXPECT_EQ(Stored().size(), 1u);
}

TEST_F(PasskeyLoginTest, APasskeyTheToolRemovedNoLongerLogsIn) {
  std::string error;
  ASSERT_TRUE(Enrol(phone, "alice", error)) << error;
  const SimulatedAuthenticator key(TCoseAlgorithm::RS256, "key");
  ASSERT_TRUE(Enrol(key, "bob", error)) << error;
  // The tool's removal, while the service still holds the passkey.
  TPasskeyList list = Stored();
  // ALICE matches the stored alice, so exactly one entry is removed.
  ASSERT_EQ(RemovePasskeys(list, "ALICE", ""), 1u);
  ASSERT_TRUE(SavePasskeyFile(folder.Path() + PasskeyFileName, list, error)) << error;
  // Her password comes back at once, though the service still holds the list.
  EXPECT_FALSE(passkeys.HasPasskey("alice"));

  std::string user;
  // Alice's credential is refused even though the service's list still held it.
  EXPECT_EQ(LogIn(LoginFields(phone, 1), user, error), TAssertionFailure::Refused);
  // Bob's login writes the file from what is on disk: Alice stays removed.
  EXPECT_EQ(LogIn(LoginFields(key, 1), user, error), TAssertionFailure::None) << error;
  // Bob's counter update rewrote the file from what was on disk, not from the service's older
  // list.
  ASSERT_EQ(Stored().size(), 1u);
  EXPECT_EQ(Stored().front().UserName, "bob");
}

TEST_F(PasskeyLoginTest, AFileThatCannotBeReadLeavesPasskeysOffAndUntouched) {
  // An entry with only a user cannot be loaded.
  const std::string path = folder.WriteFile(PasskeyFileName, "{\"passkeys\": [{\"user\": \"alice\"}]}");
  std::string error;
  EXPECT_FALSE(passkeys.Load(error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(passkeys.Enabled());
  // While passkeys are off, no login challenge is issued.
  EXPECT_EQ(passkeys.IssueLoginChallenge(), "");
  std::string element;
  EXPECT_FALSE(passkeys.BeginEnrolment("alice", "Vardex_Login", element, error));
  // The unreadable file keeps its bytes.
  EXPECT_EQ(testing::ReadFile(path), "{\"passkeys\": [{\"user\": \"alice\"}]}");
}

TEST(PasskeyChallengesTest, AFullTableDropsItsOldestChallenge) {
  TPasskeyChallenges challenges;
  const std::string first = challenges.Issue(TCeremony::Login);
  const std::string second = challenges.Issue(TCeremony::Login);
  // Fills the table to MaxOpenChallenges, and the next Issue then evicts the oldest.
  for (std::size_t i = 2; i < MaxOpenChallenges; ++i) challenges.Issue(TCeremony::Login);
  challenges.Issue(TCeremony::Login);
  TChallenge taken;
  // first was evicted, and second, now the oldest, is still there to take.
  EXPECT_FALSE(challenges.Take(first, TCeremony::Login, taken));
  EXPECT_TRUE(challenges.Take(second, TCeremony::Login, taken));
}

}  // namespace
}  // namespace kelvane
