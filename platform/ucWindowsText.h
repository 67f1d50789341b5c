#pragma once

// Text across the Windows API: the system keeps UTF-8 in std::string, the
// API's "W" functions take UTF-16. Used by Windows files only (this folder's
// and the service's own *_win.cpp).

#include <string>
#include <string_view>

namespace kelvane {

// UTF-8 to UTF-16; an invalid byte becomes U+FFFD.
std::wstring Utf8ToWide(std::string_view text);

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string WideToUtf8(std::wstring_view text);

// The system's message for a Windows error code (GetLastError's kind),
// without the trailing line break.
std::string WindowsErrorText(unsigned long error);

}  // namespace kelvane
