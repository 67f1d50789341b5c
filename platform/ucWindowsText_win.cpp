/*
 * Converts between UTF-8 and UTF-16 with the Win32 code-page calls and fetches the system's error
 * text as UTF-8. Each conversion first asks for the length it needs, then converts into a string
 * of exactly that size.
 */
#include "ucWindowsText.h"

#include <windows.h>

namespace kelvane {

std::wstring Utf8ToWide(std::string_view text) {
  // Empty input returns early, since a zero-length conversion reports failure rather than a length
  // of zero.
  if (text.empty()) return {};
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  // A failed size query yields an empty string rather than an error.
  if (length <= 0) return {};
  std::wstring result(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), length);
  return result;
}

std::string WideToUtf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int length =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  if (length <= 0) return {};
  std::string result(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), length, nullptr,
                        nullptr);
  return result;
}

std::string WindowsErrorText(unsigned long error) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
      0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // The buffer is allocated by FormatMessageW, so it is released with LocalFree whether or not any
  // text was produced.
  std::string text = length > 0 ? WideToUtf8(std::wstring_view(buffer, length)) : std::string();
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  // A code with no system message becomes "error " followed by its decimal number.
  return text.empty() ? "error " + std::to_string(error) : text;
}

}  // namespace kelvane
