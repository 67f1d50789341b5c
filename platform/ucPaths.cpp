/*
 * Path text helpers shared by every platform. Both "/" and "\" count as separators, and
 * FileSystemPath hands the resolved text to std::filesystem as UTF-8.
 */
#include "ucPaths.h"

namespace kelvane {

std::string IncludeTrailingPathDelimiter(std::string_view path) {
  std::string result(path);
  // Empty text also gets one, so "" becomes "\" on Windows.
  if (result.empty() || (result.back() != '/' && result.back() != '\\')) result += PathDelimiter;
  return result;
}

std::filesystem::path FileSystemPath(std::string_view path) {
  const std::string resolved = ResolvePath(path);
  // A u8string makes std::filesystem read the bytes as UTF-8.
  return std::filesystem::path(std::u8string(resolved.begin(), resolved.end()));
}

std::string ExtractFilePath(std::string_view path) {
  // "a/b\c.txt" gives "a/b\" here and "c.txt" from ExtractFileName; a name with no separator gives
  // "".
  size_t pos = path.find_last_of("/\\");
  return pos == std::string_view::npos ? std::string() : std::string(path.substr(0, pos + 1));
}

std::string ExtractFileName(std::string_view path) {
  size_t pos = path.find_last_of("/\\");
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

}  // namespace kelvane
