#include "KMX_uSvcFramework.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <exception>

#include "KMX_uCurrentException.h"
#include "ucEventLoop.h"
#include "ucPaths.h"
#include "ucProgramFile.h"
#include "ucWindowsText.h"

namespace kelvane {
namespace {

// How long a pending state may last before the next report of progress.
constexpr DWORD PendingWaitHintMs = 5000;
// A start takes as long as its certificate checks (and a first ACME order):
// progress is reported this often meanwhile, so that the service control
// manager and `net start` do not take the service for hung.
constexpr std::chrono::milliseconds StartProgressPeriod{2000};

// The framework whose Run() is connected to the service control manager; the
// dispatcher's entry point has no other way to find it.
std::atomic<TServiceApplication*> ConnectedFramework{nullptr};

// One error entry in the Windows event log under the source given.
void WriteEventLog(const std::string& Source, const std::string& Text) {
  HANDLE log = ::RegisterEventSourceW(nullptr, Utf8ToWide(Source).c_str());
  if (log == nullptr) return;
  const std::wstring text = Utf8ToWide(Text);
  LPCWSTR strings[] = {text.c_str()};
  ::ReportEventW(log, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
  ::DeregisterEventSource(log);
}

// Runs on the dispatcher's thread: it only hands the control on.
DWORD WINAPI ControlHandler(DWORD Control, DWORD, LPVOID, LPVOID Context) {
  auto* framework = static_cast<TServiceApplication*>(Context);
  switch (Control) {
    case SERVICE_CONTROL_STOP:
      framework->RequestStop();
      return NO_ERROR;
    case SERVICE_CONTROL_SHUTDOWN:
      framework->RequestShutdown();
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      // The service control manager keeps the last status reported.
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// The service's main function, on the thread the dispatcher makes for it.
// The first argument is the service's name; the start arguments follow.
void WINAPI ServiceMain(DWORD Argc, LPWSTR* Argv) {
  TServiceApplication* framework = ConnectedFramework.load();
  if (framework != nullptr && !framework->Services().empty()) {
    std::vector<std::string> arguments;
    for (DWORD i = 1; i < Argc && Argv != nullptr; ++i) arguments.push_back(WideToUtf8(Argv[i]));
    framework->ServiceThread(*framework->Services().front(), std::move(arguments));
  }
}

DWORD StateOf(TServiceStatus Status) {
  switch (Status) {
    case TServiceStatus::csStartPending:
      return SERVICE_START_PENDING;
    case TServiceStatus::csRunning:
      return SERVICE_RUNNING;
    case TServiceStatus::csStopPending:
      return SERVICE_STOP_PENDING;
    case TServiceStatus::csStopped:
      break;
  }
  return SERVICE_STOPPED;
}

}  // namespace

int TServiceApplication::Run() {
  if (FServices.empty()) return 0;
  {
    std::lock_guard lock(FMutex);
    FStopRequested = false;
    FShutdownRequested = false;
    FExitCode = 0;
    FCheckPoint = 0;
  }
  FStatusHandle = nullptr;
  ConnectedFramework = this;
  // The service's own process: the name in the table is not looked at, but
  // it is the service's.
  std::wstring name = Utf8ToWide(FServices.front()->Name());
  DWORD dispatchError = 0;
  // The dispatcher returns once the service has reported itself stopped
  // (or at once, when the process was not started by the service control
  // manager); the main thread serves the loop until then.
  FLoop.Post([this, &name, &dispatchError] {
    FThread = std::thread([this, &name, &dispatchError] {
      SERVICE_TABLE_ENTRYW table[] = {{name.data(), ServiceMain}, {nullptr, nullptr}};
      if (!::StartServiceCtrlDispatcherW(table)) dispatchError = ::GetLastError();
      FLoop.Quit(0);
    });
  });
  FLoop.Run();
  if (FThread.joinable()) FThread.join();
  ConnectedFramework = nullptr;
  FStatusHandle = nullptr;
  if (dispatchError != 0) {
    const std::string text = WindowsErrorText(dispatchError);
    WriteEventLog(ExtractFileName(ProgramFilePath()), text);
    FLog << text << std::endl;
    return 1;
  }
  std::lock_guard lock(FMutex);
  return FExitCode;
}

void TServiceApplication::SetStatus(TService& Service, TServiceStatus Status) {
  Service.SetStatus(Status);
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = StateOf(Status);
  // Only a running service takes controls; pause is never offered.
  status.dwControlsAccepted =
      Status == TServiceStatus::csRunning ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  {
    std::lock_guard lock(FMutex);
    if (FStatusHandle == nullptr) return;
    const bool pending = Status == TServiceStatus::csStartPending || Status == TServiceStatus::csStopPending;
    FCheckPoint = pending ? FCheckPoint + 1 : 0;
    status.dwCheckPoint = FCheckPoint;
    status.dwWaitHint = pending ? PendingWaitHintMs : 0;
    if (Status == TServiceStatus::csStopped && FExitCode != 0) {
      status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
      status.dwServiceSpecificExitCode = static_cast<DWORD>(FExitCode);
    }
    if (::SetServiceStatus(static_cast<SERVICE_STATUS_HANDLE>(FStatusHandle), &status)) return;
  }
  WriteEventLog(Service.Name(), WindowsErrorText(::GetLastError()));
}

void TServiceApplication::ServiceThread(TService& Service, std::vector<std::string> StartArguments) {
  FStartArguments = std::move(StartArguments);
  SERVICE_STATUS_HANDLE handle =
      ::RegisterServiceCtrlHandlerExW(Utf8ToWide(Service.Name()).c_str(), ControlHandler, this);
  if (handle == nullptr) {
    WriteEventLog(Service.Name(), WindowsErrorText(::GetLastError()));
    return;
  }
  {
    std::lock_guard lock(FMutex);
    FStatusHandle = handle;
  }
  SetStatus(Service, TServiceStatus::csStartPending);
  bool started = true;
  {
    std::mutex progressMutex;
    std::condition_variable progressSignal;
    bool startDone = false;
    std::thread progress([&] {
      std::unique_lock lock(progressMutex);
      while (!progressSignal.wait_for(lock, StartProgressPeriod, [&] { return startDone; })) {
        lock.unlock();
        SetStatus(Service, TServiceStatus::csStartPending);
        lock.lock();
      }
    });
    try {
      Service.ServiceStart(started);
    } catch (...) {
      const std::string text = "Service failed on start: " + CurrentExceptionMessage();
      WriteEventLog(Service.Name(), text);
      FLog << text << std::endl;
      started = false;
    }
    {
      std::lock_guard lock(progressMutex);
      startDone = true;
    }
    progressSignal.notify_all();
    progress.join();
  }
  if (!started) {
    {
      std::lock_guard lock(FMutex);
      FExitCode = 1;
    }
    SetStatus(Service, TServiceStatus::csStopped);
    return;
  }
  SetStatus(Service, TServiceStatus::csRunning);
  bool shutdown = false;
  {
    std::unique_lock lock(FMutex);
    FStopSignal.wait(lock, [this] { return FStopRequested; });
    shutdown = FShutdownRequested;
  }
  SetStatus(Service, TServiceStatus::csStopPending);
  bool stopped = true;
  try {
    // At system shutdown there is no stop event: the system ends the process.
    if (!shutdown) Service.ServiceStop(stopped);
  } catch (...) {
    const std::string text = "Service failed on stop: " + CurrentExceptionMessage();
    WriteEventLog(Service.Name(), text);
    FLog << text << std::endl;
    std::lock_guard lock(FMutex);
    FExitCode = 1;
  }
  SetStatus(Service, TServiceStatus::csStopped);
}

}  // namespace kelvane
