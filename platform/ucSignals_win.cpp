#include "ucSignals.h"

// Windows has no SIGTERM from a service manager: a console program is asked
// to end through its console control handler (Ctrl-C, Ctrl-Break, the
// console closing, log-off, shutdown). The C runtime's SIGINT and SIGTERM
// (raise) count too. Both report into a queue that a thread of our own
// hands to the callback, as on Linux.

#include <windows.h>

#include <atomic>
#include <csignal>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace kelvane {
namespace {

std::atomic<bool> WatcherExists{false};

// Made once and never closed, so a handler still running while a watcher
// goes away never signals a handle that has been reused.
HANDLE PendingEvent() {
  static const HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  return event;
}

// Signal numbers waiting to be handed over, at most a few.
std::atomic<unsigned> PendingInt{0};
std::atomic<unsigned> PendingTerm{0};

void Report(int signalNumber) {
  (signalNumber == SIGINT ? PendingInt : PendingTerm).fetch_add(1);
  ::SetEvent(PendingEvent());
}

BOOL WINAPI OnConsoleControl(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      Report(SIGINT);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      Report(SIGTERM);
      return TRUE;
    default:
      return FALSE;
  }
}

extern "C" void OnRuntimeSignal(int signalNumber) {
  // The C runtime resets the handler before it calls it.
  std::signal(signalNumber, OnRuntimeSignal);
  Report(signalNumber);
}

}  // namespace

struct TTerminationSignals::Impl {
  HANDLE Stop = nullptr;
  void (*OldInt)(int) = SIG_DFL;
  void (*OldTerm)(int) = SIG_DFL;
  std::thread Watcher;
};

TTerminationSignals::TTerminationSignals(std::function<void(const std::string& SignalName)> onSignal)
    : FImpl(std::make_unique<Impl>()) {
  if (WatcherExists.exchange(true)) throw std::logic_error("a termination signal watcher already exists");
  FImpl->Stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (FImpl->Stop == nullptr || PendingEvent() == nullptr) {
    WatcherExists = false;
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "signal event");
  }
  // Requests from an earlier watcher's time are not this watcher's business.
  PendingInt = 0;
  PendingTerm = 0;
  ::ResetEvent(PendingEvent());
  FImpl->OldInt = std::signal(SIGINT, OnRuntimeSignal);
  FImpl->OldTerm = std::signal(SIGTERM, OnRuntimeSignal);
  ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);

  HANDLE stop = FImpl->Stop;
  FImpl->Watcher = std::thread([stop, onSignal = std::move(onSignal)] {
    HANDLE waits[2] = {stop, PendingEvent()};
    for (;;) {
      const DWORD woke = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
      if (woke != WAIT_OBJECT_0 + 1) return;
      for (unsigned n = PendingInt.exchange(0); n > 0; --n) onSignal("SIGINT");
      for (unsigned n = PendingTerm.exchange(0); n > 0; --n) onSignal("SIGTERM");
    }
  });
}

TTerminationSignals::~TTerminationSignals() {
  ::SetConsoleCtrlHandler(OnConsoleControl, FALSE);
  std::signal(SIGINT, FImpl->OldInt);
  std::signal(SIGTERM, FImpl->OldTerm);
  ::SetEvent(FImpl->Stop);
  FImpl->Watcher.join();
  ::CloseHandle(FImpl->Stop);
  WatcherExists = false;
}

}  // namespace kelvane
