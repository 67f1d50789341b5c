/*
 * Maps paths to the spelling on disk for Linux. ResolvePath walks the path one component at a time
 * and replaces each existing component with the name FindEntryIgnoringCase finds in its folder;
 * once a component is missing, the rest is copied as given. Backslashes become "/". FileExists,
 * DirectoryExists, FileModifiedTime and ForceDirectories all resolve first and then call stat or
 * mkdir on the result.
 */
#include "ucPaths.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace kelvane {
namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Finds an entry of `folder` whose name equals `name` ignoring ASCII case.
// An exact match wins over a case-insensitive one.
bool FindEntryIgnoringCase(const std::string& folder, const std::string& name, std::string& found) {
  // The exact name is tried first, which avoids a directory scan and lets an exact match beat a
  // case-insensitive one; lstat also accepts a symbolic link whose target is missing.
  struct stat st {};
  if (::lstat((folder + name).c_str(), &st) == 0) {
    found = name;
    return true;
  }
  // An empty folder means the start of a relative path, so the current directory is searched.
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return false;
  bool ok = false;
  while (dirent* entry = ::readdir(dir)) {
    // When several entries differ only in case, the first in readdir's order wins.
    if (::strcasecmp(entry->d_name, name.c_str()) == 0) {
      found = entry->d_name;
      ok = true;
      break;
    }
  }
  ::closedir(dir);
  return ok;
}

bool StatResolved(std::string_view path, struct stat& st) {
  std::string resolved = ResolvePath(path);
  while (resolved.size() > 1 && resolved.back() == '/') resolved.pop_back();
  return !resolved.empty() && ::stat(resolved.c_str(), &st) == 0;
}

}  // namespace

std::string ApplicationFolder() {
  std::vector<char> buffer(4096);
  // readlink does not terminate its text, so the returned length bounds it; on failure the current
  // folder "./" is used.
  ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (length <= 0) return "./";
  return ExtractFilePath(std::string_view(buffer.data(), static_cast<size_t>(length)));
}

std::string ResolvePath(std::string_view path) {
  std::string result;
  size_t pos = 0;
  // A leading "/" or "\" makes the result absolute.
  if (!path.empty() && IsSeparator(path.front())) {
    result = "/";
    pos = 1;
  }
  bool exists = true;  // whether `result` so far names something on disk
  // "<=" lets the last component after the final separator be handled; pos then steps past the
  // end.
  while (pos <= path.size()) {
    size_t end = pos;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    std::string component(path.substr(pos, end - pos));
    if (!component.empty()) {
      std::string found;
      // "." and ".." are copied without lookup and do not end the existing prefix. With
      // cert/wsscert.pem on disk, "Cert\WSScert.pem" becomes "cert/wsscert.pem".
      if (exists && component != "." && component != ".." && FindEntryIgnoringCase(result, component, found)) {
        result += found;
      } else {
        if (component != "." && component != "..") exists = false;
        result += component;
      }
      // Empty components add nothing, so "a//b" becomes "a/b", while a trailing separator is kept.
      if (end < path.size()) result += '/';
    }
    pos = end + 1;
  }
  return result;
}

bool FileExists(std::string_view path) {
  struct stat st {};
  return StatResolved(path, st) && S_ISREG(st.st_mode);
}

bool DirectoryExists(std::string_view path) {
  struct stat st {};
  return StatResolved(path, st) && S_ISDIR(st.st_mode);
}

bool FileModifiedTime(std::string_view path, std::chrono::system_clock::time_point& modified, std::string& error) {
  struct stat st {};
  if (::stat(ResolvePath(path).c_str(), &st) != 0) {
    error = std::strerror(errno);
    return false;
  }
  // Seconds plus nanoseconds are converted to system_clock's own tick.
  modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return true;
}

bool ForceDirectories(std::string_view path) {
  std::string resolved = ResolvePath(path);
  if (resolved.empty()) return false;
  // Starting at 1 skips the root's "/"; "/srv/a/b" makes "/srv", "/srv/a", then "/srv/a/b". EEXIST
  // is accepted, and the final check confirms that the last one is a folder rather than a file.
  for (size_t pos = 1; pos <= resolved.size(); ++pos) {
    if (pos == resolved.size() || resolved[pos] == '/') {
      std::string prefix = resolved.substr(0, pos);
      if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
  }
  return DirectoryExists(resolved);
}

}  // namespace kelvane
