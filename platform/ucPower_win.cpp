#include "ucPower.h"

#include <windows.h>
#include <wtsapi32.h>

#include <atomic>
#include <cstdio>

#include "ucWindowsText.h"

namespace kelvane {
namespace {

// How long each top-level window gets to answer an end-of-session message.
constexpr UINT SessionMessageTimeoutMs = 5000;
// How long an orderly reboot or power-off may take before it is forced.
constexpr DWORD OrderlyGoingDownMs = 180000;

// Enables SeShutdownPrivilege in the process's token; false when the token
// does not hold it (AdjustTokenPrivileges then "succeeds" with
// ERROR_NOT_ALL_ASSIGNED).
bool EnableShutdownPrivilege() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return false;
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  bool ok = ::LookupPrivilegeValueW(nullptr, L"SeShutdownPrivilege", &privileges.Privileges[0].Luid) &&
            ::AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr) &&
            ::GetLastError() == ERROR_SUCCESS;
  ::CloseHandle(token);
  return ok;
}

BOOL CALLBACK TellWindow(HWND window, LPARAM) {
  DWORD_PTR ignored = 0;
  // Asked whether the session may end, then told that it does; a window that
  // hangs is given up after the time-out.
  ::SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_CLOSEAPP, SMTO_ABORTIFHUNG,
                        SessionMessageTimeoutMs, &ignored);
  ::SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_CLOSEAPP, SMTO_ABORTIFHUNG, SessionMessageTimeoutMs,
                        &ignored);
  return TRUE;
}

// Shows the text in a message box on the desktop of every session with a
// user, the way the system's own shutdown warning does; nothing waits for
// anyone to close it.
void ShowInUserSessions(const std::string& text) {
  WTS_SESSION_INFOW* sessions = nullptr;
  DWORD count = 0;
  if (!::WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count)) return;
  std::wstring title = L"Message from the Kelvane service";
  std::wstring body = Utf8ToWide(text);
  for (DWORD i = 0; i < count; ++i) {
    if (sessions[i].State != WTSActive && sessions[i].State != WTSDisconnected) continue;
    DWORD answer = 0;
    ::WTSSendMessageW(WTS_CURRENT_SERVER_HANDLE, sessions[i].SessionId, title.data(),
                      static_cast<DWORD>(title.size() * sizeof(wchar_t)), body.data(),
                      static_cast<DWORD>(body.size() * sizeof(wchar_t)), MB_OK | MB_ICONWARNING, 0, &answer, FALSE);
  }
  ::WTSFreeMemory(sessions);
}

void WriteStandardError(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

class TSystemPowerBackend final : public IPowerBackend {
 public:
  bool EnableShutdownRight() override { return EnableShutdownPrivilege(); }

  void NotifySessions(TPowerAction) override { ::EnumWindows(TellWindow, 0); }

  void TellSessions(const std::string& text) override { ShowInUserSessions(text); }

  void Force(TPowerAction action) override {
    EnableShutdownPrivilege();
    const UINT how = (action == TPowerAction::Shutdown ? EWX_POWEROFF : EWX_REBOOT) | EWX_FORCE;
    if (!::ExitWindowsEx(how, SHTDN_REASON_MAJOR_OTHER | SHTDN_REASON_FLAG_PLANNED)) {
      WriteStandardError("ExitWindowsEx: " + WindowsErrorText(::GetLastError()) + "\n");
    }
  }

  // Windows asks the applications to close and stops the services in order;
  // when it has not gone down after the time-out (or refused), it is forced.
  void Graceful(TPowerAction action) override {
    EnableShutdownPrivilege();
    const DWORD reason = SHTDN_REASON_MAJOR_OTHER | SHTDN_REASON_FLAG_PLANNED;
    if (::InitiateSystemShutdownExW(nullptr, nullptr, 0, FALSE, action == TPowerAction::Reboot ? TRUE : FALSE,
                                    reason)) {
      ::Sleep(OrderlyGoingDownMs);
    } else {
      WriteStandardError("InitiateSystemShutdownEx: " + WindowsErrorText(::GetLastError()) + "\n");
    }
    Force(action);
  }

  std::string Describe() const override {
    return std::string("real: Reboot and Shutdown reboot or power off this machine") +
           (EnableShutdownPrivilege() ? ""
                                      : " (this process may not reboot: Reboot answers \"Failed to reboot the server.\")");
  }
};

class TDryRunPowerBackend final : public IPowerBackend {
 public:
  explicit TDryRunPowerBackend(std::string recordFile) : FRecordFile(std::move(recordFile)) {}

  // The right is asked for as in a real run, but a dry run goes on without
  // it and records that a real run would have been refused.
  bool EnableShutdownRight() override {
    FRightMissing.store(!EnableShutdownPrivilege());
    return true;
  }

  // No window is told anything in a dry run.
  void NotifySessions(TPowerAction) override {}

  void Force(TPowerAction action) override { Record(PowerActionName(action)); }

  void Graceful(TPowerAction action) override { Record(std::string("graceful ") + PowerActionName(action)); }

  bool IsDryRun() const override { return true; }

  std::string Describe() const override {
    return "dry run: Reboot and Shutdown are recorded " +
           (FRecordFile.empty() ? std::string("on standard error") : "in " + FRecordFile) + ", not done" +
           (EnableShutdownPrivilege()
                ? ""
                : " (this process may not reboot: a real run would answer \"Failed to reboot the server.\")");
  }

 private:
  void Record(const std::string& what) {
    const std::string line = what + (FRightMissing.load() ? " (without the right to reboot)" : "") + "\n";
    std::string note;
    if (!FRecordFile.empty()) {
      HANDLE file = ::CreateFileW(Utf8ToWide(FRecordFile).c_str(), FILE_APPEND_DATA,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
      DWORD written = 0;
      // One appending write per line, so lines from several processes never interleave.
      const bool ok = file != INVALID_HANDLE_VALUE &&
                      ::WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) &&
                      written == line.size();
      const DWORD error = ::GetLastError();
      if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
      if (ok) return;
      note = " (cannot write " + FRecordFile + ": " + WindowsErrorText(error) + ")";
    }
    WriteStandardError("Dry run: " + what + note + "\n");
  }

  const std::string FRecordFile;
  std::atomic<bool> FRightMissing{false};
};

}  // namespace

// Windows has no terminals to write to: the text goes to each user session's
// desktop instead.
void BroadcastToSessions(const std::string& text, const std::string&) { ShowInUserSessions(text); }

const char* PowerActionName(TPowerAction action) { return action == TPowerAction::Shutdown ? "shutdown" : "reboot"; }

std::unique_ptr<IPowerBackend> CreateSystemPowerBackend() { return std::make_unique<TSystemPowerBackend>(); }

std::unique_ptr<IPowerBackend> CreateDryRunPowerBackend(const std::string& recordFile) {
  return std::make_unique<TDryRunPowerBackend>(recordFile);
}

}  // namespace kelvane
