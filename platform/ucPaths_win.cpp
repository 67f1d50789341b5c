#include "ucPaths.h"

#include <windows.h>

#include "ucProgramFile.h"
#include "ucWindowsText.h"

namespace kelvane {
namespace {

// Windows file names already match without regard to case; the attributes
// answer whether a path names something at all.
bool Attributes(std::string_view path, WIN32_FILE_ATTRIBUTE_DATA& data) {
  std::string resolved = ResolvePath(path);
  // "C:\Logs\" names the folder as well as "C:\Logs" does, but a drive's
  // root keeps its separator.
  while (resolved.size() > 3 && resolved.back() == '\\') resolved.pop_back();
  return !resolved.empty() && ::GetFileAttributesExW(Utf8ToWide(resolved).c_str(), GetFileExInfoStandard, &data);
}

// Where the folders to create begin: after "C:\", after "\\server\share\",
// or at the start of a relative path.
std::size_t FirstCreatableComponent(const std::string& path) {
  if (path.size() >= 2 && path[1] == ':') return path.size() >= 3 && path[2] == '\\' ? 3 : 2;
  if (path.rfind("\\\\", 0) == 0) {
    std::size_t share = path.find('\\', 2);
    if (share == std::string::npos) return path.size();
    std::size_t end = path.find('\\', share + 1);
    return end == std::string::npos ? path.size() : end + 1;
  }
  return path.rfind('\\', 0) == 0 ? 1 : 0;
}

}  // namespace

std::string ApplicationFolder() {
  const std::string program = ProgramFilePath();
  return program.empty() ? ".\\" : ExtractFilePath(program);
}

std::string ResolvePath(std::string_view path) {
  std::string given(path);
  for (char& c : given) {
    if (c == '/') c = '\\';
  }
  // Windows matches names without regard to case by itself; each existing
  // component is still written as the disk spells it, as on Linux, so that
  // what the programs report and compare is one spelling. The drive or
  // share stays as given.
  const std::size_t root = FirstCreatableComponent(given);
  std::string result = given.substr(0, root);
  bool exists = true;
  std::size_t pos = root;
  while (pos <= given.size()) {
    std::size_t end = given.find('\\', pos);
    if (end == std::string::npos) end = given.size();
    const std::string component = given.substr(pos, end - pos);
    if (!component.empty()) {
      WIN32_FIND_DATAW found{};
      HANDLE search = INVALID_HANDLE_VALUE;
      // Wildcards would match other names: such a component is kept as given.
      if (exists && component != "." && component != ".." && component.find_first_of("*?") == std::string::npos) {
        search = ::FindFirstFileW(Utf8ToWide(result + component).c_str(), &found);
      }
      if (search != INVALID_HANDLE_VALUE) {
        ::FindClose(search);
        result += WideToUtf8(found.cFileName);
      } else {
        if (component != "." && component != "..") exists = false;
        result += component;
      }
    }
    if (end < given.size()) result += '\\';
    pos = end + 1;
  }
  return result;
}

bool FileExists(std::string_view path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  return Attributes(path, data) && (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool DirectoryExists(std::string_view path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  return Attributes(path, data) && (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool FileModifiedTime(std::string_view path, std::chrono::system_clock::time_point& modified, std::string& error) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!Attributes(path, data)) {
    error = WindowsErrorText(::GetLastError());
    return false;
  }
  // A FILETIME counts 100 ns steps since 1601-01-01 UTC.
  constexpr long long EpochDifference = 116444736000000000LL;
  const long long ticks =
      (static_cast<long long>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
  modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::duration<long long, std::ratio<1, 10000000>>(ticks - EpochDifference)));
  return true;
}

bool ForceDirectories(std::string_view path) {
  const std::string resolved = ResolvePath(path);
  if (resolved.empty()) return false;
  for (std::size_t pos = FirstCreatableComponent(resolved); pos <= resolved.size(); ++pos) {
    if (pos == resolved.size() || resolved[pos] == '\\') {
      if (pos == 0) continue;
      const std::wstring prefix = Utf8ToWide(resolved.substr(0, pos));
      if (!::CreateDirectoryW(prefix.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) return false;
    }
  }
  return DirectoryExists(resolved);
}

}  // namespace kelvane
