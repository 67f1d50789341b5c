/*
 * Finds PEM certificate blocks in a text by plain string search, and reads the subject and serial
 * of one block through OpenSSL. PemCertificates only cuts text and parses nothing.
 * CertificateSubjectAndSerial parses just the first certificate of its input, so each block
 * PemCertificates returns can be passed to it on its own.
 */
#include "ucPemCertificate.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "ucOpenSSLHandles.h"

namespace kelvane {
namespace {

constexpr const char* EndLine = "-----END CERTIFICATE-----";

}  // namespace

std::vector<std::string> PemCertificates(const std::string& text) {
  std::vector<std::string> certificates;
  // The next search starts one past the current begin line, so each begin line is visited once and
  // in order.
  for (size_t begin = text.find(CertificateBeginLine); begin != std::string::npos;
       begin = text.find(CertificateBeginLine, begin + 1)) {
    const size_t end = text.find(EndLine, begin);
    // A begin line with no end line after it ends the search: that block and any later ones are
    // left out.
    if (end == std::string::npos) break;
    // The length runs through the end line itself; the added line feed replaces whatever line
    // ending followed it in the text.
    certificates.push_back(text.substr(begin, end + std::char_traits<char>::length(EndLine) - begin) + "\n");
  }
  return certificates;
}

bool CertificateSubjectAndSerial(const std::string& pem, std::string& subject, std::string& serial) {
  const TBio in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  const TX509 certificate(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
  // A failed read leaves errors on OpenSSL's per-thread error queue; clearing them keeps them from
  // showing up in a later OpenSSL call on this thread.
  ERR_clear_error();
  if (!certificate) return false;
  const TBio out(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(out.get(), X509_get_subject_name(certificate.get()), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  const long length = BIO_get_mem_data(out.get(), &data);
  // A zero or negative length gives an empty subject instead of reading from a null pointer.
  subject.assign(data, length > 0 ? static_cast<size_t>(length) : 0);
  const std::unique_ptr<BIGNUM, decltype(&BN_free)> number(
      ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate.get()), nullptr), &BN_free);
  const std::unique_ptr<char, void (*)(char*)> hex(number ? BN_bn2hex(number.get()) : nullptr,
                                                   [](char* text) { OPENSSL_free(text); });
  // The serial is empty when the conversion fails, yet the call still answers true.
  serial = hex ? hex.get() : "";
  return true;
}

}  // namespace kelvane
