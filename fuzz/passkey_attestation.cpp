// An enrolment's attestation object as a browser posts it: the CBOR map, the
// authenticator data inside it and the COSE key inside that, each read only
// when the one before it was well-formed.

#include <cstddef>
#include <cstdint>
#include <string>

#include "KMX_uWebAuthn.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  kelvane::TAttestationObject attestation;
  kelvane::TAuthenticatorData authData;
  std::string error;
  if (!kelvane::ParseAttestationObject(bytes, attestation, error)) return 0;
  if (!kelvane::ParseAuthenticatorData(attestation.AuthData, authData, error)) return 0;
  std::string publicKey;
  int algorithm = 0;
  kelvane::CoseKeyToPublicKey(authData.CredentialKey, publicKey, algorithm, error);
  return 0;
}
