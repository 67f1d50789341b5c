#pragma once

// Certificates as PEM text (RFC 7468): picking them out of a longer text,
// and the subject and serial number a log names one by. The configuration
// tool reads them out of an authority's answer; the reference authority
// hands its root on after the certificate and logs what it signed.

#include <string>
#include <vector>

namespace kelvane {

// The PEM begin line of a certificate.
inline constexpr const char* CertificateBeginLine = "-----BEGIN CERTIFICATE-----";

// The PEM certificates in a text, in order, each from its begin line to its
// end line and a line feed.
std::vector<std::string> PemCertificates(const std::string& text);

// The subject (RFC 2253, "CN=reboot.example.org,O=Example Ltd,C=NZ") and the
// serial number (upper-case hexadecimal) of the first certificate of a PEM
// text. False when it holds none.
bool CertificateSubjectAndSerial(const std::string& pem, std::string& subject, std::string& serial);

}  // namespace kelvane
