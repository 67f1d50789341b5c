/*
 * Builds the service's certificate files from a PEM chain and keeps the issuers file completed to
 * a root. SplitPemChain cuts PEM text into re-encoded certificates. IssuersWithRoot turns a chain
 * into issuer PEM by running an OpenSSL verification against a store that TrustFor fills from the
 * roots file and the system defaults. WriteCertificateFiles writes the key, certificate and
 * issuers of a freshly issued chain. CompleteIssuersFile later reruns the same completion on files
 * already written and rewrites the issuers only when the result differs.
 */
#include "KMX_uAcmeCertFiles.h"

#include <cstdlib>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "KMX_uAcmeKeys.h"
#include "ucFileContent.h"

namespace kelvane {

namespace {

// Size caps for the files read: the roots file may hold a whole bundle, while a certificate file
// holds only a few certificates.
constexpr std::size_t MaxRootsFileBytes = 4 * 1024 * 1024;
constexpr std::size_t MaxCertificateFileBytes = 64 * 1024;
constexpr std::string_view PemBegin = "-----BEGIN CERTIFICATE-----";

using TStore = TOpenSSLHandle<X509_STORE, ::X509_STORE_free>;
using TStoreContext = TOpenSSLHandle<X509_STORE_CTX, ::X509_STORE_CTX_free>;

struct TX509StackFree {
  // Frees the stack and drops one reference from each certificate in it, so every certificate
  // pushed onto it needs a reference of its own.
  void operator()(STACK_OF(X509) * stack) const noexcept { sk_X509_pop_free(stack, ::X509_free); }
};
using TX509Stack = std::unique_ptr<STACK_OF(X509), TX509StackFree>;

// True when the certificate's issuer matches itself as X509_check_issued judges it, which marks
// the end of a chain.
bool IsSelfSigned(X509* certificate) { return ::X509_check_issued(certificate, certificate) == X509_V_OK; }

// "CN=Example Root,O=Example", UTF-8 left as it is.
std::string NameText(const X509_NAME* name) {
  const TBio bio(::BIO_new(::BIO_s_mem()));
  // Without ASN1_STRFLGS_ESC_MSB, UTF-8 bytes are printed as they are rather than escaped. A
  // failure to print gives "?".
  if (!bio || ::X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) return "?";
  char* data = nullptr;
  // The memory BIO's data carries no terminating zero, so its length bounds the copy.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// The folder and the file of the system's trust store, as OpenSSL finds them
// in this process.
std::string TrustStoreDescription() {
  // The environment variables that OpenSSL itself consults override the compiled default folder
  // and file, so the message names the paths actually searched.
  const char* folder = std::getenv(::X509_get_default_cert_dir_env());
  const char* file = std::getenv(::X509_get_default_cert_file_env());
  return std::string(folder != nullptr ? folder : ::X509_get_default_cert_dir()) + " or " +
         (file != nullptr ? file : ::X509_get_default_cert_file());
}

// The trust the chain is completed from: the certificates of `rootsFile`,
// then the system's store.
TStore TrustFor(std::string_view rootsFile, std::string& error) {
  TStore store(::X509_STORE_new());
  if (!store) {
    error = "cannot set up the trust store: " + TakeOpenSSLError();
    return nullptr;
  }
  if (!rootsFile.empty()) {
    std::string roots;
    if (!ReadFileContent(rootsFile, MaxRootsFileBytes, roots, error)) {
      error = "cannot read the roots " + std::string(rootsFile) + ": " + error;
      return nullptr;
    }
    std::vector<std::string> candidates;
    std::string ignored;
    // A file without a certificate adds nothing; the system's store may still hold the root.
    if (SplitPemChain(roots, candidates, ignored)) {
      for (const std::string& candidate : candidates) {
        TX509 root = CertificateFromPem(candidate, ignored);
        if (root) ::X509_STORE_add_cert(store.get(), root.get());
      }
    }
  }
  // A default file or folder that is not there is no error: the store is
  // then what `rootsFile` holds.
  ::X509_STORE_set_default_paths(store.get());
  ::ERR_clear_error();
  return store;
}

}  // namespace

bool SplitPemChain(std::string_view pem, std::vector<std::string>& certificates, std::string& error) {
  certificates.clear();
  // Each search starts one byte past the previous marker, so every "BEGIN CERTIFICATE" line is
  // visited once. Text before, between and after the blocks is dropped.
  for (std::size_t at = pem.find(PemBegin); at != std::string_view::npos; at = pem.find(PemBegin, at + 1)) {
    TX509 certificate = CertificateFromPem(pem.substr(at), error);
    // One unreadable block fails the whole split, with CertificateFromPem's error; `certificates`
    // then holds only the blocks before it.
    if (!certificate) return false;
    certificates.push_back(CertificateToPem(certificate.get()));
  }
  if (certificates.empty()) error = "the chain holds no certificate";
  return !certificates.empty();
}

bool IssuersWithRoot(const std::vector<std::string>& chain, std::string_view rootsFile, std::string& issuers,
                     std::string& unrooted, std::string& error) {
  issuers.clear();
  unrooted.clear();
  // The issuers start as the chain's own certificates after the leaf. That is the result for a
  // self-signed end and for an unrooted chain.
  for (std::size_t i = 1; i < chain.size(); ++i) issuers += chain[i];
  std::vector<TX509> certificates;
  for (const std::string& pem : chain) {
    certificates.push_back(CertificateFromPem(pem, error));
    if (!certificates.back()) return false;
  }
  // A chain that already ends in a self-signed certificate needs no lookup. A lone self-signed
  // leaf thus yields empty issuers.
  if (IsSelfSigned(certificates.back().get())) return true;
  const TStore trust = TrustFor(rootsFile, error);
  if (!trust) return false;
  const TX509Stack untrusted(sk_X509_new_null());
  const TStoreContext context(::X509_STORE_CTX_new());
  bool ready = untrusted && context;
  for (std::size_t i = 1; ready && i < certificates.size(); ++i)
    ready = sk_X509_push(untrusted.get(), certificates[i].get()) > 0 && ::X509_up_ref(certificates[i].get()) == 1;
  if (!ready ||
      ::X509_STORE_CTX_init(context.get(), trust.get(), certificates.front().get(), untrusted.get()) != 1) {
    error = "cannot set up the chain's verification: " + TakeOpenSSLError();
    return false;
  }
  // The leaf is verified with the chain's other certificates offered as untrusted helpers, so
  // OpenSSL can build a path that differs from the one sent.
  if (::X509_verify_cert(context.get()) == 1) {
    const TX509Stack path(::X509_STORE_CTX_get1_chain(context.get()));
    issuers.clear();
    // The path runs from the leaf to the root; index 0 is the leaf and is skipped. A verified path
    // of three certificates gives two issuer PEMs.
    for (int i = 1; i < sk_X509_num(path.get()); ++i) issuers += CertificateToPem(sk_X509_value(path.get(), i));
    return true;
  }
  // A failed verification is not an error: it returns true with the sent issuers and an
  // explanation in `unrooted`.
  const int failure = ::X509_STORE_CTX_get_error(context.get());
  X509* at = ::X509_STORE_CTX_get_current_cert(context.get());
  // When OpenSSL names no certificate, the last certificate of the chain is reported instead.
  if (at == nullptr) at = certificates.back().get();
  const std::string subject = "\"" + NameText(::X509_get_subject_name(at)) + "\"";
  // Only a missing issuer can be cured by trusting a root, so only that case names the issuer to
  // trust.
  if (failure == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT || failure == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY) {
    unrooted = "the chain ends at " + subject + ", whose root is not trusted: trust the root \"" +
               NameText(::X509_get_issuer_name(at)) +
               "\" in the file [ACME] CAFile names or in the system's trust store (" + TrustStoreDescription() + ")";
  } else {
    unrooted = "the chain does not verify up to a trusted root: " +
               std::string(::X509_verify_cert_error_string(failure)) + " at " + subject;
  }
  ::ERR_clear_error();
  return true;
}

bool CompleteIssuersFile(const std::string& certificateFile, const std::string& issuersFile,
                         std::string_view rootsFile, bool& completed, std::string& unrooted, std::string& error) {
  completed = false;
  unrooted.clear();
  std::string certificate, issuersPem;
  std::vector<std::string> chain, issuers;
  // Any read or split failure returns false and keeps the error from that step.
  if (!ReadFileContent(certificateFile, MaxCertificateFileBytes, certificate, error) ||
      !ReadFileContent(issuersFile, MaxRootsFileBytes, issuersPem, error) ||
      !SplitPemChain(certificate, chain, error) || !SplitPemChain(issuersPem, issuers, error))
    return false;
  // Only the certificate file's first certificate is kept; the issuers file supplies the rest of
  // the chain, as the file written earlier would.
  chain.resize(1);
  chain.insert(chain.end(), issuers.begin(), issuers.end());
  std::string completedPem;
  if (!IssuersWithRoot(chain, rootsFile, completedPem, unrooted, error)) return false;
  // A chain that is still unrooted leaves the file untouched and reports the reason through
  // `unrooted`.
  if (!unrooted.empty()) return false;
  std::string current;
  for (const std::string& issuer : issuers) current += issuer;
  // Identical PEM text means nothing has changed, so the file is not rewritten and `completed`
  // stays false.
  if (completedPem == current) return true;
  if (!WritePrivateFile(issuersFile, completedPem, error)) {
    error = "cannot write " + issuersFile + ": " + error;
    return false;
  }
  completed = true;
  return true;
}

bool WriteCertificateFiles(std::string_view folder, EVP_PKEY* key, std::string_view passphrase,
                           std::string_view pemChain, std::string_view rootsFile, std::string& error) {
  std::vector<std::string> chain;
  std::string issuers, unrooted;
  if (!SplitPemChain(pemChain, chain, error) || !IssuersWithRoot(chain, rootsFile, issuers, unrooted, error))
    return false;
  // The issuers are empty when the chain is a lone self-signed certificate, or a lone certificate
  // whose verification failed.
  if (issuers.empty()) {
    error = "the certificate came without its issuer";
    return false;
  }
  // An empty PEM is how PrivateKeyToPem reports failure.
  const std::string keyPem = PrivateKeyToPem(key, passphrase);
  if (keyPem.empty()) {
    error = "cannot encode the private key: " + TakeOpenSSLError();
    return false;
  }
  const std::string base(folder);
  // The files are written in this order: key, certificate, issuers. A failed write stops the loop,
  // and the files written before it stay replaced.
  for (const auto& [name, content] : {std::pair{AcmeKeyFileName, std::string_view(keyPem)},
                                      std::pair{AcmeCertificateFileName, std::string_view(chain.front())},
                                      std::pair{AcmeIssuersFileName, std::string_view(issuers)}}) {
    if (!WritePrivateFile(base + name, content, error)) {
      error = "cannot write " + base + name + ": " + error;
      return false;
    }
  }
  return true;
}

}  // namespace kelvane
