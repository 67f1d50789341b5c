/*
 * Reads and writes whole files through Win32 handles, each UTF-8 path first passed through
 * ResolvePath and turned into wide text. TFile closes its handle when it leaves scope, and
 * TPrivateSecurity supplies the protected access list for files this code creates. ReadFileContent
 * reads in 64 KiB blocks up to a size cap. WritePrivateFile writes a temporary file beside the
 * target, flushes and closes it, then moves it over the target, so the target is replaced only
 * after the whole write succeeded. CreateEmptyFile and RemoveFile count an already present or
 * already absent file as success.
 */
#include "ucFileContent.h"

#include <windows.h>
#include <sddl.h>

#include <vector>

#include "ucPaths.h"
#include "ucWindowsText.h"

namespace kelvane {
namespace {

// Owns one handle; INVALID_HANDLE_VALUE marks "nothing open", and copying is deleted so only one
// object ever closes it.
class TFile {
 public:
  explicit TFile(HANDLE handle) : FHandle(handle) {}
  ~TFile() { Close(); }
  TFile(const TFile&) = delete;
  TFile& operator=(const TFile&) = delete;
  HANDLE Get() const { return FHandle; }
  bool IsOpen() const { return FHandle != INVALID_HANDLE_VALUE; }
  // Reports true when nothing was open, and resets the handle so that the destructor's later call
  // does nothing; WritePrivateFile uses the result to catch a failed close.
  bool Close() {
    const bool ok = FHandle == INVALID_HANDLE_VALUE || ::CloseHandle(FHandle);
    FHandle = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE FHandle;
};

// Full access for the file's owner, the system account and the
// administrators, and nobody else; inherited entries are cut off, since the
// file may hold passwords.
class TPrivateSecurity {
 public:
  TPrivateSecurity() {
    if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;OW)(A;;FA;;;SY)(A;;FA;;;BA)",
                                                                SDDL_REVISION_1, &FDescriptor, nullptr)) {
      FAttributes = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), FDescriptor, FALSE};
    }
  }
  ~TPrivateSecurity() {
    if (FDescriptor != nullptr) ::LocalFree(FDescriptor);
  }
  TPrivateSecurity(const TPrivateSecurity&) = delete;
  TPrivateSecurity& operator=(const TPrivateSecurity&) = delete;
  // Null when the descriptor could not be built, so CreateFileW then falls back to its default
  // security.
  SECURITY_ATTRIBUTES* Get() { return FDescriptor != nullptr ? &FAttributes : nullptr; }

 private:
  PSECURITY_DESCRIPTOR FDescriptor = nullptr;
  SECURITY_ATTRIBUTES FAttributes{};
};

bool WriteAll(HANDLE file, std::string_view content) {
  std::size_t done = 0;
  while (done < content.size()) {
    // At most 1 MiB per call so the count fits a DWORD; done advances by what was actually
    // written, so a short write is retried. For example, 3.5 MiB of content takes four calls.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size() - done, 1 << 20));
    DWORD written = 0;
    if (!::WriteFile(file, content.data() + done, chunk, &written, nullptr)) return false;
    done += written;
  }
  return true;
}

}  // namespace

bool ReadFileContent(std::string_view Path, std::size_t MaxBytes, std::string& Content, std::string& Error) {
  Content.clear();
  Error.clear();
  // Sharing read, write and delete lets the file be read while other processes hold it open.
  TFile file(::CreateFileW(Utf8ToWide(ResolvePath(Path)).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.IsOpen()) {
    Error = WindowsErrorText(::GetLastError());
    return false;
  }
  // Pipes, consoles and character devices are refused before anything is read.
  if (::GetFileType(file.Get()) != FILE_TYPE_DISK) {
    Error = "not a regular file";
    return false;
  }
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file.Get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
      Error = WindowsErrorText(::GetLastError());
      Content.clear();
      return false;
    }
    if (got == 0) break;
    // Checked before appending, so a file of exactly MaxBytes passes: with MaxBytes 100000, the
    // first block gives 65536 and the second would reach 131072, so the read fails with Content
    // cleared.
    if (Content.size() + got > MaxBytes) {
      Error = "the file is larger than " + std::to_string(MaxBytes) + " bytes";
      Content.clear();
      return false;
    }
    Content.append(buffer.data(), got);
  }
  return true;
}

bool WritePrivateFile(std::string_view Path, std::string_view Content, std::string& Error) {
  Error.clear();
  const std::wstring path = Utf8ToWide(ResolvePath(Path));
  // Process and thread ids keep concurrent writers from sharing one temporary file, e.g.
  // "cfg.ini.tmp-4120-7788".
  const std::wstring temporary = path + L".tmp-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                 std::to_wstring(::GetCurrentThreadId());
  TPrivateSecurity security;
  TFile file(::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, security.Get(), CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.IsOpen()) {
    Error = WindowsErrorText(::GetLastError());
    return false;
  }
  bool ok = WriteAll(file.Get(), Content) && ::FlushFileBuffers(file.Get());
  // Taken at once, since the close and the move would overwrite the last error.
  DWORD error = ok ? 0 : ::GetLastError();
  // The handle must be closed before the move because it was opened without sharing; a close
  // failure replaces the error only when nothing had failed before.
  if (!file.Close() && ok) {
    ok = false;
    error = ::GetLastError();
  }
  // MOVEFILE_WRITE_THROUGH makes the call return only after the move has reached the disk.
  if (ok && !::MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    ok = false;
    error = ::GetLastError();
  }
  if (!ok) {
    ::DeleteFileW(temporary.c_str());
    Error = WindowsErrorText(error);
    return false;
  }
  return true;
}

bool CreateEmptyFile(std::string_view Path, std::string& Error) {
  Error.clear();
  TPrivateSecurity security;
  TFile file(::CreateFileW(Utf8ToWide(ResolvePath(Path)).c_str(), GENERIC_WRITE, FILE_SHARE_READ, security.Get(),
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  // CREATE_NEW fails with ERROR_FILE_EXISTS on an existing file, which counts as success and
  // leaves its content untouched.
  if (!file.IsOpen() && ::GetLastError() != ERROR_FILE_EXISTS) {
    Error = WindowsErrorText(::GetLastError());
    return false;
  }
  return true;
}

bool RemoveFile(std::string_view Path) {
  // A file that is already gone counts as removed.
  return ::DeleteFileW(Utf8ToWide(ResolvePath(Path)).c_str()) || ::GetLastError() == ERROR_FILE_NOT_FOUND;
}

}  // namespace kelvane
