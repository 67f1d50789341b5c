/*
 * URL-safe unpadded base64 over OpenSSL's block functions: encoding strips the padding and swaps
 * in '-' and '_'; decoding swaps them back, restores the padding and drops its zero bytes from the
 * result.
 */
#include "ucBase64Url.h"

#include <openssl/evp.h>

namespace kelvane {

// OpenSSL's base64 with the two URL-safe letters swapped in and the padding
// dropped.
std::string Base64Url(std::string_view bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = ::EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                       reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(length));
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text;
}

bool DecodeBase64Url(std::string_view text, std::string& bytes) {
  std::string standard(text);
  for (char& c : standard) {
    if (c == '+' || c == '/' || c == '=') return false;
    c = c == '-' ? '+' : c == '_' ? '/' : c;
  }
  // 7 characters need one "=" to reach 8; a remainder of one character (padding 3) cannot encode
  // whole bytes.
  const std::size_t padding = (4 - standard.size() % 4) % 4;
  if (padding == 3) return false;
  standard.append(padding, '=');
  bytes.assign(standard.size() / 4 * 3, '\0');
  const int length = ::EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                       reinterpret_cast<const unsigned char*>(standard.data()), static_cast<int>(standard.size()));
  if (length < 0) return false;
  // Padding decodes as zero bytes: 8 characters with one "=" give 6, so 5 remain.
  bytes.resize(static_cast<std::size_t>(length) - padding);
  return true;
}

}  // namespace kelvane
