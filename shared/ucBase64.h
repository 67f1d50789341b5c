#pragma once

// Base64 (RFC 4648): the standard alphabet with padding, as HTTP Basic
// credentials write it, and the URL-safe alphabet without padding (section
// 5), as JSON Web Signatures and the browser's credential objects write bytes.

#include <string>
#include <string_view>

namespace kelvane {

std::string Base64(std::string_view bytes);
// False for anything but whole groups of four of the standard alphabet, with
// at most two "=" at the end.
bool DecodeBase64(std::string_view text, std::string& bytes);

std::string Base64Url(std::string_view bytes);
// False when `text` holds characters outside that alphabet.
bool DecodeBase64Url(std::string_view text, std::string& bytes);

}  // namespace kelvane
