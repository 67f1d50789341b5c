/*
 * Drives the WebAuthn registration and login checks with a simulated authenticator that makes real
 * keys and signatures. Each case spoils one part of an otherwise valid ceremony and expects a
 * refusal. Enrolment and Login hold the valid defaults, and a table of lambdas changes one field
 * per case. The helpers Enrol and LogIn build the client data, authenticator data and attestation
 * or signature, then call VerifyRegistration or VerifyAssertion. The parsing cases feed cut,
 * padded, oversized and deeply nested CBOR and expect each to be refused.
 */
#include "KMX_uWebAuthn.h"

#include <gtest/gtest.h>

#include <functional>

#include "SimulatedAuthenticator.h"

namespace kelvane {
namespace {

using testing::ClientDataJSON;
using testing::SimulatedAuthenticator;

// The origin carries its port, so an origin that differs only by the port must be refused.
const TRelyingParty Party{"vardex.example", "https://vardex.example:8443"};
const std::string Challenge(32, '\x42');
constexpr std::uint8_t PresentAndVerified = FlagUserPresent | FlagUserVerified;

// An enrolment as the browser sends it, every part open to spoiling.
struct Enrolment {
  // Each field defaults to what a valid enrolment sends; a case changes one field and leaves the
  // rest.
  std::string Type = "webauthn.create";
  std::string Origin = Party.Origin;
  std::string RpId = Party.Id;
  std::string ChallengeAnswered = Challenge;
  std::uint8_t Flags = PresentAndVerified;
  std::string Format = "packed";
};

// The client data answers e.ChallengeAnswered, but verification always expects Challenge, so a
// changed answer must fail. The authenticator data is attested with a count of 0 and carries the
// credential key.
bool Enrol(const SimulatedAuthenticator& authenticator, const Enrolment& e, TNewCredential& credential,
           std::string& error) {
  const std::string clientData = ClientDataJSON(e.Type, e.ChallengeAnswered, e.Origin);
  const std::string authData = authenticator.AuthData(e.RpId, e.Flags, 0, true);
  return VerifyRegistration(clientData, authenticator.AttestationObject(e.Format, authData, clientData), Party,
                            Challenge, credential, error);
}

TEST(WebAuthnTest, EnrolmentAndLoginSucceedForEachAlgorithmAndFormat) {
  // Each of the three algorithms is enrolled with both the none and the packed formats, six runs
  // in all.
  for (const TCoseAlgorithm algorithm : {TCoseAlgorithm::ES256, TCoseAlgorithm::EdDSA, TCoseAlgorithm::RS256}) {
    for (const char* format : {"none", "packed"}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(algorithm)) + " " + format);
      const SimulatedAuthenticator authenticator(algorithm);
      TNewCredential credential;
      std::string error;
      Enrolment enrolment;
      enrolment.Format = format;
      ASSERT_TRUE(Enrol(authenticator, enrolment, credential, error)) << error;
      EXPECT_EQ(credential.CredentialId, authenticator.CredentialId());
      EXPECT_EQ(credential.Algorithm, authenticator.Algorithm());

      // The stored key verifies the same authenticator's login.
      const std::string clientData = ClientDataJSON("webauthn.get", Challenge, Party.Origin);
      // The login sends count 7 against a stored count of 3, so the count rises and
      // VerifyAssertion hands back 7 for storing.
      const std::string authData = authenticator.AuthData(Party.Id, PresentAndVerified, 7, false);
      std::uint32_t count = 0;
      EXPECT_EQ(VerifyAssertion(clientData, authData, authenticator.Sign(authData, clientData), "handle", Party,
                                Challenge, {"handle", credential.PublicKey, credential.Algorithm, 3}, count, error),
                TAssertionFailure::None)
          << error;
      EXPECT_EQ(count, 7u);
    }
  }
}

