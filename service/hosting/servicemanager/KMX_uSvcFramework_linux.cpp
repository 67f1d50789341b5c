/*
 * Runs the service in the foreground under systemd. Run resets the flags, turns termination
 * signals into RequestStop, starts ServiceThread from inside the loop and serves the loop until
 * that thread quits it. ServiceThread runs the start event and sends READY=1, then waits on
 * FStopSignal. After a stop it sends STOPPING=1 and runs the stop event unless this is a shutdown.
 * FExitCode, kept under FMutex, carries the result back to Run.
 */
#include "KMX_uSvcFramework.h"

#include <exception>

#include "KMX_uCurrentException.h"
#include "ucEventLoop.h"
#include "ucSignals.h"
#include "ucSystemd.h"

namespace kelvane {

int TServiceApplication::Run() {
  if (FServices.empty()) return 0;
  TService& service = *FServices.front();
  {
    std::lock_guard lock(FMutex);
    // A stop requested before Run is forgotten here.
    FStopRequested = false;
    FShutdownRequested = false;
    FExitCode = 0;
  }
  TTerminationSignals signals([this](const std::string& SignalName) {
    // The signal callback only posts, so the log line and the stop request happen on the main
    // thread.
    FLoop.Post([this, SignalName] {
      FLog << "Stop requested (" << SignalName << ")" << std::endl;
      RequestStop();
    });
  });
  // The service thread starts from within the loop, so its first call to the
  // main thread finds the loop running.
  FLoop.Post([this, &service] { FThread = std::thread([this, &service] { ServiceThread(service); }); });
  FLoop.Run();
  if (FThread.joinable()) FThread.join();
  std::lock_guard lock(FMutex);
  return FExitCode;
}

void TServiceApplication::SetStatus(TService& Service, TServiceStatus Status) { Service.SetStatus(Status); }

void TServiceApplication::ServiceThread(TService& Service, std::vector<std::string> StartArguments) {
  FStartArguments = std::move(StartArguments);
  SetStatus(Service, TServiceStatus::csStartPending);
  bool started = true;
  try {
    Service.ServiceStart(started);
  } catch (...) {
    FLog << "Service failed on start: " << CurrentExceptionMessage() << std::endl;
    started = false;
  }
  // A refused or thrown start never sends READY=1; exit status 1.
  if (!started) {
    SetStatus(Service, TServiceStatus::csStopped);
    {
      std::lock_guard lock(FMutex);
      FExitCode = 1;
    }
    FLoop.Quit(1);
    return;
  }
  SetStatus(Service, TServiceStatus::csRunning);
  NotifyServiceManager("READY=1");
  bool shutdown = false;
  {
    std::unique_lock lock(FMutex);
    // The predicate also catches a stop requested during the start, before this wait began.
    FStopSignal.wait(lock, [this] { return FStopRequested; });
    shutdown = FShutdownRequested;
  }
  SetStatus(Service, TServiceStatus::csStopPending);
  NotifyServiceManager("STOPPING=1");
  bool stopped = true;
  try {
    // A thrown stop event still ends in the stopped state, but with exit status 1.
    if (!shutdown) Service.ServiceStop(stopped);
  } catch (...) {
    FLog << "Service failed on stop: " << CurrentExceptionMessage() << std::endl;
    std::lock_guard lock(FMutex);
    FExitCode = 1;
  }
  SetStatus(Service, TServiceStatus::csStopped);
  // Ends Run's loop; Run answers FExitCode, not this value.
  FLoop.Quit(0);
}

}  // namespace kelvane
