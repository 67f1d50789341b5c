/*
 * Computes RFC 6238 codes. Base32 text decodes to the HMAC key, a moment maps to a 30-second step,
 * and TOTPCode truncates the HMAC-SHA-1 of that step to six digits. TTOTPVerifier combines these:
 * it tries the steps around its clock's present step and, under a lock, keeps the last step
 * accepted for each user.
 */
#include "ucTOTP.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "ucPasswordHash.h"

namespace kelvane {
namespace {

constexpr std::string_view Base32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int Base32Value(char c) {
  // Lower-case letters are raised to upper case, so either case decodes.
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  const size_t at = Base32Alphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

bool DecodeBase32(std::string_view text, std::string& bytes) {
  bytes.clear();
  unsigned buffer = 0;
  int bits = 0;
  for (const char c : text) {
    if (c == ' ' || c == '-' || c == '=') continue;
    const int value = Base32Value(c);
    if (value < 0) return false;
    // Leftover bits wait in the buffer until a byte is complete. "MY" gives 10 bits: the top 8
    // make one byte, 0x66, and the 2 that are left are dropped.
    buffer = (buffer << 5) | static_cast<unsigned>(value);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  // Fewer than 8 bits in total, such as a single letter, also gives false.
  return !bytes.empty();
}

std::string EncodeBase32(std::string_view bytes) {
  std::string text;
  unsigned buffer = 0;
  int bits = 0;
  for (const char c : bytes) {
    buffer = (buffer << 8) | static_cast<unsigned char>(c);
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      text.push_back(Base32Alphabet[(buffer >> bits) & 31]);
    }
  }
  // Remaining bits are padded with zeros into one last digit: the byte 0x66 gives "M", then 3 bits
  // shifted into "Y".
  if (bits > 0) text.push_back(Base32Alphabet[(buffer << (5 - bits)) & 31]);
  return text;
}

std::int64_t TOTPStepOf(TimePoint when) {
  const auto sinceEpoch = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch());
  // Integer division: 59 seconds after the epoch falls in step 1.
  return sinceEpoch.count() / TOTPStep.count();
}

std::string TOTPCode(std::string_view key, std::int64_t step) {
  unsigned char counter[8];
  // An 8-byte big-endian counter, as the RFC lays it out.
  for (int i = 7; i >= 0; --i) {
    counter[i] = static_cast<unsigned char>(step & 0xFF);
    step >>= 8;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLength = 0;
  // Anything shorter than SHA-1's 20 bytes would let the truncation read past the MAC.
  if (::HMAC(::EVP_sha1(), key.data(), static_cast<int>(key.size()), counter, sizeof counter, mac, &macLength) ==
          nullptr ||
      macLength < 20) {
    return {};
  }
  // The low 4 bits of the last byte pick an offset from 0 to 15, so offset + 3 never passes index
  // 18.
  const int offset = mac[macLength - 1] & 0x0F;
  // The top bit is masked off, which leaves a 31-bit value.
  const std::uint32_t binary = (static_cast<std::uint32_t>(mac[offset] & 0x7F) << 24) |
                               (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                               (static_cast<std::uint32_t>(mac[offset + 2]) << 8) | mac[offset + 3];
  std::string code = std::to_string(binary % 1000000);
  // Pads to six digits: 42 becomes "000042".
  code.insert(0, 6 - code.size(), '0');
  return code;
}

bool TTOTPVerifier::Verify(const std::string& user, std::string_view key, std::string_view code) {
  if (code.size() != 6 || key.empty()) return false;
  const std::int64_t now = TOTPStepOf(FClock());
  // Every candidate is computed and compared, so the time taken does not
  // tell which step matched.
  std::int64_t matched = -1;
  // Three steps are tried, which accepts a code up to about 30 seconds early or late.
  for (std::int64_t step = now - 1; step <= now + 1; ++step) {
    if (ConstantTimeEquals(TOTPCode(key, step), code)) matched = step;
  }
  if (matched < 0) return false;
  std::lock_guard lock(FLock);
  const auto used = FLastUsedStep.find(user);
  // A code for step now-1 is refused once a code for step now was accepted, even though it falls
  // inside the window.
  if (used != FLastUsedStep.end() && matched <= used->second) return false;
  FLastUsedStep[user] = matched;
  return true;
}

}  // namespace kelvane
