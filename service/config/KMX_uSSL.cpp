/*
 * Runs the openssl program as a child process to check certificate files, and parses its text
 * output. CheckOpenSSLFolder must come first, because every later path, including the program
 * itself, is resolved against the folder it stores. Each check goes through RunOpenSSL, which
 * shares the FTimedOut flag, so one hang turns every later run into an immediate time-out.
 * ExtractCommonName and ReadCertDate read the output of `x509 -text`, and GetCertValues chains
 * them.
 */
#include "KMX_uSSL.h"

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "ucAsciiText.h"
#include "ucPaths.h"
#include "ucPlatformConventions.h"
#include "ucSharedLibrary.h"

namespace kelvane {
namespace {

// Keeps a path that holds spaces as one argument on the command line.
std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

// Removes spaces only; the day field is space-padded, so " 9 " reads as "9" and " 19 " as "19".
std::string WithoutBlanks(std::string_view text) {
  std::string result;
  for (char c : text) {
    if (c != ' ') result += c;
  }
  return result;
}

// Takes only text that is wholly a number: "12" gives 12, while "12x", " 12" and "" fail.
bool ParseNumber(std::string_view text, int& value) {
  if (text.empty()) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// Whether `text` begins with an attribute of a distinguished name, such as
// "emailAddress = " or "OU=".
bool StartsWithAttribute(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '.')) ++i;
  // "emailAddress = x" passes: the name ends at index 12, the blanks are skipped and '=' follows.
  // "Smith" fails because no '=' comes after the name.
  if (i == 0) return false;
  while (i < text.size() && text[i] == ' ') ++i;
  return i < text.size() && text[i] == '=';
}

}  // namespace

TCertificateChecks::TCertificateChecks(TErrorWriter writeError, std::chrono::milliseconds timeOut)
    : FWriteError(std::move(writeError)), FTimeOut(timeOut) {}

bool TCertificateChecks::CheckOpenSSLFolder(std::string_view folder) {
  FOpenSSLFolder = IncludeTrailingPathDelimiter(folder);
  // The openssl program in the folder, and the libraries it needs as the
  // dynamic loader finds them.
  if (!FileExists(FOpenSSLFolder + OpensslProgramName)) return false;
  return !FindSharedLibrary(OpensslCryptoLibraryName).empty() && !FindSharedLibrary(OpensslSslLibraryName).empty();
}

std::string TCertificateChecks::FullPath(std::string_view relativeName) const {
  return ResolvePath(FOpenSSLFolder + std::string(relativeName));
}

TProcessStatus TCertificateChecks::RunOpenSSL(const char* check, const std::string& arguments, std::string& output,
                                              bool logErrorCode) {
  // Starts as a time-out, so a call skipped after an earlier hang reports ETIMEDOUT, and logs it
  // when asked, without running anything.
  std::int32_t errorCode = ETIMEDOUT;
  TProcessStatus status;
  status.End = TProcessEnd::TimedOut;
  output.clear();
  // A program that hung once hangs again. Waiting out the time-out for every
  // later check would keep a start going for minutes, past the time the
  // service manager gives it, before the failure could be told.
  if (!FTimedOut) {
    status = RunConsoleCommand(ResolvePath(FOpenSSLFolder + OpensslProgramName) + " " + arguments, errorCode, output,
                               FTimeOut);
    // Once this is true the program is never run again, so the flag stays set; other failures
    // leave it clear for the next check.
    FTimedOut = errorCode == ETIMEDOUT;
  }
  if (errorCode != 0 && logErrorCode) FWriteError(std::string(check) + " ErrorCode=" + std::to_string(errorCode));
  return status;
}

bool TCertificateChecks::CheckCert(std::string_view certFile) {
  const std::string path = FullPath(certFile);
  if (!FileExists(path)) return false;
  std::string output;
  const TProcessStatus status = RunOpenSSL("CheckCert", "x509 -in " + Quoted(path) + " -noout -subject", output, true);
  // openssl 3 writes "Unable to load certificate"; older builds wrote it in
  // lower case. The exit status settles what the phrase may miss.
  return status.Succeeded() && !output.empty() && !ContainsIgnoringAsciiCase(output, "unable to load certificate");
}

bool TCertificateChecks::CheckKey(std::string_view keyFile, std::string_view passphrase) {
  const std::string path = FullPath(keyFile);
  if (!FileExists(path)) return false;
  std::string output;
  const TProcessStatus status = RunOpenSSL(
      "CheckKey", "pkey -in " + Quoted(path) + " -noout -passin pass:" + std::string(passphrase), output, true);
  // openssl 3 prints nothing when the key opens, so the exit status decides;
  // the phrases catch a build that fails but still exits with 0.
  return status.Succeeded() && !ContainsIgnoringAsciiCase(output, "unable to load key") &&
         !ContainsIgnoringAsciiCase(output, "could not read private key");
}

