/*
 * Derives a certificate's identifier for ACME renewal information, parses and prints RFC 3339
 * times, and reads the suggested window from a renewal-information JSON answer. AcmeCertificateId
 * joins the base64url of the authority key identifier and the base64url of the serial's DER
 * content octets with a dot. ParseRenewalInfo reads the window's start and end through WindowTime,
 * which calls ParseRfc3339. FormatRfc3339 prints a UTC time for log lines. The functions that
 * return false leave their result untouched and set only the error text where they take one.
 */
#include "KMX_uAcmeRenewalInfo.h"

#include <cctype>
#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>
#include <openssl/asn1.h>
#include <openssl/x509v3.h>

#include "KMX_uAcmeJws.h"

namespace kelvane {

namespace {

using nlohmann::json;

// The content octets of the serial's DER encoding: the encoding without its
// tag and length.
bool SerialContent(const ASN1_INTEGER* serial, std::string& bytes) {
  // i2d_ASN1_INTEGER allocates the encoding when given a null pointer; it is freed after the check
  // on both outcomes.
  unsigned char* der = nullptr;
  const int size = ::i2d_ASN1_INTEGER(serial, &der);
  if (size <= 0) return false;
  const unsigned char* at = der;
  long length = 0;
  int tag = 0, objectClass = 0;
  // ASN1_get_object reads the tag and length and moves `at` to the first content octet; bit 0x80
  // of its result marks an error.
  const int header = ::ASN1_get_object(&at, &length, &tag, &objectClass, size);
  // The content must be non-empty and must end exactly where the encoding ends. For example,
  // serial 128 encodes as 02 02 00 80, giving the two content octets 00 80 with the sign-keeping
  // zero.
  const bool ok = (header & 0x80) == 0 && tag == V_ASN1_INTEGER && length > 0 && at + length == der + size;
  if (ok) bytes.assign(reinterpret_cast<const char*>(at), static_cast<std::size_t>(length));
  ::OPENSSL_free(der);
  return ok;
}

// Reads `count` digits at `at` into `value`; advances `at`.
bool Digits(std::string_view text, std::size_t& at, std::size_t count, int& value) {
  // `value` restarts at zero. The read fails if the text ends early or holds a non-digit, leaving
  // `at` where it stopped: "07" read with count 2 gives 7.
  value = 0;
  for (std::size_t end = at + count; at < end; ++at) {
    if (at >= text.size() || !std::isdigit(static_cast<unsigned char>(text[at]))) return false;
    value = value * 10 + (text[at] - '0');
  }
  return true;
}

bool Expect(std::string_view text, std::size_t& at, std::string_view choices) {
  // Takes exactly one character, which must be one of `choices`.
  if (at >= text.size() || choices.find(text[at]) == std::string_view::npos) return false;
  ++at;
  return true;
}

bool WindowTime(const json& window, const char* name, TimePoint& when, std::string& error) {
  const auto at = window.find(name);
  // The error names the field that failed, so a missing "end" can be told apart from a missing
  // "start".
  if (at == window.end() || !at->is_string() || !ParseRfc3339(at->get<std::string>(), when)) {
    error = std::string("the suggested window's ") + name + " is missing or no RFC 3339 time";
    return false;
  }
  return true;
}

}  // namespace

bool AcmeCertificateId(X509* certificate, std::string& id, std::string& error) {
  // Without a non-empty authority key identifier no identifier can be made, and the function fails
  // before looking at the serial.
  const ASN1_OCTET_STRING* keyId = ::X509_get0_authority_key_id(certificate);
  if (keyId == nullptr || ::ASN1_STRING_length(keyId) <= 0) {
    error = "the certificate names no authority key identifier";
    return false;
  }
  std::string serial;
  if (!SerialContent(::X509_get0_serialNumber(certificate), serial)) {
    error = "the certificate's serial number cannot be encoded";
    return false;
  }
  const std::string_view key(reinterpret_cast<const char*>(::ASN1_STRING_get0_data(keyId)),
                             static_cast<std::size_t>(::ASN1_STRING_length(keyId)));
  id = Base64Url(key) + "." + Base64Url(serial);
  return true;
}

bool ParseRfc3339(std::string_view text, TimePoint& when) {
  std::size_t at = 0;
  int year, month, day, hour, minute, second;
  // Only the fixed layout YYYY-MM-DD, then T, t or a space, then hh:mm:ss passes; every field must
  // have exactly its number of digits.
  if (!Digits(text, at, 4, year) || !Expect(text, at, "-") || !Digits(text, at, 2, month) || !Expect(text, at, "-") ||
      !Digits(text, at, 2, day) || !Expect(text, at, "Tt ") || !Digits(text, at, 2, hour) || !Expect(text, at, ":") ||
      !Digits(text, at, 2, minute) || !Expect(text, at, ":") || !Digits(text, at, 2, second))
    return false;
  std::chrono::nanoseconds fraction{0};
  if (at < text.size() && text[at] == '.') {
    ++at;
    const std::size_t first = at;
    // Each further digit gets a tenth of the previous weight: ".25" gives 2×100000000 + 5×10000000
    // = 250000000 ns. From the tenth digit on the weight is 0, so extra digits are accepted but
    // add nothing.
    long long scale = 100000000;
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at, scale /= 10)
      fraction += std::chrono::nanoseconds((text[at] - '0') * scale);
    // A dot with no digit after it is refused.
    if (at == first) return false;
  }
  std::chrono::minutes offset{0};
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else {
    // The sign is read before Expect moves past it.
    const bool east = at < text.size() && text[at] == '+';
    int offsetHours, offsetMinutes;
    if (!Expect(text, at, "+-") || !Digits(text, at, 2, offsetHours) || !Expect(text, at, ":") ||
        !Digits(text, at, 2, offsetMinutes) || offsetHours > 23 || offsetMinutes > 59)
      return false;
    // The offset is subtracted from the local time: "12:00:00+02:00" gives +120 min and so
    // 10:00:00 UTC, while "-05:30" gives -330 min, which adds time.
    offset = std::chrono::minutes((east ? 1 : -1) * (offsetHours * 60 + offsetMinutes));
  }
  // Any text after the offset makes the whole string invalid.
  if (at != text.size()) return false;
  // A leap second is the second after :59.
  const bool leap = second == 60;
  TimePoint moment;
  // A leap second is encoded as :59 and then one second is added, so 23:59:60Z lands on the next
  // day's 00:00:00.
  if (!TryEncodeUtc(year, month, day, hour, minute, leap ? 59 : second, moment)) return false;
  if (moment == TimePoint::min() || moment == TimePoint::max()) return false;
  // The fraction is converted to TimePoint's own duration before the offset is taken off.
  when = moment + std::chrono::seconds(leap ? 1 : 0) +
         std::chrono::duration_cast<TimePoint::duration>(fraction) - offset;
  return true;
}

