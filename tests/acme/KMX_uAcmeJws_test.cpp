#include "KMX_uAcmeJws.h"

#include <gtest/gtest.h>
#include <openssl/ecdsa.h>

#include "KMX_uAcmeChallenge.h"
#include "KMX_uAcmeKeys.h"

namespace kelvane {
namespace {

// A fixed P-256 key; its thumbprint was computed apart from this code (SHA-256
// over the canonical JWK built from `openssl pkey -pubout` output).
constexpr char FixedKeyPem[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgeLiZL6sclWHDqOOg\n"
    "DkjbbkglftgUSXlJmRP7CiGRoQ+hRANCAAS4CNkcRy97Q3zDruRoPiHnbOISWwXA\n"
    "TADp2+sfiVEwwkCHgAMSCH2hOdfeZAuHgTR7VpQJ883QMCbrU7xEZKRK\n"
    "-----END PRIVATE KEY-----\n";
constexpr char FixedKeyThumbprint[] = "6bVZRXUwVPzV-4_1sN6CAjnn6Q2i-Ws6uTc6baYKH9g";

TPKey FixedKey() {
  std::string error;
  TPKey key = PrivateKeyFromPem(FixedKeyPem, {}, error);
  EXPECT_TRUE(key) << error;
  return key;
}

nlohmann::json DecodeJson(const std::string& part) {
  std::string text;
  EXPECT_TRUE(DecodeBase64Url(part, text)) << part;
  return nlohmann::json::parse(text);
}

// Checks the ES256 signature of a flattened JWS with OpenSSL's own verifier.
bool SignatureVerifies(const nlohmann::json& jws, EVP_PKEY* key) {
  std::string raw;
  if (!DecodeBase64Url(jws["signature"].get<std::string>(), raw) || raw.size() != 64) return false;
  ECDSA_SIG* signature = ::ECDSA_SIG_new();
  ::ECDSA_SIG_set0(signature, ::BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr),
                   ::BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int derLength = ::i2d_ECDSA_SIG(signature, &der);
  ::ECDSA_SIG_free(signature);
  const std::string input = jws["protected"].get<std::string>() + "." + jws["payload"].get<std::string>();
  EVP_MD_CTX* context = ::EVP_MD_CTX_new();
  const bool verified = ::EVP_DigestVerifyInit(context, nullptr, ::EVP_sha256(), nullptr, key) == 1 &&
                        ::EVP_DigestVerify(context, der, static_cast<std::size_t>(derLength),
                                           reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  ::EVP_MD_CTX_free(context);
  ::OPENSSL_free(der);
  return verified;
}

TEST(Base64Url, EncodesWithoutPaddingAndDecodesBack) {
  const struct {
    std::string Bytes;
    std::string Text;
  } cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}, {"\xfb\xef\xbe", "----"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Url(c.Bytes), c.Text);
    std::string decoded;
    EXPECT_TRUE(DecodeBase64Url(c.Text, decoded)) << c.Text;
    EXPECT_EQ(decoded, c.Bytes) << c.Text;
  }
  std::string ignored;
  for (const char* bad : {"Zm9v=", "a+b", "a/b", "Z"}) EXPECT_FALSE(DecodeBase64Url(bad, ignored)) << bad;
}

TEST(Jwk, ThumbprintAndKeyAuthorizationMatchAnIndependentComputation) {
  TPKey key = FixedKey();
  EXPECT_EQ(PublicJwk(key.get())["x"], "uAjZHEcve0N8w67kaD4h52ziElsFwEwA6dvrH4lRMMI");
  EXPECT_EQ(JwkThumbprint(key.get()), FixedKeyThumbprint);
  EXPECT_EQ(KeyAuthorization("tok-en_1", key.get()), std::string("tok-en_1.") + FixedKeyThumbprint);
}

TEST(Jws, HeaderNamesKeyOrAccountAndSignatureVerifies) {
  std::string error;
  TPKey key = GenerateEcP256Key(error);
  ASSERT_TRUE(key) << error;
  for (const std::string keyId : {"", "https://ca.test/acct/7"}) {
    const auto jws = nlohmann::json::parse(SignJws({key.get(), keyId}, "nonce-1", "https://ca.test/new", "{\"a\":1}"));
    const auto header = DecodeJson(jws["protected"]);
    EXPECT_EQ(header["alg"], "ES256");
    EXPECT_EQ(header["nonce"], "nonce-1");
    EXPECT_EQ(header["url"], "https://ca.test/new");
    if (keyId.empty()) {
      EXPECT_EQ(header["jwk"], PublicJwk(key.get()));
      EXPECT_FALSE(header.contains("kid"));
    } else {
      EXPECT_EQ(header["kid"], keyId);
      EXPECT_FALSE(header.contains("jwk"));
    }
    EXPECT_EQ(DecodeJson(jws["payload"])["a"], 1);
    EXPECT_TRUE(SignatureVerifies(jws, key.get()));
    // Another key's signature or a changed payload must not verify.
    TPKey other = GenerateEcP256Key(error);
    EXPECT_FALSE(SignatureVerifies(jws, other.get()));
    auto tampered = jws;
    tampered["payload"] = Base64Url("{\"a\":2}");
    EXPECT_FALSE(SignatureVerifies(tampered, key.get()));
  }
}

TEST(Jws, PostAsGetHasAnEmptyPayload) {
  TPKey key = FixedKey();
  const auto jws = nlohmann::json::parse(SignJws({key.get(), "kid"}, "n", "https://ca.test/order/1", ""));
  EXPECT_EQ(jws["payload"], "");
  EXPECT_TRUE(SignatureVerifies(jws, key.get()));
}

}  // namespace
}  // namespace kelvane
