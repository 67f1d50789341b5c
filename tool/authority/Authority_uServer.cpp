#include "Authority_uServer.h"

#include <algorithm>
#include <chrono>

#include "ucAsciiText.h"
#include "ucFileContent.h"
#include "ucPemCertificate.h"
#include "ucPlainHttpServer.h"
#include "ucSubmissionText.h"
#include "ucURLEncoding.h"

namespace kelvane {
namespace {

// A root certificate (or a root and its intermediates) is a few kilobytes.
constexpr std::size_t MaxRootFileSize = 1024 * 1024;

// What one connection may send and take: the head of a tool's or a browser's
// request is well under 16 KiB, and 20 seconds to send a request of a few
// kilobytes, or to take the answer, leave room for a slow line.
TPlainHttpLimits AuthorityLimits() {
  TPlainHttpLimits limits;
  limits.MaxHeaderSize = 16 * 1024;
  limits.MaxBodySize = AuthorityMaxBodySize;
  limits.TimeOut = std::chrono::seconds(20);
  return limits;
}

TAuthorityAnswer Refusal(int status, const std::string& reason) { return {status, "error: " + reason + "\r\n"}; }

// A refusal on one line, without its "error: " start.
std::string RefusalReason(const std::string& error) {
  std::string line = error.starts_with("error: ") ? error.substr(7) : error;
  std::replace(line.begin(), line.end(), '\n', ' ');
  return std::string(TrimBlanks(line));
}

// The answer's line breaks are line feeds alone ("{*}" on the wire) whatever
// the openssl program wrote: openssl.exe writes its files with CRLF.
std::string WithLineFeeds(const std::string& pem) { return ReplaceAll(pem, "\r\n", "\n"); }

}  // namespace

TAuthority::TAuthority(TCertificateSigner signer, std::string path) : FSigner(std::move(signer)), FPath(std::move(path)) {}

TAuthorityAnswer TAuthority::Answer(const std::string& method, const std::string& target, const std::string& body,
                                    const std::string& requester) const {
  const std::string path = target.substr(0, target.find('?'));
  if (path != FPath) return Refusal(404, "there is no certificate authority at " + path);
  if (method != "POST") return Refusal(405, "certificate requests are posted");
  TFormFields fields;
  ParseURLEncodedFields(body, fields);
  const std::string request = FirstFieldValue(fields, "CertReq");
  if (request.empty()) return Refusal(400, "the field CertReq is missing");

  std::string certificate;
  std::string error;
  const std::string from = requester.empty() ? std::string() : " for " + requester;
  if (!FSigner.Sign(DecodeCertificateText(request), certificate, error)) {
    if (OnLog) OnLog("refused" + from + ": " + RefusalReason(error));
    return {422, error + "\r\n"};
  }
  std::string subject;
  std::string serial;
  CertificateSubjectAndSerial(certificate, subject, serial);
  if (OnLog) OnLog("signed" + from + ": subject " + subject + ", serial " + serial);
  // The root follows the certificate, so the tool can save what the service
  // checks the certificate against; a tool that reads only the first
  // certificate is not disturbed by it.
  if (HandsOutRoot) {
    std::string root;
    if (ReadFileContent(FSigner.Options().RootCertificate, MaxRootFileSize, root, error)) {
      for (const std::string& pem : PemCertificates(root)) certificate += pem;
    }
  }
  return {200, EncodeRequestText(WithLineFeeds(certificate))};
}

std::unique_ptr<TPlainHttpServer> MakeAuthorityServer(const TAuthority& authority) {
  return std::make_unique<TPlainHttpServer>(
      [&authority](const TPlainHttpRequest& request) {
        const TAuthorityAnswer answer = authority.Answer(request.Method, request.Target, request.Body, request.Peer);
        return TPlainHttpResponse{answer.Status, "text/plain; charset=us-ascii", answer.Body};
      },
      AuthorityLimits(), "Kelvane reference authority");
}

}  // namespace kelvane
