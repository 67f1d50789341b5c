/*
 * Checks WebAuthn registrations and sign-ins. The client data JSON must match the expected type,
 * challenge, origin and cross-origin rule. The authenticator data is parsed by its fixed layout,
 * and its relying-party hash and flags are checked. A registration turns the credential's COSE key
 * into a DER public key with its algorithm and checks a packed attestation. A sign-in verifies the
 * stored DER key's signature over the authenticator data followed by the SHA-256 of the client
 * data, and checks that the sign count grew. Every refusal leaves a sentence in `error`.
 */
#include "KMX_uWebAuthn.h"

#include <memory>

#include <nlohmann/json.hpp>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "KMX_uCbor.h"
#include "ucBase64.h"
#include "ucOpenSSLHandles.h"

namespace kelvane {
namespace {

// Client data over 4 KiB is refused before it is parsed.
constexpr std::size_t MaxClientDataSize = 4 * 1024;
constexpr std::size_t MaxCredentialIdSize = 1023;
constexpr std::size_t RpIdHashSize = 32;
// 32 bytes of relying-party hash, 1 of flags and 4 of sign count: 37 bytes before any optional
// part.
constexpr std::size_t FixedAuthDataSize = RpIdHashSize + 1 + 4;

using TPKeyContext = TOpenSSLHandle<EVP_PKEY_CTX, ::EVP_PKEY_CTX_free>;
using TMdContext = TOpenSSLHandle<EVP_MD_CTX, ::EVP_MD_CTX_free>;
using TParamBuild = TOpenSSLHandle<OSSL_PARAM_BLD, ::OSSL_PARAM_BLD_free>;
using TParams = TOpenSSLHandle<OSSL_PARAM, ::OSSL_PARAM_free>;
using TBigNum = TOpenSSLHandle<BIGNUM, ::BN_free>;

const unsigned char* Bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// The raw 32-byte digest, compared byte for byte with the authenticator's hash.
std::string Sha256(std::string_view data) {
  std::string digest(SHA256_DIGEST_LENGTH, '\0');
  ::SHA256(Bytes(data), data.size(), reinterpret_cast<unsigned char*>(digest.data()));
  return digest;
}

// i2d_PUBKEY allocates the DER bytes, which are copied and freed. A failure gives an empty string,
// which CoseKeyToPublicKey treats as no key.
std::string DerPublicKey(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int length = ::i2d_PUBKEY(key, &der);
  if (length <= 0) return {};
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  ::OPENSSL_free(der);
  return bytes;
}

// The parameters are freed on return; the key passes to the caller. Any failing step gives
// nullptr.
TPKey KeyFromParams(const char* type, OSSL_PARAM_BLD* build) {
  TParams params(::OSSL_PARAM_BLD_to_param(build));
  TPKeyContext context(::EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !context || ::EVP_PKEY_fromdata_init(context.get()) != 1 ||
      ::EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return nullptr;
  }
  return TPKey(key);
}

TPKey Ec2Key(const TCoseKeyFields& fields, std::string& error) {
  // Only curve 1 with 32-byte X and Y coordinates is taken.
  if (fields.Curve != 1 || fields.X.size() != 32 || fields.Y.size() != 32) {
    error = "the EC2 key is not a P-256 point";
    return nullptr;
  }
  // An uncompressed point: the byte 0x04, then X and Y, 65 bytes in all.
  const std::string point = "\x04" + fields.X + fields.Y;
  TParamBuild build(::OSSL_PARAM_BLD_new());
  if (!build || ::OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      ::OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
    // A failure here leaves `error` alone, so the caller's reason "the key type does not fit the
    // algorithm" is reported.
    return nullptr;
  }
  TPKey key = KeyFromParams("EC", build.get());
  // A point off the curve would never verify; it is refused at once.
  TPKeyContext check(key ? ::EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr) : nullptr);
  if (!check || ::EVP_PKEY_public_check(check.get()) != 1) {
    error = "the EC2 key is not a point of P-256";
    return nullptr;
  }
  return key;
}

TPKey OkpKey(const TCoseKeyFields& fields, std::string& error) {
  if (fields.Curve != 6 || fields.X.size() != 32) {
    error = "the OKP key is not an Ed25519 key";
    return nullptr;
  }
  // A null key from OpenSSL leaves `error` alone, so the caller's own reason stands.
  return TPKey(::EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, Bytes(fields.X), fields.X.size()));
}

