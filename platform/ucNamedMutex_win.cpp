#include "ucNamedMutex.h"

// A Windows named mutex. The kernel hands a mutex whose holder died to the
// next waiter as "abandoned": it counts as obtained. A mutex belongs to the
// thread that took it and may be taken again by that thread; two objects of
// one name in one process must still exclude each other, so the names held
// in this process are kept in a list of their own as well.

#include <windows.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "ucOpenSecurity_win.h"
#include "ucWindowsText.h"

namespace kelvane {
namespace {

std::mutex HeldLock;
std::set<std::string>& HeldNames() {
  static std::set<std::string> names;
  return names;
}

// Kernel object names may not hold a backslash (it separates namespaces);
// the rest passes as it stands, up to the length the kernel takes.
std::string ObjectName(std::string_view name) {
  std::string result = "Kelvane_";
  for (char c : name) result += c == '\\' ? '/' : c;
  if (result.size() > 200) {
    std::uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : name) hash = (hash ^ c) * 1099511628211ull;
    result = result.substr(0, 183) + "-" + std::to_string(hash);
  }
  return result;
}

}  // namespace

struct TNamedMutex::Impl {
  std::string Name;
  HANDLE Handle = nullptr;
  bool Held = false;
};

TNamedMutex::TNamedMutex(std::string_view Name) : FImpl(std::make_unique<Impl>()) {
  FImpl->Name = LockFilePath(Name);
}

TNamedMutex::~TNamedMutex() { Release(); }

std::string TNamedMutex::LockFilePath(std::string_view Name) { return ObjectName(Name); }

TLockWaitResult TNamedMutex::Acquire(std::chrono::milliseconds Timeout, std::string& Error) {
  Error.clear();
  if (IsHeld()) return TLockWaitResult::Acquired;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::max(Timeout, std::chrono::milliseconds(0));
  // First this process's own holders, in short steps.
  std::chrono::milliseconds pause(1);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(HeldLock);
      if (HeldNames().insert(FImpl->Name).second) break;
    }
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return TLockWaitResult::TimedOut;
    std::this_thread::sleep_for(std::min(pause, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                                                    std::chrono::milliseconds(1)));
    pause = std::min(pause * 2, std::chrono::milliseconds(25));
  }
  const auto forget = [this] {
    std::lock_guard<std::mutex> lock(HeldLock);
    HeldNames().erase(FImpl->Name);
  };
  static TOpenSecurity open;
  FImpl->Handle = ::CreateMutexW(&open.Attributes, FALSE, Utf8ToWide(FImpl->Name).c_str());
  if (FImpl->Handle == nullptr) {
    Error = FImpl->Name + ": " + WindowsErrorText(::GetLastError());
    forget();
    return TLockWaitResult::Failed;
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  const DWORD waited = ::WaitForSingleObject(FImpl->Handle, static_cast<DWORD>(std::max<long long>(left, 0)));
  if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
    FImpl->Held = true;
    return TLockWaitResult::Acquired;
  }
  const DWORD error = ::GetLastError();
  ::CloseHandle(FImpl->Handle);
  FImpl->Handle = nullptr;
  forget();
  if (waited == WAIT_TIMEOUT) return TLockWaitResult::TimedOut;
  Error = FImpl->Name + ": " + WindowsErrorText(error);
  return TLockWaitResult::Failed;
}

// Must run on the thread that acquired: a Windows mutex belongs to its thread.
void TNamedMutex::Release() {
  if (!FImpl->Held) return;
  ::ReleaseMutex(FImpl->Handle);
  ::CloseHandle(FImpl->Handle);
  FImpl->Handle = nullptr;
  FImpl->Held = false;
  std::lock_guard<std::mutex> lock(HeldLock);
  HeldNames().erase(FImpl->Name);
}

bool TNamedMutex::IsHeld() const { return FImpl->Held; }

}  // namespace kelvane
