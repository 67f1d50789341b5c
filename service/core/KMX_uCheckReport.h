#pragma once

// What the start-up check tells the person who ran it: where to log in, which
// names the certificate holds and until when, how many users there are,
// where the logs go and what Reboot and Shutdown do.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ucTime.h"

namespace kelvane {

// The address a browser opens: "https://<common name>:<port>/<login path>"
// (an IPv6 address in brackets).
std::string LoginAddress(std::string_view commonName, std::uint16_t port, std::string_view loginPath);

// The names a PEM certificate file is valid for: the subject's common name,
// then the subjectAltName DNS names and IP addresses ("IP 127.0.0.1"), each
// once. False, with the reason in Error, when the file cannot be read.
bool ReadCertificateNames(const std::string& certificateFile, std::vector<std::string>& Names, std::string& Error);

struct TCheckFindings {
  std::string LoginAddress;
  std::string ListeningAddress;  // "127.0.0.1:8443"
  std::vector<std::string> CertificateNames;
  TimePoint CertificateNotAfter{};
  std::size_t Users = 0;
  std::size_t UsersWithSecondFactor = 0;
  std::string HistoryFolder;
  std::string ErrorsFolder;
  std::string Power;  // what Reboot and Shutdown do
};

// One line per finding, each indented by two blanks, with a line end.
std::string FormatCheckReport(const TCheckFindings& Findings);

}  // namespace kelvane