TPKey RsaKey(const TCoseKeyFields& fields, std::string& error) {
  const std::string& n = fields.Modulus;
  const std::string& e = fields.Exponent;
  // Both numbers are read big-endian. The exponent 65537, as bytes 01 00 01, is odd and not 1, so
  // it passes.
  TBigNum modulus(::BN_bin2bn(Bytes(n), static_cast<int>(n.size()), nullptr));
  TBigNum exponent(::BN_bin2bn(Bytes(e), static_cast<int>(e.size()), nullptr));
  if (n.empty() || e.empty() || e.size() > 8 || !modulus || !exponent || ::BN_num_bits(modulus.get()) < 2048 ||
      ::BN_num_bits(modulus.get()) > 8192 || !::BN_is_odd(exponent.get()) || ::BN_is_one(exponent.get())) {
    error = "the RSA key is shorter than 2048 bits or malformed";
    return nullptr;
  }
  TParamBuild build(::OSSL_PARAM_BLD_new());
  if (!build || ::OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, modulus.get()) != 1 ||
      ::OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, exponent.get()) != 1) {
    return nullptr;
  }
  return KeyFromParams("RSA", build.get());
}

// Whether a key is of the type its algorithm signs with.
bool KeyFitsAlgorithm(EVP_PKEY* key, int algorithm) {
  // Any algorithm value outside the three falls through to false.
  switch (static_cast<TCoseAlgorithm>(algorithm)) {
    case TCoseAlgorithm::ES256:
      return ::EVP_PKEY_is_a(key, "EC") == 1;
    case TCoseAlgorithm::EdDSA:
      return ::EVP_PKEY_is_a(key, "ED25519") == 1;
    case TCoseAlgorithm::RS256:
      return ::EVP_PKEY_is_a(key, "RSA") == 1;
  }
  return false;
}

bool VerifyWithKey(EVP_PKEY* key, int algorithm, std::string_view signedData, std::string_view signature) {
  if (!key || !KeyFitsAlgorithm(key, algorithm)) return false;
  TMdContext context(::EVP_MD_CTX_new());
  // Ed25519 hashes inside the signature scheme and takes no digest.
  const EVP_MD* digest = algorithm == static_cast<int>(TCoseAlgorithm::EdDSA) ? nullptr : ::EVP_sha256();
  // Only a result of exactly 1 counts as verified; any error code counts as a signature that does
  // not verify.
  return context && ::EVP_DigestVerifyInit(context.get(), nullptr, digest, nullptr, key) == 1 &&
         ::EVP_DigestVerify(context.get(), Bytes(signature), signature.size(), Bytes(signedData), signedData.size()) ==
             1;
}

// The packed format's statement: its signature by the credential itself or
// by the key of its certificate.
bool CheckPackedStatement(const TAttestationObject& attestation, const TNewCredential& credential,
                          std::string_view clientDataHash, std::string& error) {
  // The attestation signs the authenticator data followed by the client data hash.
  const std::string signedData = attestation.AuthData + std::string(clientDataHash);
  // With no certificate, this is a self attestation: the credential's own key signed it, so it
  // must name the credential's algorithm.
  if (attestation.Certificate.empty()) {
    if (attestation.Algorithm != credential.Algorithm) {
      error = "the self attestation names another algorithm than the credential's";
      return false;
    }
    if (!VerifyCoseSignature(credential.PublicKey, credential.Algorithm, signedData, attestation.Signature)) {
      error = "the self attestation's signature does not verify";
      return false;
    }
    return true;
  }
  const unsigned char* der = Bytes(attestation.Certificate);
  // The certificate is read from DER. Its key is only borrowed, and it stays valid while
  // `certificate` lives, which is until the return.
  TX509 certificate(::d2i_X509(nullptr, &der, static_cast<long>(attestation.Certificate.size())));
  EVP_PKEY* key = certificate ? ::X509_get0_pubkey(certificate.get()) : nullptr;
  if (!VerifyWithKey(key, attestation.Algorithm, signedData, attestation.Signature)) {
    error = "the attestation signature does not verify with its certificate";
    return false;
  }
  return true;
}

// The client data as JSON and the challenge it names (bytes); null, with the
// reason, when it is too large or not JSON with a base64url challenge.
nlohmann::json ParseClientData(std::string_view clientDataJSON, std::string& challenge, std::string& error) {
  if (clientDataJSON.size() > MaxClientDataSize) {
    error = "the client data is too large";
    return nullptr;
  }
  // Parsing without exceptions: text that is not JSON gives a discarded value.
  nlohmann::json data = nlohmann::json::parse(clientDataJSON, nullptr, false);
  if (data.is_discarded() || !data.is_object() || !data.contains("challenge") || !data["challenge"].is_string() ||
      !DecodeBase64Url(data["challenge"].get<std::string>(), challenge)) {
    error = "the client data is not JSON with a challenge";
    return nullptr;
  }
  // A null return is not an object, which is what the callers test.
  return data;
}

