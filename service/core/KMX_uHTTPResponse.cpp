/*
 * Builds each response as one string: status line, Content-Type, Content-Length, "Connection:
 * close", the caller's header lines, the security headers for HTML, a blank line, then the body
 * unless HEAD. Names, values and the content type pass through WithoutLineBreaks, so none can end
 * the header early.
 */
#include "KMX_uHTTPResponse.h"

#include <algorithm>
// Beast's string view prints to streams and uses std::ostream without
// including it.
#include <ostream>

#include <boost/beast/http/status.hpp>

namespace kelvane {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;

// A header value must not end the header early.
std::string WithoutLineBreaks(std::string_view text) {
  std::string clean(text);
  std::replace_if(clean.begin(), clean.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return clean;
}

}  // namespace

std::string ReasonPhrase(int statusCode) {
  const beast::string_view reason = http::obsolete_reason(static_cast<http::status>(statusCode));
  // Beast gives a bracketed placeholder for a code it does not know, so a leading '<' marks an
  // unnamed code.
  if (reason.empty() || reason.front() == '<') return "Unknown";
  return std::string(reason);
}

std::string FormatResponse(int statusCode, std::string_view contentType, std::string_view body, bool headOnly,
                           std::string_view extraHeaders, TPageScripts scripts) {
  // Only a type starting with "text/html" gets the policy and security headers;
  // PlainTextResponse's answers get none.
  const bool html = contentType.starts_with("text/html");
  std::string text;
  text.reserve(512 + contentType.size() + extraHeaders.size() + (headOnly ? 0 : body.size()));
  text += "HTTP/1.1 ";
  text += std::to_string(statusCode);
  text += ' ';
  text += ReasonPhrase(statusCode);
  text += "\r\nContent-Type: ";
  text += WithoutLineBreaks(contentType);
  text += "\r\nContent-Length: ";
  // Counts the body even when headOnly leaves it out, so a HEAD answer reports the length a GET
  // would send.
  text += std::to_string(body.size());
  text += "\r\nConnection: close\r\n";
  text += extraHeaders;
  if (html) {
    text += "Content-Security-Policy: ";
    text += HTMLContentSecurityPolicy;
    if (scripts == TPageScripts::Own) {
      text += "; ";
      text += OwnScriptSecurityPolicy;
    }
    text += "\r\n";
    text += HTMLSecurityHeaders;
  }
  text += "\r\n";
  if (!headOnly) text += body;
  return text;
}

std::string PlainTextResponse(int statusCode, std::string_view message, std::string_view extraHeaders) {
  return FormatResponse(statusCode, "text/plain; charset=ISO-8859-1", message, false, extraHeaders);
}

std::string HeaderLines(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string text;
  for (const auto& [name, value] : headers) {
    text += WithoutLineBreaks(name);
    text += ": ";
    text += WithoutLineBreaks(value);
    text += "\r\n";
  }
  return text;
}

}  // namespace kelvane
