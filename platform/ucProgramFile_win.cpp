#include "ucProgramFile.h"

#include <windows.h>

#include <vector>

#include "ucWindowsText.h"

namespace kelvane {

std::string ProgramFilePath() {
  // Long paths exceed MAX_PATH: the buffer grows until the name fits.
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    if (length < buffer.size()) return WideToUtf8(std::wstring_view(buffer.data(), length));
    if (buffer.size() >= 32768) return {};
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace kelvane
