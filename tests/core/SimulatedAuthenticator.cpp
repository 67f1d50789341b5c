/*
 * Plays the authenticator and browser side of WebAuthn: it holds one generated key pair and
 * produces client data JSON, a COSE public key, authenticator data, an attestation object and
 * assertion signatures. libcbor builds the CBOR, with small helpers that hand each built item to
 * the map it joins, and OpenSSL makes the keys and signatures. AuthData embeds the key from
 * CoseKey. Sign covers authData plus the client data hash, which is what both the packed
 * attestation and a login are checked against.
 */
#include "SimulatedAuthenticator.h"

#include <stdexcept>

#include <cbor.h>
#include <nlohmann/json.hpp>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "ucBase64.h"

namespace kelvane::testing {
namespace {

struct CborFree {
  // Drops this owner's reference; libcbor frees the item and its children once no reference
  // remains.
  void operator()(cbor_item_t* item) const noexcept { cbor_decref(&item); }
};
using CborItem = std::unique_ptr<cbor_item_t, CborFree>;

// In the shortest form, as authenticators write integers.
cbor_item_t* Integer(long long value) {
  // CBOR stores a negative n as -1 - n, so -7 is written as 6 and -257 as 256, which needs the
  // two-byte form.
  const std::uint64_t magnitude = static_cast<std::uint64_t>(value >= 0 ? value : -1 - value);
  cbor_item_t* item = magnitude <= 0xff ? cbor_build_uint8(static_cast<std::uint8_t>(magnitude))
                      : magnitude <= 0xffff ? cbor_build_uint16(static_cast<std::uint16_t>(magnitude))
                                            : cbor_build_uint64(magnitude);
  if (value < 0) cbor_mark_negint(item);
  return item;
}

cbor_item_t* Bytes(std::string_view bytes) {
  return cbor_build_bytestring(reinterpret_cast<cbor_data>(bytes.data()), bytes.size());
}

void Add(cbor_item_t* map, cbor_item_t* key, cbor_item_t* value) {
  // cbor_move hands the new items' references to the map, so the caller keeps none; a failed add
  // throws.
  if (!cbor_map_add(map, {cbor_move(key), cbor_move(value)})) throw std::runtime_error("cbor_map_add");
}

std::string Serialize(const cbor_item_t* item) {
  unsigned char* buffer = nullptr;
  std::size_t size = 0;
  // cbor_serialize_alloc allocates the buffer itself, so it is freed with std::free once the bytes
  // are copied.
  const std::size_t length = cbor_serialize_alloc(item, &buffer, &size);
  std::string bytes(reinterpret_cast<const char*>(buffer), length);
  std::free(buffer);
  return bytes;
}

std::string BigNumParam(EVP_PKEY* key, const char* name) {
  BIGNUM* number = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &number) != 1) throw std::runtime_error(name);
  // The number is written big-endian with no leading zero bytes.
  std::string bytes(static_cast<std::size_t>(BN_num_bytes(number)), '\0');
  BN_bn2bin(number, reinterpret_cast<unsigned char*>(bytes.data()));
  BN_free(number);
  return bytes;
}

}  // namespace

std::string ClientDataJSON(std::string_view type, std::string_view challenge, std::string_view origin) {
  // The challenge is base64url-encoded and the JSON is dumped compact, so the bytes hashed for
  // signing are exactly the bytes sent.
  return nlohmann::json{{"type", type}, {"challenge", Base64Url(challenge)}, {"origin", origin}, {"crossOrigin", false}}
      .dump();
}

std::string Sha256Bytes(std::string_view data) {
  std::string digest(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         reinterpret_cast<unsigned char*>(digest.data()));
  return digest;
}

// Each instance generates its own fresh key; a failed generation throws instead of leaving an
// empty key.
SimulatedAuthenticator::SimulatedAuthenticator(TCoseAlgorithm algorithm, std::string credentialId)
    : FAlgorithm(algorithm), FCredentialId(std::move(credentialId)) {
  switch (algorithm) {
    case TCoseAlgorithm::ES256:
      FKey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
      break;
    case TCoseAlgorithm::EdDSA:
      FKey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
      break;
    case TCoseAlgorithm::RS256:
      FKey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
      break;
  }
  if (!FKey) throw std::runtime_error("key generation failed");
}

