#pragma once

// A reference certificate authority on plain HTTP: it takes the request the
// configuration tool posts (fields "CertReq", "LocalNow", "LocalTimeZoneBias",
// "UserEMail"; line feeds in the request written as "{*}" and "+" as "{P}"),
// signs it and answers the PEM certificate followed by the root certificate,
// written the same way, or a text that begins with "error".

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ucCertificateSigner.h"
#include "ucPlainHttpServer.h"

namespace kelvane {

struct TAuthorityAnswer {
  int Status = 200;
  std::string Body;
};

// Answers one HTTP request; no connection involved.
class TAuthority {
 public:
  // `path` is the address of the endpoint ("/certreq"); a query is ignored.
  TAuthority(TCertificateSigner signer, std::string path);

  // `requester` is the address the request came from, for the log.
  TAuthorityAnswer Answer(const std::string& method, const std::string& target, const std::string& body,
                          const std::string& requester = "") const;

  // False stands in for an authority that answers the certificate alone.
  bool HandsOutRoot = true;

  // One line about every answered submission, for the program's output:
  // the outcome, the requester's address, and the certificate's subject and
  // serial number or the reason for the refusal.
  std::function<void(const std::string& line)> OnLog;

 private:
  TCertificateSigner FSigner;
  std::string FPath;
};

// A certificate request is one or two kilobytes, written out a little longer
// by the substitutions and the url-encoding.
inline constexpr std::size_t AuthorityMaxBodySize = 64 * 1024;

// A plain-HTTP server that serves `authority` (which must outlive it): one
// request per connection, answered and closed. Listen, then Start or Run.
std::unique_ptr<TPlainHttpServer> MakeAuthorityServer(const TAuthority& authority);

}  // namespace kelvane