TEST(WebAuthnTest, EnrolmentIsRefusedWhenAnyPartIsWrong) {
  // Each lambda changes exactly one part of a valid enrolment; every case must be refused with a
  // non-empty error.
  const std::vector<std::pair<const char*, std::function<void(Enrolment&)>>> cases = {
      {"wrong origin", [](Enrolment& e) { e.Origin = "https://phish.example"; }},
      {"origin without the port", [](Enrolment& e) { e.Origin = "https://vardex.example"; }},
      {"a login's client data", [](Enrolment& e) { e.Type = "webauthn.get"; }},
      {"another challenge", [](Enrolment& e) { e.ChallengeAnswered = std::string(32, 'x'); }},
      {"wrong RP ID hash", [](Enrolment& e) { e.RpId = "phish.example"; }},
      {"user not verified", [](Enrolment& e) { e.Flags = FlagUserPresent; }},
      {"user not present", [](Enrolment& e) { e.Flags = FlagUserVerified; }},
      {"an attestation format not taken", [](Enrolment& e) { e.Format = "fido-u2f"; }},
  };
  const SimulatedAuthenticator authenticator(TCoseAlgorithm::ES256);
  for (const auto& [name, spoil] : cases) {
    Enrolment enrolment;
    spoil(enrolment);
    TNewCredential credential;
    std::string error;
    EXPECT_FALSE(Enrol(authenticator, enrolment, credential, error)) << name;
    EXPECT_FALSE(error.empty()) << name;
  }
}

TEST(WebAuthnTest, PackedSelfAttestationMustBeSignedByTheCredentialItself) {
  const SimulatedAuthenticator authenticator(TCoseAlgorithm::ES256);
  const SimulatedAuthenticator other(TCoseAlgorithm::ES256);
  const std::string clientData = ClientDataJSON("webauthn.create", Challenge, Party.Origin);
  const std::string authData = authenticator.AuthData(Party.Id, PresentAndVerified, 0, true);
  // The statement signed by another key over the same data.
  const std::string forged = other.AttestationObject("packed", authData, clientData);
  TNewCredential credential;
  std::string error;
  // The authData holds the first authenticator's key, so a statement signed with the other key
  // cannot verify, and the error names the signature.
  EXPECT_FALSE(VerifyRegistration(clientData, forged, Party, Challenge, credential, error));
  EXPECT_NE(error.find("signature"), std::string::npos) << error;
}

struct Login {
  std::string Origin = Party.Origin;
  std::string RpId = Party.Id;
  std::uint8_t Flags = PresentAndVerified;
  // A stored count of 10 and a sent count of 11 make a valid login; the table moves these to
  // exercise the counter rules.
  std::uint32_t StoredCount = 10;
  std::uint32_t SentCount = 11;
  std::string UserHandle = "alice-handle";
  bool SignedByOther = false;
};

TAssertionFailure LogIn(const Login& l, std::string& error) {
  // Static, so the two keys are generated once and shared by every case; the credential is
  // enrolled again on each call from the default enrolment, and that result is not checked.
  static const SimulatedAuthenticator authenticator(TCoseAlgorithm::ES256);
  static const SimulatedAuthenticator other(TCoseAlgorithm::ES256);
  TNewCredential credential;
  Enrol(authenticator, {}, credential, error);
  const std::string clientData = ClientDataJSON("webauthn.get", Challenge, l.Origin);
  const std::string authData = authenticator.AuthData(l.RpId, l.Flags, l.SentCount, false);
  const std::string signature = (l.SignedByOther ? other : authenticator).Sign(authData, clientData);
  std::uint32_t count = 0;
  // The stored credential always belongs to alice-handle, so a sent bob-handle names another
  // user's credential, while an empty handle is accepted.
  return VerifyAssertion(clientData, authData, signature, l.UserHandle, Party, Challenge,
                         {"alice-handle", credential.PublicKey, credential.Algorithm, l.StoredCount}, count, error);
}

TEST(WebAuthnTest, LoginIsRefusedWhenAnyPartIsWrong) {
  // Counter rules from the table: 11 over a stored 10 passes, 10 or 9 over 10 is Cloned, 0 over 10
  // is Cloned, and 0 over 0 passes. An origin that starts with the real host is still refused, so
  // origins are not matched by prefix.
  const std::vector<std::tuple<const char*, std::function<void(Login&)>, TAssertionFailure>> cases = {
      {"as sent", [](Login&) {}, TAssertionFailure::None},
      {"no user handle sent", [](Login& l) { l.UserHandle.clear(); }, TAssertionFailure::None},
      {"counter-less authenticator", [](Login& l) { l.StoredCount = l.SentCount = 0; }, TAssertionFailure::None},
      {"wrong origin", [](Login& l) { l.Origin = "https://vardex.example.phish.example"; }, TAssertionFailure::Refused},
      {"wrong RP ID hash", [](Login& l) { l.RpId = "example"; }, TAssertionFailure::Refused},
      {"user not verified", [](Login& l) { l.Flags = FlagUserPresent; }, TAssertionFailure::Refused},
      {"credential of another user", [](Login& l) { l.UserHandle = "bob-handle"; }, TAssertionFailure::Refused},
      {"bad signature", [](Login& l) { l.SignedByOther = true; }, TAssertionFailure::Refused},
      {"falling sign count", [](Login& l) { l.SentCount = 9; }, TAssertionFailure::Cloned},
      {"sign count standing still", [](Login& l) { l.SentCount = 10; }, TAssertionFailure::Cloned},
      {"count dropping to 0", [](Login& l) { l.SentCount = 0; }, TAssertionFailure::Cloned},
  };
  for (const auto& [name, spoil, expected] : cases) {
    Login login;
    spoil(login);
    std::string error;
    EXPECT_EQ(LogIn(login, error), expected) << name << ": " << error;
  }
}

