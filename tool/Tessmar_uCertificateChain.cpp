/*
 * Checks a certificate against a file of trusted roots and computes a certificate's SHA-256
 * fingerprint, both with OpenSSL. Both public functions read their PEM files through
 * ReadCertificates, which splits the text with PemCertificates and parses each block into a
 * handle. When it returns an empty result, `error` already holds the reason. Only the first
 * certificate of the checked or fingerprinted file is used.
 */
#include "Tessmar_uCertificateChain.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <vector>

#include "ucFileContent.h"
#include "ucOpenSSLHandles.h"
#include "ucPemCertificate.h"

namespace kelvane {
namespace {

// A certificate file is a few kilobytes; a bundle of roots a few hundred.
constexpr std::size_t MaxCertificateFileSize = 4 * 1024 * 1024;

using TCertificate = TX509;
using TStore = TOpenSSLHandle<X509_STORE, ::X509_STORE_free>;
using TStoreContext = TOpenSSLHandle<X509_STORE_CTX, ::X509_STORE_CTX_free>;

// The certificates of a PEM file; empty with `error` when there are none.
std::vector<TCertificate> ReadCertificates(const std::string& path, std::string& error) {
  // A block that fails to parse is skipped, so a file holding one broken and one good certificate
  // yields one certificate.
  std::vector<TCertificate> certificates;
  std::string text;
  if (!ReadFileContent(path, MaxCertificateFileSize, text, error)) return certificates;
  for (const std::string& pem : PemCertificates(text)) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  &BIO_free);
    if (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      certificates.emplace_back(certificate);
    }
  }
  // Parse failures leave entries on OpenSSL's per-thread error queue; clearing it keeps them from
  // being read later as the cause of an unrelated failure.
  ERR_clear_error();
  if (certificates.empty()) error = path + " holds no certificate";
  return certificates;
}

}  // namespace

bool CertificateIssuedBy(const std::string& certificatePath, const std::string& rootsPath, std::string& error) {
  std::vector<TCertificate> leaf = ReadCertificates(certificatePath, error);
  if (leaf.empty()) return false;
  std::vector<TCertificate> roots = ReadCertificates(rootsPath, error);
  if (roots.empty()) return false;
  const TStore store(X509_STORE_new());
  for (const TCertificate& root : roots) X509_STORE_add_cert(store.get(), root.get());
  const TStoreContext context(X509_STORE_CTX_new());
  // No untrusted certificates are passed, so the chain can be built only from certificates of the
  // roots file; certificates after the first in the checked file play no part.
  if (!store || !context || X509_STORE_CTX_init(context.get(), store.get(), leaf.front().get(), nullptr) != 1) {
    error = "the certificate check could not be set up";
    return false;
  }
  if (X509_verify_cert(context.get()) == 1) return true;
  error = certificatePath + " was not issued by a root in " + rootsPath + ": " +
          X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get()));
  ERR_clear_error();
  return false;
}

bool CertificateFingerprint(const std::string& path, std::string& fingerprint, std::string& error) {
  const std::vector<TCertificate> certificates = ReadCertificates(path, error);
  if (certificates.empty()) return false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(certificates.front().get(), EVP_sha256(), digest, &length) != 1) {
    error = "the fingerprint of " + path + " could not be computed";
    return false;
  }
  static const char digits[] = "0123456789ABCDEF";
  fingerprint.clear();
  // Each digest byte becomes two upper-case hex digits, and pairs are joined by colons: 0xA7 gives
  // "A7", and SHA-256's 32 bytes give 32 pairs and 31 colons, 95 characters in all.
  for (unsigned int i = 0; i < length; ++i) {
    if (i > 0) fingerprint += ':';
    fingerprint += digits[digest[i] >> 4];
    fingerprint += digits[digest[i] & 0xF];
  }
  return true;
}

}  // namespace kelvane
