/*
 * Gathers what the start-up check prints. The certificate names are read from a PEM file with
 * OpenSSL, the login URL is built from the common name, port and path, and the collected findings
 * become aligned report lines.
 */
#include "KMX_uCheckReport.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace kelvane {
namespace {

std::string AsText(const ASN1_STRING* text) {
  return std::string(reinterpret_cast<const char*>(::ASN1_STRING_get0_data(text)),
                     static_cast<std::size_t>(::ASN1_STRING_length(text)));
}

// An iPAddress entry holds 4 or 16 bytes.
std::string IPAddressText(const ASN1_OCTET_STRING* address) {
  const unsigned char* bytes = ::ASN1_STRING_get0_data(address);
  const int length = ::ASN1_STRING_length(address);
  std::string text;
  char part[8];
  if (length == 4) {
    for (int i = 0; i < 4; ++i) text += (i ? "." : "") + std::to_string(bytes[i]);
  } else if (length == 16) {
    // Sixteen bytes become eight hexadecimal groups with no zero compression, so ::1 is written
    // "0:0:0:0:0:0:0:1". Any other length yields empty text.
    for (int i = 0; i < 16; i += 2) {
      std::snprintf(part, sizeof part, "%s%x", i ? ":" : "", (bytes[i] << 8) | bytes[i + 1]);
      text += part;
    }
  }
  return text;
}

void AddOnce(std::vector<std::string>& names, std::string name) {
  // The first occurrence keeps its place in the list; empty names and repeats are dropped.
  if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
}

}  // namespace

std::string LoginAddress(std::string_view commonName, std::uint16_t port, std::string_view loginPath) {
  const std::string host = commonName.find(':') != std::string_view::npos ? "[" + std::string(commonName) + "]"
                                                                          : std::string(commonName);
  return "https://" + host + ":" + std::to_string(port) + "/" + std::string(loginPath);
}

bool ReadCertificateNames(const std::string& certificateFile, std::vector<std::string>& Names, std::string& Error) {
  Names.clear();
  std::unique_ptr<BIO, decltype(&::BIO_free)> file(::BIO_new_file(certificateFile.c_str(), "r"), &::BIO_free);
  std::unique_ptr<X509, decltype(&::X509_free)> certificate(
      file ? ::PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr) : nullptr, &::X509_free);
  // A file that cannot be opened and one that holds no PEM certificate end here with the same
  // message. ERR_clear_error empties OpenSSL's error queue so that later calls do not meet the
  // stale entries.
  if (!certificate) {
    Error = "cannot read " + certificateFile;
    ::ERR_clear_error();
    return false;
  }
  X509_NAME* subject = ::X509_get_subject_name(certificate.get());
  // Only the first common name entry is taken; the lookup starts after index -1.
  const int at = ::X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (at >= 0) AddOnce(Names, AsText(::X509_NAME_ENTRY_get_data(::X509_NAME_get_entry(subject, at))));
  // This is null when the certificate has no subjectAltName extension, and then the loop does not
  // run.
  auto* altNames =
      static_cast<GENERAL_NAMES*>(::X509_get_ext_d2i(certificate.get(), NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; altNames != nullptr && i < sk_GENERAL_NAME_num(altNames); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(altNames, i);
    if (name->type == GEN_DNS) AddOnce(Names, AsText(name->d.dNSName));
    if (name->type == GEN_IPADD) AddOnce(Names, "IP " + IPAddressText(name->d.iPAddress));
  }
  ::GENERAL_NAMES_free(altNames);
  return true;
}

std::string FormatCheckReport(const TCheckFindings& Findings) {
  std::string names;
  for (const std::string& name : Findings.CertificateNames) names += (names.empty() ? "" : ", ") + name;
  const auto line = [](std::string_view label, const std::string& value) {
    // Each label is padded with blanks to 16 columns, so "users:" gets 10 blanks. A label must
    // stay shorter than 16 characters.
    return "  " + std::string(label) + std::string(16 - label.size(), ' ') + value + "\n";
  };
  // The certificate names are joined with ", ", or shown as "no names" when there are none, and
  // the expiry is given in local time.
  return line("login address:", Findings.LoginAddress) + line("listening on:", Findings.ListeningAddress) +
         line("certificate:", (names.empty() ? "no names" : names) + "; valid until " +
                                  FormatTimeStamp(ToLocalTime(Findings.CertificateNotAfter))) +
         line("users:", std::to_string(Findings.Users) + " (" + std::to_string(Findings.UsersWithSecondFactor) +
                            " with a second factor)") +
         line("history log:", Findings.HistoryFolder) + line("error log:", Findings.ErrorsFolder) +
         line("power:", Findings.Power);
}

}  // namespace kelvane
