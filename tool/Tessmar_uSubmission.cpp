/*
 * Handles the parts of the certificate authority exchange that need no connection. These are the
 * posted form fields, applying the proxy fields to the previous proxy setting, and the POST
 * request line taken from the authority address. They also cover reading the certificate or the
 * error text out of the answer, and decoding file bytes by their byte-order mark.
 */
#include "Tessmar_uSubmission.h"

#include "ucAsciiText.h"
#include "ucPemCertificate.h"
#include "ucSubmissionText.h"
#include "ucText.h"

namespace kelvane {
namespace {

// A port number as the proxy port field gives it: decimal digits with an
// optional plus sign, 0 to 65535.
bool ParsePort(const std::string& text, std::uint16_t& port) {
  std::string digits = text;
  if (!digits.empty() && digits.front() == '+') digits.erase(0, 1);
  // Allowing at most five digits keeps stoul from throwing on long input; "99999" still passes
  // here and is rejected by the range check below.
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long value = std::stoul(digits);
  if (value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

std::vector<std::string> CertificateFormFields(const std::string& encodedRequest, const std::string& localNow,
                                               const std::string& timeZoneBias, const std::string& eMail) {
  return {"CertReq=" + encodedRequest, "LocalNow=" + localNow, "LocalTimeZoneBias=" + timeZoneBias,
          "UserEMail=" + eMail};
}

TProxySetting ApplyProxyFields(TProxySetting previous, const std::string& proxy, const std::string& proxyPort) {
  TProxySetting setting = previous;
  if (proxy.empty()) {
    setting.UseProxy = false;
    return setting;
  }
  setting.HostName = proxy;
  if (!proxyPort.empty()) {
    std::uint16_t port = 0;
    // Port text "8080" gives 8080, "+81" gives 81, and "http" or "70000" gives 80.
    setting.Port = ParsePort(proxyPort, port) ? port : 80;
  }
  setting.UseProxy = true;
  return setting;
}

std::string PostRequestLine(const std::string& url) {
  std::string rest = url;
  const size_t scheme = rest.find("://");
  if (scheme != std::string::npos) rest.erase(0, scheme + 3);
  const size_t slash = rest.find('/');
  return "POST " + (slash == std::string::npos ? std::string("/") : rest.substr(slash));
}

bool ExtractCertificate(const std::string& response, std::string& certificate, std::string& quoted) {
  const size_t begin = response.find(CertificateBeginLine);
  if (begin != std::string::npos) {
    certificate = DecodeCertificateText(response.substr(begin));
    return true;
  }
  const size_t error = FindIgnoringAsciiCase(response, "error");
  // Without a begin line, `certificate` is left untouched and the quote starts at the first
  // "error" in any letter case, or is the whole answer.
  quoted = error == std::string::npos ? response : response.substr(error);
  return false;
}

std::string TextFromFileBytes(const std::string& bytes) {
  if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) return bytes.substr(3);
  // The UTF-8 mark is tested first; a UTF-16 little-endian mark loses its two bytes before the
  // conversion.
  if (bytes.starts_with(Utf16LEByteOrderMark)) return Utf16LEToUtf8(std::string_view(bytes).substr(2));
  return bytes;
}

}  // namespace kelvane
