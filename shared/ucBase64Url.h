#pragma once

// Base64 with the URL-safe alphabet and without padding (RFC 4648 section 5),
// as JSON Web Signatures and the browser's credential objects write bytes.

#include <string>
#include <string_view>

namespace kelvane {

std::string Base64Url(std::string_view bytes);
// False when `text` holds characters outside that alphabet.
bool DecodeBase64Url(std::string_view text, std::string& bytes);

}  // namespace kelvane
