/*
 * Drives TServiceApplication's run against a scripted service. The fixture builds its event loop,
 * log stream and framework in member order, and each test scripts the start event. Each test then
 * checks Run's exit code, the order of start and stop events, the service status and what was
 * logged. A start that refuses or throws ends the run with 1. A stop request ends it with 0 after
 * a stop event, whether it comes from another thread, from inside the start or from SIGTERM.
 */
#include "KMX_uSvcFramework.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include "ucWindowsText.h"
#endif

#include <csignal>
#include <future>
#include <sstream>
#include <stdexcept>

#include "HostingPlatform.h"
#include "ucEventLoop.h"

namespace kelvane {
namespace {

// A service whose start and stop events are scripted by the test.
class TScriptedService final : public TService {
 public:
  TScriptedService() : TService("Scripted") {}

  // Called inside ServiceStart with the Started flag, so a test can refuse the start or block
  // inside it.
  std::function<void(bool&)> OnStart;
  std::vector<std::string> Events;
  std::thread::id StartThread;

  void ServiceStart(bool& Started) override {
    StartThread = std::this_thread::get_id();
    if (OnStart) OnStart(Started);
    // Recorded only after OnStart returns, so a start that throws leaves Events empty.
    Events.push_back(Started ? "started" : "refused");
  }
  void ServiceStop(bool& Stopped) override {
    Events.push_back("stopped");
    Stopped = true;
  }
};

class SvcFrameworkFixture : public ::testing::Test {
 protected:
  // FFramework takes FLoop and FLog in its constructor, so those members are declared before it;
  // AddService returns a reference to the owned service, which is cast back to reach the script.
  SvcFrameworkFixture() : FFramework(FLoop, FLog) {
    FService = static_cast<TScriptedService*>(&FFramework.AddService(std::make_unique<TScriptedService>()));
  }

  TEventLoop FLoop;
  std::ostringstream FLog;
  TServiceApplication FFramework;
  TScriptedService* FService;
};

TEST_F(SvcFrameworkFixture, RefusedStartEndsTheRunWithAFailureAndNoStopEvent) {
  KELVANE_SKIP_WITHOUT_OWN_SERVICE_MANAGER();
  FService->OnStart = [](bool& Started) { Started = false; };
  EXPECT_EQ(FFramework.Run(), 1);
  EXPECT_EQ(FService->Events, (std::vector<std::string> {"refused"}));
  EXPECT_EQ(FService->Status(), TServiceStatus::csStopped);
}

TEST_F(SvcFrameworkFixture, StartRunsOnTheServiceThreadAndAStopEndsTheRunCleanly) {
  KELVANE_SKIP_WITHOUT_OWN_SERVICE_MANAGER();
  FService->OnStart = [this](bool&) {
    // The main thread is free to serve work for the start meanwhile.
    bool servedOnMain = false;
    EXPECT_TRUE(FLoop.PostAndWait([&] { servedOnMain = FLoop.IsLoopThread(); }));
    EXPECT_TRUE(servedOnMain);
  };
  // The stop is requested only once the service reports csRunning, so it does not race the start.
  std::thread stopper([this] {
    while (FService->Status() != TServiceStatus::csRunning) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    FFramework.RequestStop();
  });
  EXPECT_EQ(FFramework.Run(), 0);
  stopper.join();
  // The start ran on a thread of its own, which is why a PostAndWait from inside it could be
  // served by the main loop.
  EXPECT_NE(FService->StartThread, std::this_thread::get_id());
  EXPECT_EQ(FService->Events, (std::vector<std::string> {"started", "stopped"}));
  EXPECT_EQ(FService->Status(), TServiceStatus::csStopped);
}

TEST_F(SvcFrameworkFixture, StopRequestedDuringTheStartWaitsForIt) {
  KELVANE_SKIP_WITHOUT_OWN_SERVICE_MANAGER();
  FService->OnStart = [this](bool&) {
    // The stop is requested while the start is still running; the expected events show that the
    // stop waits until the start finishes.
    FFramework.RequestStop();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  EXPECT_EQ(FFramework.Run(), 0);
  EXPECT_EQ(FService->Events, (std::vector<std::string> {"started", "stopped"}));
}

TEST_F(SvcFrameworkFixture, FailingStartIsReportedAndEndsTheRun) {
  KELVANE_SKIP_WITHOUT_OWN_SERVICE_MANAGER();
  FService->OnStart = [](bool&) { throw std::runtime_error("no certificate"); };
  EXPECT_EQ(FFramework.Run(), 1);
  EXPECT_EQ(FLog.str(), "Service failed on start: no certificate\n");
  EXPECT_TRUE(FService->Events.empty());
}

TEST_F(SvcFrameworkFixture, TerminationSignalIsTheStopControl) {
  KELVANE_SKIP_WITHOUT_OWN_SERVICE_MANAGER();
  std::thread signaller([this] {
    while (FService->Status() != TServiceStatus::csRunning) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Raised in this process, so the framework's signal handling turns it into the stop control
    // and logs the signal's name.
    std::raise(SIGTERM);
  });
  EXPECT_EQ(FFramework.Run(), 0);
  signaller.join();
  EXPECT_EQ(FService->Events, (std::vector<std::string> {"started", "stopped"}));
  EXPECT_NE(FLog.str().find("SIGTERM"), std::string::npos);
}

#ifdef _WIN32
// Started by hand, not by the service control manager: the dispatcher cannot
// connect, the system's reason is reported and the run ends with a failure
// before any start event.
TEST_F(SvcFrameworkFixture, RunOutsideTheServiceControlManagerEndsAtOnceWithTheReason) {
  EXPECT_EQ(FFramework.Run(), 1);
  EXPECT_TRUE(FService->Events.empty());
  EXPECT_EQ(FService->Status(), TServiceStatus::csStopped);
  EXPECT_EQ(FLog.str(), WindowsErrorText(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) + "\n");
}
#endif

}  // namespace
}  // namespace kelvane