std::string SimulatedAuthenticator::CoseKey() const {
  CborItem map(cbor_new_definite_map(5));
  switch (FAlgorithm) {
    case TCoseAlgorithm::ES256: {
      unsigned char point[65];
      std::size_t length = 0;
      // The public point comes as 65 bytes: a leading format byte, 32 bytes of x and 32 of y,
      // which the entries at -2 and -3 take apart.
      EVP_PKEY_get_octet_string_param(FKey.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &length);
      Add(map.get(), Integer(1), Integer(2));
      Add(map.get(), Integer(3), Integer(-7));
      Add(map.get(), Integer(-1), Integer(1));
      Add(map.get(), Integer(-2), Bytes(std::string_view(reinterpret_cast<char*>(point) + 1, 32)));
      Add(map.get(), Integer(-3), Bytes(std::string_view(reinterpret_cast<char*>(point) + 33, 32)));
      break;
    }
    case TCoseAlgorithm::EdDSA: {
      unsigned char raw[32];
      std::size_t length = sizeof raw;
      EVP_PKEY_get_raw_public_key(FKey.get(), raw, &length);
      Add(map.get(), Integer(1), Integer(1));
      Add(map.get(), Integer(3), Integer(-8));
      Add(map.get(), Integer(-1), Integer(6));
      Add(map.get(), Integer(-2), Bytes(std::string_view(reinterpret_cast<char*>(raw), length)));
      break;
    }
    case TCoseAlgorithm::RS256:
      Add(map.get(), Integer(1), Integer(3));
      Add(map.get(), Integer(3), Integer(-257));
      Add(map.get(), Integer(-1), Bytes(BigNumParam(FKey.get(), OSSL_PKEY_PARAM_RSA_N)));
      Add(map.get(), Integer(-2), Bytes(BigNumParam(FKey.get(), OSSL_PKEY_PARAM_RSA_E)));
      break;
  }
  return Serialize(map.get());
}

std::string SimulatedAuthenticator::AuthData(std::string_view rpId, std::uint8_t flags, std::uint32_t signCount,
                                             bool attested) const {
  // The layout is the 32-byte SHA-256 of the RP ID, one flags byte and a 4-byte big-endian sign
  // count, so 7 becomes 00 00 00 07. Attested data adds 16 model bytes, a 2-byte big-endian id
  // length, the id and the COSE key.
  std::string data = Sha256Bytes(rpId);
  data += static_cast<char>(attested ? flags | FlagAttestedCredential : flags);
  for (int shift = 24; shift >= 0; shift -= 8) data += static_cast<char>((signCount >> shift) & 0xff);
  if (!attested) return data;
  data += std::string(16, '\x5a');  // the authenticator model
  data += static_cast<char>(FCredentialId.size() >> 8);
  data += static_cast<char>(FCredentialId.size() & 0xff);
  data += FCredentialId;
  data += CoseKey();
  return data;
}

std::string SimulatedAuthenticator::AttestationObject(std::string_view format, std::string_view authData,
                                                      std::string_view clientDataJSON) const {
  CborItem map(cbor_new_definite_map(3));
  CborItem statement(cbor_new_definite_map(2));
  if (format == "packed") {
    Add(statement.get(), cbor_build_string("alg"), Integer(Algorithm()));
    Add(statement.get(), cbor_build_string("sig"), Bytes(Sign(authData, clientDataJSON)));
  }
  Add(map.get(), cbor_build_string("fmt"), cbor_build_stringn(format.data(), format.size()));
  // cbor_incref gives the map its own reference, because statement keeps one and releases it at
  // scope end; formats other than packed get an empty statement.
  Add(map.get(), cbor_build_string("attStmt"), cbor_incref(statement.get()));
  Add(map.get(), cbor_build_string("authData"), Bytes(authData));
  return Serialize(map.get());
}

std::string SimulatedAuthenticator::Sign(std::string_view authData, std::string_view clientDataJSON) const {
  // The signed bytes are authData followed by the SHA-256 of the client data JSON, the same for
  // attestation and login.
  const std::string data = std::string(authData) + Sha256Bytes(clientDataJSON);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // Ed25519 signs the message whole, so no digest is given; the other algorithms hash with
  // SHA-256.
  const EVP_MD* digest = FAlgorithm == TCoseAlgorithm::EdDSA ? nullptr : EVP_sha256();
  std::size_t length = 0;
  std::string signature;
  if (EVP_DigestSignInit(context, nullptr, digest, nullptr, FKey.get()) == 1 &&
      EVP_DigestSign(context, nullptr, &length, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1) {
    signature.resize(length);
    EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    signature.resize(length);
  }
  EVP_MD_CTX_free(context);
  return signature;
}

}  // namespace kelvane::testing
