/*
 * Builds ACME's JWS pieces from an EC P-256 account key: the public key as a JWK from its x and y
 * coordinates, that JWK's SHA-256 thumbprint and flattened ES256 signatures. SignJws
 * base64url-encodes the header and payload and signs "protected.payload" through SignEs256, which
 * turns OpenSSL's DER signature into fixed-width r and s. Failures surface as std::runtime_error.
 */
#include "KMX_uAcmeJws.h"

#include <memory>
#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/sha.h>

#include "KMX_uAcmeKeys.h"

namespace kelvane {

namespace {

// Coordinates and the signature's r and s are 32 bytes each on P-256, so an ES256 signature is 64
// bytes.
constexpr std::size_t P256CoordinateBytes = 32;

using TBigNumber = TOpenSSLHandle<BIGNUM, ::BN_free>;
using TMdCtx = TOpenSSLHandle<EVP_MD_CTX, ::EVP_MD_CTX_free>;
using TEcdsaSig = TOpenSSLHandle<ECDSA_SIG, ::ECDSA_SIG_free>;

// A big number as exactly `width` big-endian bytes, as JWK and JWS want them.
std::string FixedWidth(const BIGNUM* number, std::size_t width) {
  std::string bytes(width, '\0');
  // BN_bn2binpad left-pads with zero bytes and answers -1 when the number is wider than width; a
  // 31-byte r thus gets one leading zero.
  if (::BN_bn2binpad(number, reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(width)) < 0)
    throw std::runtime_error("a number does not fit " + std::to_string(width) + " bytes");
  return bytes;
}

std::string Coordinate(EVP_PKEY* key, const char* name) {
  BIGNUM* raw = nullptr;
  // OpenSSL allocates the BIGNUM for the caller, and the handle below frees it.
  if (::EVP_PKEY_get_bn_param(key, name, &raw) != 1)
    throw std::runtime_error("the account key is no P-256 key: " + TakeOpenSSLError());
  TBigNumber number(raw);
  return FixedWidth(number.get(), P256CoordinateBytes);
}

// ES256 wants the raw r || s pair; OpenSSL signs in DER.
std::string SignEs256(EVP_PKEY* key, std::string_view input) {
  TMdCtx context(::EVP_MD_CTX_new());
  std::size_t length = 0;
  // This first call, with no buffer, only asks for the largest possible DER length.
  if (!context || ::EVP_DigestSignInit(context.get(), nullptr, ::EVP_sha256(), nullptr, key) != 1 ||
      ::EVP_DigestSign(context.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(input.data()),
                       input.size()) != 1)
    throw std::runtime_error("cannot sign with the account key: " + TakeOpenSSLError());
  std::string der(length, '\0');
  // The second call sets length to the actual DER size, which can be smaller, and the decoding
  // below uses that size.
  if (::EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(der.data()), &length,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
    throw std::runtime_error("cannot sign with the account key: " + TakeOpenSSLError());
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  TEcdsaSig signature(::d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(length)));
  if (!signature) throw std::runtime_error("OpenSSL made an unreadable signature");
  return FixedWidth(::ECDSA_SIG_get0_r(signature.get()), P256CoordinateBytes) +
         FixedWidth(::ECDSA_SIG_get0_s(signature.get()), P256CoordinateBytes);
}

}  // namespace

nlohmann::json PublicJwk(EVP_PKEY* key) {
  return {{"crv", "P-256"},
          {"kty", "EC"},
          {"x", Base64Url(Coordinate(key, OSSL_PKEY_PARAM_EC_PUB_X))},
          {"y", Base64Url(Coordinate(key, OSSL_PKEY_PARAM_EC_PUB_Y))}};
}

std::string JwkThumbprint(EVP_PKEY* key) {
  // nlohmann::json keeps object members sorted and dump() adds no blanks:
  // exactly the canonical form RFC 7638 asks for.
  const std::string canonical = PublicJwk(key).dump();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(canonical.data()), canonical.size(), digest);
  return Base64Url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string SignJws(const TJwsSigner& signer, std::string_view nonce, std::string_view url, std::string_view payload) {
  nlohmann::json header = {{"alg", "ES256"}, {"nonce", nonce}, {"url", url}};
  // Exactly one of jwk or kid goes in: jwk while the signer has no account URL, kid after.
  if (signer.KeyId.empty())
    header["jwk"] = PublicJwk(signer.Key);
  else
    header["kid"] = signer.KeyId;
  const std::string protectedPart = Base64Url(header.dump());
  const std::string payloadPart = Base64Url(payload);
  // The signature covers the two encoded parts joined by a dot, not the raw JSON.
  const std::string signature = SignEs256(signer.Key, protectedPart + "." + payloadPart);
  return nlohmann::json{{"protected", protectedPart}, {"payload", payloadPart}, {"signature", Base64Url(signature)}}
      .dump();
}

}  // namespace kelvane
