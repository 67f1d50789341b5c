#pragma once

// An authenticator made of an OpenSSL key and CBOR from libcbor, for the
// passkey tests: it answers enrolments (attestation "none" or "packed" self
// attestation) and logins as a browser hands them to the service, and every
// part can be spoiled on purpose.

#include <cstdint>
#include <string>
#include <string_view>

#include "KMX_uWebAuthn.h"
#include "ucOpenSSLHandles.h"

namespace kelvane::testing {

// {"type":...,"challenge":<base64url>,"origin":...,"crossOrigin":false}
std::string ClientDataJSON(std::string_view type, std::string_view challenge, std::string_view origin);

std::string Sha256Bytes(std::string_view data);

class SimulatedAuthenticator {
 public:
  // A new key for `algorithm` (ES256, EdDSA or RS256 with 2048 bits).
  explicit SimulatedAuthenticator(TCoseAlgorithm algorithm, std::string credentialId = "credential-1");

  int Algorithm() const { return static_cast<int>(FAlgorithm); }
  const std::string& CredentialId() const { return FCredentialId; }

  // The public key as a COSE map.
  std::string CoseKey() const;

  // Authenticator data for `rpId` with these flags and count; with the
  // attested credential when `attested`.
  std::string AuthData(std::string_view rpId, std::uint8_t flags, std::uint32_t signCount, bool attested) const;

  // {fmt, authData, attStmt}: "none" (empty statement) or "packed" (self
  // attestation over authData and the client data's hash).
  std::string AttestationObject(std::string_view format, std::string_view authData,
                                std::string_view clientDataJSON) const;

  // The signature over authData and the client data's hash.
  std::string Sign(std::string_view authData, std::string_view clientDataJSON) const;

 private:
  TCoseAlgorithm FAlgorithm;
  std::string FCredentialId;
  TPKey FKey;
};

}  // namespace kelvane::testing
