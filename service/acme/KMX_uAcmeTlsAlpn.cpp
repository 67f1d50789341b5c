#include "KMX_uAcmeTlsAlpn.h"

#include <cstdint>
#include <map>
#include <mutex>

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/tls1.h>
#include <openssl/x509v3.h>

#include "ucText.h"

namespace kelvane {

namespace {

// OBJ_txt2obj is called with 1 below, so only this dotted numeric form is accepted.
constexpr char AcmeIdentifierOid[] = "1.3.6.1.5.5.7.1.31";
// The challenge certificate needs to live only while the order is open.
constexpr long ChallengeLifetimeSeconds = 7L * 24 * 3600;

int SelectAcmeTls(SSL*, const unsigned char** selected, unsigned char* selectedLength, const unsigned char* offered,
                  unsigned offeredLength, void*) {
  // An ALPN list in wire form: a length byte, then the name. `sizeof Wanted - 1` leaves out the
  // literal's terminating NUL.
  static const unsigned char Wanted[] = "\x0a" "acme-tls/1";
  unsigned char* choice = nullptr;
  // A client that does not offer this protocol gets a fatal alert, so the challenge context serves
  // nothing else.
  if (::SSL_select_next_proto(&choice, selectedLength, Wanted, sizeof Wanted - 1, offered, offeredLength) !=
      OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  *selected = choice;
  return SSL_TLSEXT_ERR_OK;
}

bool AddExtension(X509* certificate, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The certificate is both issuer and subject in the context, since every certificate made here
  // is self-signed.
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  // The value is parsed from its text form, for example "DNS:host" for the subject alternative
  // name.
  X509_EXTENSION* extension = ::X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  const bool added = extension != nullptr && ::X509_add_ext(certificate, extension, -1) == 1;
  ::X509_EXTENSION_free(extension);
  return added;
}

// id-pe-acmeIdentifier: critical, its value the DER of an OCTET STRING that
// holds the digest.
bool AddAcmeIdentifier(X509* certificate, std::string_view keyAuthorization) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(keyAuthorization.data()), keyAuthorization.size(), digest);
  // Tag, length 32, then the 32 digest bytes: 34 bytes of DER.
  unsigned char der[2 + SHA256_DIGEST_LENGTH] = {V_ASN1_OCTET_STRING, SHA256_DIGEST_LENGTH};
  std::copy(std::begin(digest), std::end(digest), der + 2);
  ASN1_OBJECT* oid = ::OBJ_txt2obj(AcmeIdentifierOid, 1);
  ASN1_OCTET_STRING* value = ::ASN1_OCTET_STRING_new();
  X509_EXTENSION* extension = nullptr;
  // The extension is created as critical (the 1 argument); the OID, value and extension are freed
  // on every path.
  if (oid != nullptr && value != nullptr && ::ASN1_OCTET_STRING_set(value, der, sizeof der) == 1)
    extension = ::X509_EXTENSION_create_by_OBJ(nullptr, oid, 1, value);
  const bool added = extension != nullptr && ::X509_add_ext(certificate, extension, -1) == 1;
  ::X509_EXTENSION_free(extension);
  ::ASN1_OCTET_STRING_free(value);
  ::ASN1_OBJECT_free(oid);
  return added;
}

}  // namespace

