#include "KMX_uSvcFramework.h"

// What the service framework does alike on every system; how it meets the
// system's service manager is in KMX_uSvcFramework_<system>.cpp.

namespace kelvane {

TServiceApplication::TServiceApplication(TEventLoop& Loop, std::ostream& Log) : FLoop(Loop), FLog(Log) {}

TServiceApplication::~TServiceApplication() {
  if (FThread.joinable()) {
    RequestStop();
    FThread.join();
  }
}

TService& TServiceApplication::AddService(std::unique_ptr<TService> Service) {
  FServices.push_back(std::move(Service));
  return *FServices.back();
}

void TServiceApplication::RequestStop() {
  {
    std::lock_guard lock(FMutex);
    FStopRequested = true;
  }
  FStopSignal.notify_all();
}

void TServiceApplication::RequestShutdown() {
  {
    std::lock_guard lock(FMutex);
    FStopRequested = true;
    FShutdownRequested = true;
  }
  FStopSignal.notify_all();
}

}  // namespace kelvane
