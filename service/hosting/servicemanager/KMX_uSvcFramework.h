#pragma once

// The service framework: runs the service object for the system's service
// manager. The start event runs on a service thread while the main thread
// serves its event loop; a true verdict lets the service run, a false one ends
// the run with a failure status. The stop control raises the stop event and
// the run ends; the system's shutdown control ends it without the stop event.
// - systemd (KMX_uSvcFramework_linux.cpp): the service runs in the
//   foreground as a Type=notify service; READY=1 and STOPPING=1 go to
//   systemd, SIGTERM and SIGINT are the stop control.
// - Windows (KMX_uSvcFramework_win.cpp): the service control manager's
//   dispatcher on a thread of its own, the control handler, the states from
//   start pending to stopped with SetServiceStatus. A program started with
//   /SERVICE by hand cannot connect: the reason goes to the event log and the
//   run ends at once.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "KMX_uSvcService.h"

namespace kelvane {

class TEventLoop;

class TServiceApplication {
 public:
  TServiceApplication(TEventLoop& Loop, std::ostream& Log);
  ~TServiceApplication();
  TServiceApplication(const TServiceApplication&) = delete;
  TServiceApplication& operator=(const TServiceApplication&) = delete;

  // Takes the service object over; the framework owns it until it goes away.
  TService& AddService(std::unique_ptr<TService> Service);
  const std::vector<std::unique_ptr<TService>>& Services() const { return FServices; }

  const std::string& Title() const { return FTitle; }
  void SetTitle(const std::string& Title) { FTitle = Title; }

  // Runs the first service until it stops; the main thread serves the event
  // loop meanwhile. Answers the process exit status: 0 after a clean stop,
  // 1 after a refused or failed start, a failed stop, or (Windows) when the
  // service control manager could not be reached.
  int Run();

  // The stop control. Any thread; a stop before the start has finished is
  // carried out once the service runs, and ignored when it never runs.
  void RequestStop();

  // The system's shutdown control: like a stop, but without the stop event.
  void RequestShutdown();

  // The service thread's work, from the start event to the stopped state,
  // with the arguments the service manager passed with the start request.
  // Public for the Windows dispatcher's entry point only.
  void ServiceThread(TService& Service, std::vector<std::string> StartArguments = {});

  // The arguments of the current start request (Windows: `sc start NAME
  // ARG...`; systemd passes none). Set before the start event and kept until
  // the next start; read them on the service thread or after the start.
  const std::vector<std::string>& StartArguments() const { return FStartArguments; }

 private:
  // The running service's status, reported to the service manager as well.
  void SetStatus(TService& Service, TServiceStatus Status);

  TEventLoop& FLoop;
  std::ostream& FLog;
  std::string FTitle;
  std::vector<std::unique_ptr<TService>> FServices;
  std::vector<std::string> FStartArguments;
  std::thread FThread;
  std::mutex FMutex;
  std::condition_variable FStopSignal;
  bool FStopRequested = false;
  bool FShutdownRequested = false;
  int FExitCode = 0;
  // Windows: the service control manager's handle for status reports, and
  // the progress counter of a pending state.
  void* FStatusHandle = nullptr;
  unsigned long FCheckPoint = 0;
};

}  // namespace kelvane
