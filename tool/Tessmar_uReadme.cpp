/*
 * Builds the readme text: a header, a sentence about the certificate's start time, the login
 * address, firewall advice for that address's port and an optional note, each line ended by CRLF.
 * ReadmeStartTime formats the start time that goes into it.
 */
#include "Tessmar_uReadme.h"

#include "Tessmar_uDateTime.h"
#include "ucPlatformConventions.h"

namespace kelvane {
namespace {

// The port of " https://host:port/path ", the login address as the window
// shows it.
std::string PortOf(const std::string& loginURL) {
  const size_t host = loginURL.find("://");
  const size_t path = loginURL.find('/', host == std::string::npos ? 0 : host + 3);
  const size_t colon = loginURL.rfind(':', path);
  if (host == std::string::npos || colon == std::string::npos || colon <= host) return "443";
  return loginURL.substr(colon + 1, path == std::string::npos ? std::string::npos : path - colon - 1);
}

}  // namespace

std::string BuildReadme(const std::string& startTime, const std::string& loginURL, const std::string& note) {
  const std::string hyphens(21, '-');
  const std::string lines[] = {
      hyphens,
      "Kelvane",
      hyphens,
      "",
      startTime.empty() ? "Your Vardex certificate is obtained by the service." :
                          "Your Vardex certificate was requested with a start time ",
      startTime.empty() ? "" : "of " + startTime + ".",
      "",
      "Use this address to control Vardex from your web browser:",
      "",
      loginURL,
      "",
      "",
  };
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  text += FirewallAdvice(PortOf(loginURL)) + "\r\n";
  if (!note.empty()) text += note + "\r\n";
  return text;
}

std::string ReadmeStartTime(const std::string& localNow, char decimalSeparator, const LocalTime& now) {
  double value = 0;
  // An empty localNow, or one that does not parse as a date-time number, falls back to `now`.
  if (!localNow.empty() && ParseDateTimeNumber(localNow, decimalSeparator, value)) {
    return FormatShortDateLongTime(LocalTimeFromDateTime(value));
  }
  return FormatShortDateLongTime(now);
}

}  // namespace kelvane