bool CheckRelyingPartyAndFlags(const TAuthenticatorData& data, const TRelyingParty& party, std::string& error) {
  if (data.RpIdHash != Sha256(party.Id)) {
    error = "the authenticator data is for another relying party than " + party.Id;
    return false;
  }
  // Both user present and user verified are required.
  if ((data.Flags & FlagUserPresent) == 0 || (data.Flags & FlagUserVerified) == 0) {
    error = "the authenticator did not verify the user (flags user present and verified)";
    return false;
  }
  return true;
}

}  // namespace

bool ParseAuthenticatorData(std::string_view data, TAuthenticatorData& parsed, std::string& error) {
  // Reset first, so a failure leaves no fields from an earlier call.
  parsed = {};
  if (data.size() < FixedAuthDataSize) {
    error = "the authenticator data is truncated";
    return false;
  }
  parsed.RpIdHash = std::string(data.substr(0, RpIdHashSize));
  parsed.Flags = static_cast<std::uint8_t>(data[RpIdHashSize]);
  const auto byte = [&](std::size_t at) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[at])); };
  // Bytes 33 to 36, big-endian: 00 00 01 02 give 258.
  parsed.SignCount = byte(33) << 24 | byte(34) << 16 | byte(35) << 8 | byte(36);
  std::size_t at = FixedAuthDataSize;
  if (parsed.Flags & FlagAttestedCredential) {
    // The authenticator's model (16 bytes), the id's length (2) and the id.
    if (data.size() < at + 18) {
      error = "the attested credential is truncated";
      return false;
    }
    // A big-endian length: 0x00 0x40 gives 64.
    const std::size_t idLength = byte(at + 16) << 8 | byte(at + 17);
    at += 18;
    if (idLength == 0 || idLength > MaxCredentialIdSize || data.size() < at + idLength) {
      error = "the credential id is empty, too long or truncated";
      return false;
    }
    parsed.CredentialId = std::string(data.substr(at, idLength));
    at += idLength;
    std::size_t used = 0;
    // The COSE key is kept as the raw bytes of exactly one CBOR item.
    if (!CborItemSize(data.substr(at), used)) {
      error = "the credential's public key is not CBOR";
      return false;
    }
    parsed.CredentialKey = std::string(data.substr(at, used));
    at += used;
  }
  // Extensions are only measured and skipped.
  if (parsed.Flags & FlagExtensions) {
    std::size_t used = 0;
    if (!CborItemSize(data.substr(at), used)) {
      error = "the extensions are not CBOR";
      return false;
    }
    at += used;
  }
  // Any byte after the last part is refused.
  if (at != data.size()) {
    error = "the authenticator data has bytes left over";
    return false;
  }
  return true;
}

bool ParseAttestationObject(std::string_view cbor, TAttestationObject& parsed, std::string& error) {
  parsed = {};
  return ReadAttestationObject(cbor, parsed, error);
}

bool CoseKeyToPublicKey(std::string_view cose, std::string& publicKey, int& algorithm, std::string& error) {
  TCoseKeyFields fields;
  // A type or algorithm of 0 is refused along with a key that cannot be read.
  if (!ReadCoseKeyFields(cose, fields) || fields.Type == 0 || fields.Algorithm == 0) {
    error = "the credential's public key is not a COSE key with type and algorithm";
    return false;
  }
  const long long kty = fields.Type;
  const long long alg = fields.Algorithm;
  TPKey key;
  // This default stands whenever a key builder fails without giving its own reason.
  std::string reason = "the key type does not fit the algorithm";
  // COSE key types 2 (EC2), 1 (OKP) and 3 (RSA), each only with its own algorithm.
  if (kty == 2 && alg == static_cast<int>(TCoseAlgorithm::ES256)) key = Ec2Key(fields, reason);
  else if (kty == 1 && alg == static_cast<int>(TCoseAlgorithm::EdDSA)) key = OkpKey(fields, reason);
  else if (kty == 3 && alg == static_cast<int>(TCoseAlgorithm::RS256)) key = RsaKey(fields, reason);
  else reason = "the algorithm " + std::to_string(alg) + " is not taken (only ES256, EdDSA and RS256)";
  // A key whose DER comes out empty is refused just as a missing key is.
  if (key) publicKey = DerPublicKey(key.get());
  if (!key || publicKey.empty()) {
    error = reason;
    return false;
  }
  algorithm = static_cast<int>(alg);
  return true;
}

bool ReadClientDataChallenge(std::string_view clientDataJSON, std::string& challenge, std::string& error) {
  return ParseClientData(clientDataJSON, challenge, error).is_object();
}