namespace {

// A self-signed certificate for the name; with a key authorisation, it
// carries the acmeIdentifier extension too.
bool MakeCertificate(std::string_view dnsName, const std::string_view* keyAuthorization, TPKey& key,
                     TX509& certificate, std::string& error) {
  key = GenerateEcP256Key(error);
  if (!key) return false;
  certificate.reset(::X509_new());
  std::uint64_t serial = 0;
  X509_NAME* name = certificate ? ::X509_get_subject_name(certificate.get()) : nullptr;
  const std::string host(dnsName);
  const bool made =
      name != nullptr && ::X509_set_version(certificate.get(), X509_VERSION_3) == 1 &&
      ::RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) == 1 &&
      ::ASN1_INTEGER_set_uint64(::X509_get_serialNumber(certificate.get()), serial >> 1) == 1 &&
      ::X509_gmtime_adj(::X509_getm_notBefore(certificate.get()), 0) != nullptr &&
      ::X509_gmtime_adj(::X509_getm_notAfter(certificate.get()), ChallengeLifetimeSeconds) != nullptr &&
      ::X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(host.c_str()),
                                   -1, -1, 0) == 1 &&
      ::X509_set_issuer_name(certificate.get(), name) == 1 && ::X509_set_pubkey(certificate.get(), key.get()) == 1 &&
      AddExtension(certificate.get(), NID_subject_alt_name, ("DNS:" + host).c_str()) &&
      (keyAuthorization == nullptr || AddAcmeIdentifier(certificate.get(), *keyAuthorization)) &&
      ::X509_sign(certificate.get(), key.get(), ::EVP_sha256()) > 0;
  // On any failure both outputs are reset, so a caller never holds a half-built key and
  // certificate.
  if (!made) {
    error = "cannot make a self-signed certificate for " + host + ": " + TakeOpenSSLError();
    certificate.reset();
    key.reset();
  }
  return made;
}

}  // namespace

bool MakeTlsAlpnCertificate(std::string_view dnsName, std::string_view keyAuthorization, TPKey& key,
                            TX509& certificate, std::string& error) {
  return MakeCertificate(dnsName, &keyAuthorization, key, certificate, error);
}

bool MakeSelfSignedCertificate(std::string_view dnsName, TPKey& key, TX509& certificate, std::string& error) {
  return MakeCertificate(dnsName, nullptr, key, certificate, error);
}

struct TAcmeTlsAlpnResponder::Impl {
  std::mutex Lock;
  std::map<std::string, std::shared_ptr<SSL_CTX>> Contexts;  // by lower-case host name
};

TAcmeTlsAlpnResponder::TAcmeTlsAlpnResponder() : FImpl(std::make_unique<Impl>()) {}
TAcmeTlsAlpnResponder::~TAcmeTlsAlpnResponder() = default;

bool TAcmeTlsAlpnResponder::Publish(std::string_view dnsName, std::string_view, std::string_view keyAuthorization,
                                    std::string& error) {
  TPKey key;
  TX509 certificate;
  if (!MakeTlsAlpnCertificate(dnsName, keyAuthorization, key, certificate, error)) return false;
  std::shared_ptr<SSL_CTX> context(::SSL_CTX_new(::TLS_server_method()), TOpenSSLFree<::SSL_CTX_free>());
  // The challenge context accepts TLS 1.2 and later only.
  if (!context || ::SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1 ||
      ::SSL_CTX_use_certificate(context.get(), certificate.get()) != 1 ||
      ::SSL_CTX_use_PrivateKey(context.get(), key.get()) != 1) {
    error = "cannot set up the tls-alpn-01 answer: " + TakeOpenSSLError();
    return false;
  }
  ::SSL_CTX_set_alpn_select_cb(context.get(), SelectAcmeTls, nullptr);
  std::lock_guard guard(FImpl->Lock);
  // Publishing the same host again, in any letter case, replaces its earlier context.
  FImpl->Contexts[FoldCase(dnsName)] = std::move(context);
  return true;
}

void TAcmeTlsAlpnResponder::Withdraw(std::string_view dnsName, std::string_view) {
  std::lock_guard guard(FImpl->Lock);
  FImpl->Contexts.erase(FoldCase(dnsName));
}

std::shared_ptr<SSL_CTX> TAcmeTlsAlpnResponder::ChallengeContext(std::string_view hostName) const {
  std::lock_guard guard(FImpl->Lock);
  const auto found = FImpl->Contexts.find(FoldCase(hostName));
  // An empty pointer means no challenge is published for that host.
  return found != FImpl->Contexts.end() ? found->second : nullptr;
}

bool IsAcmeTlsAlpnConnection(const SSL* ssl) {
  const unsigned char* protocol = nullptr;
  unsigned length = 0;
  ::SSL_get0_alpn_selected(ssl, &protocol, &length);
  // With no protocol selected the view is empty, and the comparison is made against that.
  return std::string_view(reinterpret_cast<const char*>(protocol), protocol ? length : 0) == AcmeTlsAlpnProtocol;
}

}  // namespace kelvane
