/*
 * Runs a read-modify-write on an INI file under a named lock taken from the file's path, so that
 * callers of RunIniFileBatch on one file take turns. A missing file is first created empty; the
 * file is then read with a size cap, parsed into a TIniDocument, handed to the caller's Work, and
 * written back whole.
 */
#include "ucIniFileBatch.h"

#include <algorithm>
#include <filesystem>

#include "ucFileContent.h"
#include "ucNamedMutex.h"
#include "ucPaths.h"

namespace kelvane {
namespace {

// A configuration file is a few kilobytes; this only keeps a runaway file
// from being loaded into memory whole.
constexpr std::size_t MaxIniFileSize = 16 * 1024 * 1024;

std::string FullPath(std::string_view fileName) {
  std::error_code ignored;
  const std::filesystem::path absolute = std::filesystem::absolute(FileSystemPath(fileName), ignored);
  // absolute leaves the path empty when it fails; ResolvePath is then the fallback.
  if (absolute.empty()) return ResolvePath(fileName);
  const std::u8string normal = absolute.lexically_normal().u8string();
  return std::string(normal.begin(), normal.end());
}

}  // namespace

std::string IniFileLockName(std::string_view FileName) {
  std::string name = FullPath(FileName);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  // "/etc/kelvane/Vardex.ini" is lowered, cut before ".ini" and stripped of slashes and dots,
  // giving "etckelvanevardex"; different spellings of one path map to one lock name.
  if (const size_t ini = name.find(".ini"); ini != std::string::npos) name.resize(ini);
  std::erase_if(name, [](char c) { return c == ':' || c == '\\' || c == '/' || c == '.' || c == '~'; });
  return name;
}

bool RunIniFileBatch(std::string_view FileName, const std::function<void(TIniDocument&)>& Work, std::string& Error,
                     std::chrono::milliseconds LockTimeout) {
  Error.clear();
  const std::string path(FileName);
  if (!FileExists(path)) {
    ForceDirectories(ExtractFilePath(path));
    std::string reason;
    if (!CreateEmptyFile(path, reason) || !FileExists(path)) {
      Error = path + " does not exist!\r\n" + (reason.empty() ? std::string("not a regular file") : reason);
      return false;
    }
  }

  TNamedMutex lock(IniFileLockName(path));
  std::string reason;
  switch (lock.Acquire(LockTimeout, reason)) {
    case TLockWaitResult::Acquired:
      break;
    case TLockWaitResult::TimedOut:
      Error = path + " was busy for too long!";
      return false;
    case TLockWaitResult::Failed:
      Error = path + " could not be locked!\r\n" + reason;
      return false;
  }

  std::string text;
  if (!ReadFileContent(path, MaxIniFileSize, text, reason)) {
    Error = path + " could not be read!\r\n" + reason;
    return false;
  }
  TIniDocument document;
  document.LoadFromText(text);
  // Work cannot report failure, so once the read succeeds the document is always written back.
  Work(document);
  if (!WritePrivateFile(path, document.SaveToText(), reason)) {
    Error = path + " could not be written!\r\n" + reason;
    return false;
  }
  return true;
}

}  // namespace kelvane
