/*
 * Draws bytes from OpenSSL's RAND_bytes, raw or as lower-case hex, and throws instead of returning
 * a short or empty result.
 */
#include "ucRandom.h"

#include <openssl/rand.h>

#include <stdexcept>

namespace kelvane {

std::string RandomBytes(std::size_t count, const char* purpose) {
  std::string bytes(count, '\0');
  if (::RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
    throw std::runtime_error(std::string("No random bytes for ") + purpose + ".");
  }
  return bytes;
}

std::string RandomHex(std::size_t count, const char* purpose) {
  static constexpr char Digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(count * 2);
  for (const unsigned char c : RandomBytes(count, purpose)) {
    // Each byte gives two digits, the high nibble first: 0x3C becomes "3c".
    hex += Digits[c >> 4];
    hex += Digits[c & 0x0F];
  }
  return hex;
}

}  // namespace kelvane
