#pragma once

// What the service knows of the certificate its listener serves, as it last
// read the certificate file (at start, and again after a renewal), and what
// follows from it over time: the pages show it, and a certificate that
// nothing renews is announced before it ends.
//
// Threading: the start writes it, a renewal on its own thread changes its
// end, pages and reports read it; every member may be called from any thread.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "ucTime.h"

namespace kelvane {

struct TServerCertificate {
  // The subject's common name, or the configured name when the certificate
  // carries it only in its alternative names.
  std::string CommonName;
  TimePoint NotAfter{};
};

class TServerCertificateWatch {
 public:
  // `show` gets the certificate each time it changes (the pages); `log`
  // gets the expiry warnings.
  TServerCertificateWatch(std::function<void(const TServerCertificate&)> show,
                          std::function<void(std::string_view line)> log);

  TServerCertificate Current() const;
  void Change(const std::function<void(TServerCertificate&)>& change);

  // Reports the end of the certificate `fileName` names 30, 7 and 1 days
  // before it comes, each once.
  void WarnBeforeExpiry(const std::string& fileName, TimePoint now);

 private:
  std::function<void(const TServerCertificate&)> FShow;
  std::function<void(std::string_view)> FLog;
  mutable std::mutex FLock;
  TServerCertificate FCertificate;
  int FExpiryWarned = 0;  // the last of the warning days reported
};

}  // namespace kelvane
