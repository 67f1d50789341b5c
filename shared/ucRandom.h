#pragma once

// Random bytes from OpenSSL's generator, for challenges, handles and tokens.

#include <cstddef>
#include <string>

namespace kelvane {

// `count` random bytes; throws std::runtime_error naming `purpose` ("a
// challenge") when the generator gives none.
std::string RandomBytes(std::size_t count, const char* purpose);

// `count` random bytes as lower-case hex digits (twice as many), as
// RandomBytes gives them.
std::string RandomHex(std::size_t count, const char* purpose);

}  // namespace kelvane