bool CheckClientData(std::string_view clientDataJSON, std::string_view type, std::string_view challenge,
                     std::string_view origin, std::string& error) {
  std::string received;
  const nlohmann::json data = ParseClientData(clientDataJSON, received, error);
  if (!data.is_object()) return false;
  // A field that is missing or not a string reads as empty, so it never equals a non-empty
  // expected value.
  const auto text = [&](const char* key) {
    const auto found = data.find(key);
    return found != data.end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  // The first mismatch, in the order type, challenge, origin, crossOrigin, gives the error.
  if (text("type") != type) {
    error = "the client data is of type '" + text("type") + "', not " + std::string(type);
  } else if (received != challenge) {
    error = "the client data answers another challenge";
  } else if (text("origin") != origin) {
    error = "the client data comes from the origin '" + text("origin") + "', not " + std::string(origin);
  } else if (data.contains("crossOrigin") && data["crossOrigin"] != false) {
    error = "the client data comes from a frame of another origin";
  } else {
    return true;
  }
  return false;
}

bool VerifyCoseSignature(std::string_view publicKey, int algorithm, std::string_view signedData,
                         std::string_view signature) {
  const unsigned char* der = Bytes(publicKey);
  // A key that does not parse is null, and VerifyWithKey then answers false.
  const TPKey key(::d2i_PUBKEY(nullptr, &der, static_cast<long>(publicKey.size())));
  return VerifyWithKey(key.get(), algorithm, signedData, signature);
}

bool VerifyRegistration(std::string_view clientDataJSON, std::string_view attestationObject,
                        const TRelyingParty& party, std::string_view challenge, TNewCredential& credential,
                        std::string& error) {
  credential = {};
  TAttestationObject attestation;
  TAuthenticatorData data;
  // Checked in order, and each step sets its own error.
  if (!CheckClientData(clientDataJSON, "webauthn.create", challenge, party.Origin, error) ||
      !ParseAttestationObject(attestationObject, attestation, error) ||
      !ParseAuthenticatorData(attestation.AuthData, data, error) || !CheckRelyingPartyAndFlags(data, party, error)) {
    return false;
  }
  // Only authenticator data with the attested-credential flag has an id, since an id of length 0
  // is refused in parsing.
  if (data.CredentialId.empty()) {
    error = "the authenticator data carries no credential";
    return false;
  }
  credential.CredentialId = data.CredentialId;
  credential.SignCount = data.SignCount;
  if (!CoseKeyToPublicKey(data.CredentialKey, credential.PublicKey, credential.Algorithm, error)) return false;
  // Formats other than "packed" pass with no statement checked.
  if (attestation.Format == "packed" &&
      !CheckPackedStatement(attestation, credential, Sha256(clientDataJSON), error)) {
    return false;
  }
  return true;
}

// Both zero means an authenticator that keeps no counter, and it passes. Otherwise the count must
// grow: stored 5 with received 5 fails, and stored 0 with received 7 passes.
bool SignCountGrows(std::uint32_t stored, std::uint32_t received) {
  return (stored == 0 && received == 0) || received > stored;
}

TAssertionFailure VerifyAssertion(std::string_view clientDataJSON, std::string_view authenticatorData,
                                  std::string_view signature, std::string_view userHandle,
                                  const TRelyingParty& party, std::string_view challenge,
                                  const TStoredCredential& credential, std::uint32_t& signCount, std::string& error) {
  TAuthenticatorData data;
  if (!CheckClientData(clientDataJSON, "webauthn.get", challenge, party.Origin, error) ||
      !ParseAuthenticatorData(authenticatorData, data, error) || !CheckRelyingPartyAndFlags(data, party, error)) {
    return TAssertionFailure::Refused;
  }
  // An empty user handle is accepted; a given one must equal the stored handle.
  if (!userHandle.empty() && userHandle != credential.UserHandle) {
    error = "the credential belongs to another user than the one the authenticator named";
    return TAssertionFailure::Refused;
  }
  const std::string signedData = std::string(authenticatorData) + Sha256(clientDataJSON);
  if (!VerifyCoseSignature(credential.PublicKey, credential.Algorithm, signedData, signature)) {
    error = "the signature does not verify";
    return TAssertionFailure::Refused;
  }
  // Set before the growth check, so a Cloned result still hands back the received count.
  signCount = data.SignCount;
  if (!SignCountGrows(credential.SignCount, data.SignCount)) {
    error = "the sign count did not grow (" + std::to_string(credential.SignCount) + " before, " +
            std::to_string(data.SignCount) + " now): the authenticator may have been cloned";
    return TAssertionFailure::Cloned;
  }
  return TAssertionFailure::None;
}

}  // namespace kelvane
