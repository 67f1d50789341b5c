#pragma once

// What the service knows of the certificate its listener serves, as it last
// read the certificate file: at start, and again after a renewal. The pages
// show both values, the expiry warning and the start-up check's report read
// the end of validity.

#include <string>

#include "ucTime.h"

namespace kelvane {

struct TServerCertificate {
  // The subject's common name, or the configured name when the certificate
  // carries it only in its alternative names.
  std::string CommonName;
  TimePoint NotAfter{};
};

}  // namespace kelvane