bool TCertificateChecks::GetCertValues(std::string_view certFile, TimePoint& notBefore, TimePoint& notAfter,
                                       std::string& commonName) {
  const std::string path = FullPath(certFile);
  if (!FileExists(path)) return false;
  std::string output;
  const TProcessStatus status = RunOpenSSL("GetCertValues", "x509 -in " + Quoted(path) + " -noout -text", output, true);
  // The same load test as CheckCert, so an unloadable file gives false before any parsing.
  if (!status.Succeeded() || output.empty() || ContainsIgnoringAsciiCase(output, "unable to load certificate")) {
    return false;
  }
  if (!ExtractCommonName(output, commonName)) return false;
  // Not Before is read first. A missing label gives false, while a date that is there but
  // unreadable throws out of this method.
  return ReadCertDate(output, "Not Before:", notBefore) && ReadCertDate(output, "Not After :", notAfter);
}

bool TCertificateChecks::CheckSignRootServer(std::string_view rootFile, std::string_view serverFile) {
  const std::string program = FullPath(OpensslProgramName);
  const std::string root = FullPath(rootFile);
  const std::string server = FullPath(serverFile);
  // Unlike the other checks, this one also requires the program file and logs each missing file by
  // name.
  for (const std::string& path : {program, root, server}) {
    if (!FileExists(path)) {
      FWriteError("CheckSignRootServer: File not found: " + path);
      return false;
    }
  }
  std::string output;
  const TProcessStatus status =
      RunOpenSSL("CheckSignRootServer", "verify -CAfile " + Quoted(root) + " " + Quoted(server), output, false);
  // Besides the exit status and non-empty output, the phrase for an unknown issuer counts as a
  // failed verification.
  return status.Succeeded() && !output.empty() && output.find("unable to get local issuer certificate") == std::string::npos;
}

bool ExtractCommonName(std::string_view output, std::string& commonName) {
  const size_t subject = output.find("Subject:");
  if (subject == std::string_view::npos) return false;
  std::string_view line = output.substr(subject + 1);
  // Cut at the first line break; with none, the rest of the output is kept.
  line = line.substr(0, std::min(line.find_first_of("\r\n"), line.size()));
  commonName.clear();
  size_t start = std::string_view::npos;
  size_t labelAt = std::string_view::npos;
  // Whichever label comes earlier on the line wins, and the name starts right after it. In "C =
  // DE, CN = host" only "CN = " matches, so the name starts at "host".
  for (std::string_view label : {"CN=", "CN = "}) {
    const size_t at = line.find(label);
    if (at < labelAt) {
      labelAt = at;
      start = at + label.size();
    }
  }
  if (start == std::string_view::npos) return true;
  std::string_view name = line.substr(start);
  // The old one-line form joins the e-mail attribute with "/"; the form of
  // openssl 3 separates attributes by ", " (a comma inside a value is escaped).
  size_t end = name.find('/');
  // Only a comma before any '/' counts, and only when it is unescaped and an attribute follows.
  // "host, O = Org" ends at that comma, while "a\, b" and "x, y" are kept whole.
  for (size_t comma = name.find(", "); comma != std::string_view::npos; comma = name.find(", ", comma + 1)) {
    if (comma < end && (comma == 0 || name[comma - 1] != '\\') && StartsWithAttribute(name.substr(comma + 2))) {
      end = comma;
      break;
    }
  }
  commonName = std::string(name.substr(0, std::min(end, name.size())));
  return true;
}

bool ReadCertDate(std::string_view output, std::string_view label, TimePoint& date) {
  const size_t at = output.find(label);
  if (at == std::string_view::npos) return false;
  // Skips the label and the one space after it. For "Not After : Jan  9 12:30:00 2014 GMT", text
  // becomes "Jan  9 12:30:00 2014".
  std::string_view text = output.substr(std::min(at + label.size() + 1, output.size()));
  text = text.substr(0, std::min(text.find(" GMT"), text.size()));
  // The text up to the line end, quoted in the error message; text itself was cut only at " GMT".
  const std::string shown(text.substr(0, std::min(text.find_first_of("\r\n"), text.size())));
  static constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto month = std::find(std::begin(months), std::end(months), text.substr(0, 3));
  int day = 0, hour = 0, minute = 0, second = 0, year = 0;
  // In "Jan  9 12:30:00 2014", the month is "Jan" and the day is 9 from "  9 ". The ':' sits at
  // indices 9 and 12, giving hour 12, minute 30 and second 00, and the year 2014 comes from "
  // 2014". The length of at least 15 keeps index 14 in range, and an empty year still fails.
  const bool ok = text.size() >= 15 && month != std::end(months) &&
                  ParseNumber(WithoutBlanks(text.substr(3, 4)), day) && text[9] == ':' && text[12] == ':' &&
                  ParseNumber(text.substr(7, 2), hour) && ParseNumber(text.substr(10, 2), minute) &&
                  ParseNumber(text.substr(13, 2), second) && ParseNumber(TrimBlanks(text.substr(15)), year) &&
                  TryEncodeUtc(year, static_cast<int>(month - std::begin(months)) + 1, day, hour, minute, second, date);
  if (!ok) throw ECertDateError("'" + shown + "' is not a valid date and time");
  return true;
}

}  // namespace kelvane
