#pragma once

// Letter case beyond ASCII, as the system knows it.

namespace kelvane {

// The lower-case form of a Unicode code point; the code point itself when it
// has none (or the system cannot tell).
char32_t UnicodeLowerCase(char32_t codePoint);

}  // namespace kelvane