TEST(WebAuthnTest, TruncatedOversizedAndTrailingInputIsRefusedWithoutHarm) {
  const SimulatedAuthenticator authenticator(TCoseAlgorithm::ES256);
  const std::string clientData = ClientDataJSON("webauthn.create", Challenge, Party.Origin);
  const std::string authData = authenticator.AuthData(Party.Id, PresentAndVerified, 0, true);
  const std::string object = authenticator.AttestationObject("none", authData, clientData);
  TAuthenticatorData parsed;
  TAttestationObject attestation;
  std::string error;
  ASSERT_TRUE(ParseAuthenticatorData(authData, parsed, error)) << error;
  ASSERT_TRUE(ParseAttestationObject(object, attestation, error)) << error;
  // Every prefix of the valid authenticator data, from empty up to one byte short, must be
  // refused.
  for (std::size_t length = 0; length < authData.size(); ++length) {
    EXPECT_FALSE(ParseAuthenticatorData(authData.substr(0, length), parsed, error)) << length;
  }
  for (std::size_t length = 0; length < object.size(); ++length) {
    EXPECT_FALSE(ParseAttestationObject(object.substr(0, length), attestation, error)) << length;
  }
  // A single trailing zero byte is refused as well, so each parser must use up its input exactly.
  EXPECT_FALSE(ParseAuthenticatorData(authData + '\0', parsed, error));
  EXPECT_FALSE(ParseAttestationObject(object + '\0', attestation, error));
  // A byte string of 100 KiB: the CBOR is refused before it is read.
  const std::string huge = "\x5a\x00\x01\x90\x00" + std::string(0x19000, 'a');
  EXPECT_FALSE(ParseAttestationObject(huge, attestation, error));
  // Nesting as deep as the size allows.
  EXPECT_FALSE(ParseAttestationObject(std::string(16 * 1024, '\x81'), attestation, error));
  // Heads that declare more items than there are bytes (a loader that
  // believed them would allocate gigabytes), in the object and in the key.
  EXPECT_FALSE(ParseAttestationObject(std::string("\xbb\x00\x00\x00\x01\x00\x00\x00\x00", 9), attestation, error));
  EXPECT_FALSE(ParseAttestationObject(std::string("\x9a\x7f\xff\xff\xff\x00", 6), attestation, error));
  std::string hugeKey = authData;
  // The COSE key is the tail of attested authenticator data, so replacing that tail swaps the key
  // for a map head declaring far more entries than follow.
  hugeKey.replace(hugeKey.size() - authenticator.CoseKey().size(), std::string::npos, "\xba\x10\x00\x00\x00");
  EXPECT_FALSE(ParseAuthenticatorData(hugeKey, parsed, error));
}

TEST(WebAuthnTest, KeysOutsideTheTakenAlgorithmsAreRefused) {
  const SimulatedAuthenticator authenticator(TCoseAlgorithm::ES256);
  std::string key = authenticator.CoseKey();
  std::string publicKey;
  int algorithm = 0;
  std::string error;
  // A valid ES256 key converts first, so the later refusals come from the changes alone.
  ASSERT_TRUE(CoseKeyToPublicKey(key, publicKey, algorithm, error)) << error;
  // The last coordinate byte changed: the point leaves the curve.
  key.back() ^= 1;
  EXPECT_FALSE(CoseKeyToPublicKey(key, publicKey, algorithm, error));
  // An EC2 key that claims to be RS256.
  std::string mislabelled = authenticator.CoseKey();
  const std::string es256 = "\x03\x26";  // 3: -7
  // find locates the first occurrence of the pair, and only the algorithm entry changes; the key's
  // other entries stay those of an EC2 key.
  mislabelled.replace(mislabelled.find(es256), es256.size(), std::string("\x03\x39\x01\x00", 4));  // 3: -257
  EXPECT_FALSE(CoseKeyToPublicKey(mislabelled, publicKey, algorithm, error));
}

}  // namespace
}  // namespace kelvane
