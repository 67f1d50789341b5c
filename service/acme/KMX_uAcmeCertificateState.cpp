/*
 * Reads a certificate file and judges it for one host. It checks whether the common name or a DNS
 * alternative name equals the host without regard to case, and reads when the certificate starts
 * and stops being valid. It also finds when RenewalTime says to renew and the ACME renewal
 * identifier. AssessCertificate gathers all of this into a TCertificateState whose Need is
 * OtherHost, Due or Current. A Reason is given for an unreadable file and for the first two cases.
 */
#include "KMX_uAcmeCertificateState.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include <openssl/asn1.h>
#include <openssl/x509v3.h>

#include "KMX_uAcmeKeys.h"
#include "KMX_uAcmeRenewalInfo.h"
#include "KMX_uRenewal.h"
#include "ucFileContent.h"
#include "ucText.h"
#include "ucTime.h"

namespace kelvane {

namespace {

constexpr std::size_t MaxCertificateFileBytes = 1024 * 1024;

bool SameHost(std::string_view a, std::string_view b) { return FoldCase(a) == FoldCase(b); }

// A time that ASN1_TIME_to_tm cannot read, or that TryEncodeUtc rejects, leaves the zero
// TimePoint, that is the clock's epoch. Years outside TimePoint's range are pinned to its ends.
TimePoint Moment(const ASN1_TIME* time) {
  std::tm fields{};
  TimePoint moment{};
  // A leap second counts as the last second of its minute.
  if (::ASN1_TIME_to_tm(time, &fields) == 1) {
    TryEncodeUtc(fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min,
                 std::min(fields.tm_sec, 59), moment);
  }
  return moment;
}

// The string's raw bytes, bounded by its stored length rather than by a terminating zero, and not
// converted between encodings.
std::string AsText(const ASN1_STRING* text) {
  return std::string(reinterpret_cast<const char*>(::ASN1_STRING_get0_data(text)),
                     static_cast<std::size_t>(::ASN1_STRING_length(text)));
}

}  // namespace

// Collects the first common name and then every DNS alternative name; IP and e-mail names are
// ignored and duplicates are kept. X509_get_ext_d2i yields null when the extension is absent, and
// the loop then adds nothing.
std::vector<std::string> CertificateHostNames(X509* certificate) {
  std::vector<std::string> names;
  X509_NAME* subject = ::X509_get_subject_name(certificate);
  const int at = ::X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (at >= 0) names.push_back(AsText(::X509_NAME_ENTRY_get_data(::X509_NAME_get_entry(subject, at))));
  auto* altNames =
      static_cast<GENERAL_NAMES*>(::X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; altNames != nullptr && i < sk_GENERAL_NAME_num(altNames); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(altNames, i);
    if (name->type == GEN_DNS) names.push_back(AsText(name->d.dNSName));
  }
  ::GENERAL_NAMES_free(altNames);
  return names;
}

// The comparison is whole-name equality after case folding, so a wildcard name such as "*.example"
// matches no host.
bool CertificateNamesHost(X509* certificate, std::string_view host) {
  const auto names = CertificateHostNames(certificate);
  return std::any_of(names.begin(), names.end(), [host](const std::string& name) { return SameHost(name, host); });
}

// An unreadable or unparsable file counts as not naming the host; its error is dropped.
bool CertificateFileNamesHost(std::string_view certificateFile, std::string_view host) {
  std::string pem, error;
  if (!ReadFileContent(certificateFile, MaxCertificateFileBytes, pem, error)) return false;
  TX509 certificate = CertificateFromPem(pem, error);
  return certificate && CertificateNamesHost(certificate.get(), host);
}

TCertificateState AssessCertificate(std::string_view certificateFile, std::string_view host,
                                    std::optional<int> renewDaysBefore, TimePoint now) {
  TCertificateState state;
  std::string pem, error;
  TX509 certificate;
  if (!ReadFileContent(certificateFile, MaxCertificateFileBytes, pem, error) ||
      !(certificate = CertificateFromPem(pem, error))) {
    state.Reason = std::string(certificateFile) + " is missing or unreadable: " + error;
    return state;
  }
  state.NotBefore = Moment(::X509_get0_notBefore(certificate.get()));
  state.NotAfter = Moment(::X509_get0_notAfter(certificate.get()));
  // The renewal moment is derived from the validity span and the optional days before, in
  // RenewalTime.
  state.RenewAt = RenewalTime(state.NotBefore, state.NotAfter, renewDaysBefore);
  // An identifier that cannot be derived is left empty rather than failing the assessment.
  if (!AcmeCertificateId(certificate.get(), state.CertificateId, error)) state.CertificateId.clear();
  // The host is checked before the due time, so a certificate for another host is reported as
  // OtherHost even when it has expired.
  if (!CertificateNamesHost(certificate.get(), host)) {
    state.Need = TCertificateNeed::OtherHost;
    state.Reason = std::string(certificateFile) + " is not for " + std::string(host);
  } else if (now >= state.RenewAt) {
    state.Need = TCertificateNeed::Due;
    state.Reason = std::string(certificateFile) + " is due for renewal";
  } else {
    state.Need = TCertificateNeed::Current;
  }
  return state;
}

}  // namespace kelvane
