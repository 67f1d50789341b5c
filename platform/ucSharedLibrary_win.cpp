#include "ucSharedLibrary.h"

#include <windows.h>

#include <vector>

#include "ucWindowsText.h"

namespace kelvane {

std::string FindSharedLibrary(std::string_view name) {
  // Loaded for a moment, the way the program would load it, to learn its file.
  HMODULE module = ::LoadLibraryExW(Utf8ToWide(name).c_str(), nullptr, 0);
  if (module == nullptr) return {};
  std::vector<wchar_t> buffer(32768);
  const DWORD length = ::GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
  ::FreeLibrary(module);
  return length > 0 ? WideToUtf8(std::wstring_view(buffer.data(), length)) : std::string();
}

}  // namespace kelvane