std::string FormatRfc3339(TimePoint when) {
  using namespace std::chrono;
  // floor keeps times before the epoch on their own calendar day. The printed time drops any
  // fraction of a second.
  const auto day = floor<days>(when);
  const year_month_day date{day};
  const hh_mm_ss time{floor<seconds>(when - day)};
  char text[32];
  // A four-digit year gives 20 characters, well within the 32-byte buffer.
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

bool ParseRenewalInfo(std::string_view body, TRenewalWindow& window, std::string& error) {
  // Parsing without exceptions turns malformed JSON into a discarded value, which fails the same
  // way as a missing suggestedWindow.
  const json answer = json::parse(body, nullptr, false);
  const json* suggested = nullptr;
  if (!answer.is_discarded() && answer.is_object()) {
    const auto at = answer.find("suggestedWindow");
    if (at != answer.end() && at->is_object()) suggested = &*at;
  }
  if (suggested == nullptr) {
    error = "the renewal information holds no suggestedWindow object";
    return false;
  }
  TRenewalWindow read;
  // Start is read first, so when both are bad the error names start.
  if (!WindowTime(*suggested, "start", read.Start, error) || !WindowTime(*suggested, "end", read.End, error))
    return false;
  // A window whose end equals its start is refused too; `window` is written only after every check
  // passes.
  if (read.End <= read.Start) {
    error = "the suggested window ends before it starts";
    return false;
  }
  window = read;
  return true;
}

}  // namespace kelvane
