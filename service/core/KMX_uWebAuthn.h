#pragma once

// The checks of a passkey's two ceremonies as a browser hands them over:
// enrolment (navigator.credentials.create: client data and attestation
// object) and login (navigator.credentials.get: client data, authenticator
// data and signature). Formats: the authenticator data and its COSE key, the
// attestation object in CBOR (libcbor), the client data in JSON, signatures
// with OpenSSL. Attestation is taken as "none" or "packed" (self, or a
// certificate whose key signed it); no attestation is trusted beyond that:
// the passkey is bound to the user who logged in to enrol it.
//
// Each check answers a Boolean and, on failure, the reason in `error`,
// written for the administrator's error log.

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvane {

// COSE algorithms a passkey may use.
enum class TCoseAlgorithm : int { ES256 = -7, EdDSA = -8, RS256 = -257 };

inline constexpr std::uint8_t FlagUserPresent = 0x01;
inline constexpr std::uint8_t FlagUserVerified = 0x04;
inline constexpr std::uint8_t FlagAttestedCredential = 0x40;
inline constexpr std::uint8_t FlagExtensions = 0x80;

// Where the ceremonies must have taken place: the relying party id (the
// service's host name) and the page's origin ("https://host[:port]").
struct TRelyingParty {
  std::string Id;
  std::string Origin;
};

struct TAuthenticatorData {
  std::string RpIdHash;  // 32 bytes
  std::uint8_t Flags = 0;
  std::uint32_t SignCount = 0;
  // With FlagAttestedCredential only.
  std::string CredentialId;
  std::string CredentialKey;  // the COSE key, CBOR bytes
};

// Splits authenticator data into its parts; false when it is truncated, has
// bytes left over, or an attested credential that is not well-formed.
bool ParseAuthenticatorData(std::string_view data, TAuthenticatorData& parsed, std::string& error);

struct TAttestationObject {
  std::string Format;
  std::string AuthData;
  // "packed" only; Algorithm 0 and no signature for "none".
  int Algorithm = 0;
  std::string Signature;
  std::string Certificate;  // DER of x5c's first certificate; empty for self attestation
};

// Reads the CBOR map {fmt, authData, attStmt}.
bool ParseAttestationObject(std::string_view cbor, TAttestationObject& parsed, std::string& error);

// A COSE public key (ES256 on P-256, EdDSA on Ed25519, RS256 of 2048 bits or
// more) as DER SubjectPublicKeyInfo, and its algorithm.
bool CoseKeyToPublicKey(std::string_view cose, std::string& publicKey, int& algorithm, std::string& error);

// The challenge the client data names (bytes); false when the client data is
// not JSON with a base64url challenge.
bool ReadClientDataChallenge(std::string_view clientDataJSON, std::string& challenge, std::string& error);

// Checks type ("webauthn.create" or "webauthn.get"), challenge, origin and
// that the page was not framed by another origin.
bool CheckClientData(std::string_view clientDataJSON, std::string_view type, std::string_view challenge,
                     std::string_view origin, std::string& error);

// A signature of `signedData` by a key of `algorithm` (DER SubjectPublicKeyInfo).
bool VerifyCoseSignature(std::string_view publicKey, int algorithm, std::string_view signedData,
                         std::string_view signature);

// What an enrolment leaves to store.
struct TNewCredential {
  std::string CredentialId;
  std::string PublicKey;
  int Algorithm = 0;
  std::uint32_t SignCount = 0;
};

// The whole enrolment: client data, RP ID hash, user present and verified,
// the credential and its attestation.
bool VerifyRegistration(std::string_view clientDataJSON, std::string_view attestationObject,
                        const TRelyingParty& party, std::string_view challenge, TNewCredential& credential,
                        std::string& error);

// What the service knows of a passkey for a login.
struct TStoredCredential {
  std::string UserHandle;
  std::string PublicKey;
  int Algorithm = 0;
  std::uint32_t SignCount = 0;
};

// A sign count that grew before must grow again; an authenticator that keeps
// no count sends 0 each time.
bool SignCountGrows(std::uint32_t stored, std::uint32_t received);

enum class TAssertionFailure { None, Refused, Cloned };

// The whole login: client data, RP ID hash, flags, the user handle (when the
// browser sends one) against the credential's user, the signature and the
// sign count. `signCount` is the count received. Cloned when the count did
// not grow, Refused for any other failure.
TAssertionFailure VerifyAssertion(std::string_view clientDataJSON, std::string_view authenticatorData,
                                  std::string_view signature, std::string_view userHandle,
                                  const TRelyingParty& party, std::string_view challenge,
                                  const TStoredCredential& credential, std::uint32_t& signCount, std::string& error);

}  // namespace kelvane
