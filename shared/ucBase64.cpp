/*
 * Base64 encoding and decoding over OpenSSL's block functions, plus the URL-safe unpadded form
 * made by rewriting the standard text. The URL-safe decoder maps its letters back and restores
 * padding, then leaves the strict checks to DecodeBase64.
 */
#include "ucBase64.h"

#include <openssl/evp.h>

namespace kelvane {

std::string Base64(std::string_view bytes) {
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // writes: 5 bytes give room for 9 and a length of 8.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = ::EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                       reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(length));
  return text;
}

bool DecodeBase64(std::string_view text, std::string& bytes) {
  // OpenSSL's decoder skips blanks and counts padding as bytes: the text is
  // checked here first.
  if (text.size() % 4 != 0) return false;
  const std::size_t body = text.find_last_not_of('=') + 1;
  const std::size_t padding = text.size() - body;
  if (padding > 2 || (body == 0 && !text.empty())) return false;
  for (const char c : text.substr(0, body)) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!letter) return false;
  }
  bytes.assign(text.size() / 4 * 3, '\0');
  const int length = ::EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                       reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (length < 0) return false;
  // EVP_DecodeBlock counts each "=" as a zero byte: 8 characters with one "=" decode to 6, of
  // which 5 are kept.
  bytes.resize(static_cast<std::size_t>(length) - padding);
  return true;
}

// The standard form with the two URL-safe letters swapped in and the padding
// dropped.
std::string Base64Url(std::string_view bytes) {
  std::string text = Base64(bytes);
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
  // 7 characters get one "=", 6 get two; a length one past a multiple of four cannot hold whole
  // bytes and is refused.
  const std::size_t padding = (4 - standard.size() % 4) % 4;
  if (padding == 3) return false;
  standard.append(padding, '=');
  return DecodeBase64(standard, bytes);
}

}  // namespace kelvane
