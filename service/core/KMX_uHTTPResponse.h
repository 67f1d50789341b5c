#pragma once

// The text of the listener's answers: the status line and header fields of a
// THTTPResponse, and the short plain-text answers the listener gives itself
// (refused requests, a handler's failure). Every answer closes its
// connection.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvane {

// Every HTML answer carries a Content-Security-Policy and these header fields:
// no part of a page may come from elsewhere, be framed or be cached, and the
// browser keeps to HTTPS. Inline styles stay allowed, since the page
// templates use them; scripts are not, but on the page that follows the
// server (TPageScripts::Own), which may run the service's own script files
// and let them fetch from the service: still no inline script.
inline constexpr std::string_view HTMLContentSecurityPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; img-src 'self' data:; form-action 'self'; "
    "frame-ancestors 'none'; base-uri 'none'";
inline constexpr std::string_view OwnScriptSecurityPolicy = "script-src 'self'; connect-src 'self'";
inline constexpr std::string_view HTMLSecurityHeaders =
    "X-Frame-Options: DENY\r\n"
    "Strict-Transport-Security: max-age=31536000\r\n"
    "Cache-Control: no-store\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "X-Content-Type-Options: nosniff\r\n";

// Whether an HTML answer may run the service's own script files.
enum class TPageScripts { None, Own };

// What a handler's exception shows the client; the detail goes to the error
// sink, since it may name files and folders of the installation.
inline constexpr char InternalErrorText[] = "Internal server error.";

// The go-ahead for a client that asked before sending its body.
inline constexpr char ContinueResponse[] = "HTTP/1.1 100 Continue\r\n\r\n";

// The status's reason phrase; "Unknown" for a code HTTP does not name.
std::string ReasonPhrase(int statusCode);

// The whole response in one buffer, so it leaves in as few TLS records as
// possible. `extraHeaders` are whole header lines, each ending in CRLF; a
// HEAD answer (`headOnly`) gives the body's length but not the body. An HTML
// answer gets the security headers for `scripts`.
std::string FormatResponse(int statusCode, std::string_view contentType, std::string_view body, bool headOnly,
                           std::string_view extraHeaders = {}, TPageScripts scripts = TPageScripts::None);

// A short plain-text answer the listener gives itself.
std::string PlainTextResponse(int statusCode, std::string_view message, std::string_view extraHeaders = {});

// Header lines for FormatResponse's `extraHeaders`; line breaks in names or
// values are sent as blanks.
std::string HeaderLines(const std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace kelvane
