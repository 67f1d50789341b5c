#include "ucPower.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <sys/capability.h>
#include <unistd.h>
#include <utmpx.h>

#include <cstring>
#endif

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "TempDir.h"

namespace kelvane {
namespace {

#ifndef _WIN32
// Whether the process's permitted set holds CAP_SYS_BOOT, read from the
// kernel's own report rather than through libcap.
bool RebootPermitted() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("CapPrm:", 0) == 0) {
      const unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
      return (mask >> CAP_SYS_BOOT) & 1u;
    }
  }
  return false;
}

bool RebootEffectiveOnThisThread() {
  std::ifstream status("/proc/thread-self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("CapEff:", 0) == 0) {
      const unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
      return (mask >> CAP_SYS_BOOT) & 1u;
    }
  }
  return false;
}

#endif

TEST(ucPower, DryRunRecordsEachForcedActionAsALine) {
  testing::TempDir dir;
  const std::string record = dir.WriteFile("power.log", "earlier\n");
  std::unique_ptr<IPowerBackend> power = CreateDryRunPowerBackend(record);
  power->EnableShutdownRight();
  power->NotifySessions(TPowerAction::Reboot);
  EXPECT_EQ(testing::ReadFile(record), "earlier\n");
  power->Force(TPowerAction::Reboot);
  power->Force(TPowerAction::Shutdown);
  EXPECT_EQ(testing::ReadFile(record), "earlier\nreboot\nshutdown\n");

  // The orderly kind is recorded as such.
  power->Graceful(TPowerAction::Reboot);
  power->Graceful(TPowerAction::Shutdown);
  EXPECT_EQ(testing::ReadFile(record), "earlier\nreboot\nshutdown\ngraceful reboot\ngraceful shutdown\n");

  // The file is made when it does not exist yet.
  const std::string fresh = dir.Path() + "fresh.log";
  CreateDryRunPowerBackend(fresh)->Force(TPowerAction::Shutdown);
  EXPECT_EQ(testing::ReadFile(fresh), "shutdown\n");
}

TEST(ucPower, DryRunWithoutFileReportsOnStderr) {
  ::testing::internal::CaptureStderr();
  CreateDryRunPowerBackend("")->Force(TPowerAction::Reboot);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Dry run: reboot\n");

  testing::TempDir dir;
  ::testing::internal::CaptureStderr();
  CreateDryRunPowerBackend(dir.Path() + "missing/folder/power.log")->Force(TPowerAction::Shutdown);
  const std::string text = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(text.rfind("Dry run: shutdown (cannot write ", 0), 0u) << text;
}

#ifndef _WIN32
TEST(ucPower, ShutdownRightFollowsWhatTheProcessIsPermitted) {
  const bool permitted = RebootPermitted();
  EXPECT_EQ(CreateSystemPowerBackend()->EnableShutdownRight(), permitted);
  EXPECT_EQ(RebootEffectiveOnThisThread(), permitted);
  // A dry run goes on without the right, and says so in its record.
  EXPECT_TRUE(CreateDryRunPowerBackend("")->EnableShutdownRight());
}

TEST(ucPower, ShutdownRightIsRefusedWithoutThePermission) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        cap_t caps = cap_get_proc();
        cap_value_t bootRight = CAP_SYS_BOOT;
        cap_set_flag(caps, CAP_EFFECTIVE, 1, &bootRight, CAP_CLEAR);
        cap_set_flag(caps, CAP_PERMITTED, 1, &bootRight, CAP_CLEAR);
        const bool dropped = cap_set_proc(caps) == 0;
        cap_free(caps);
        if (!dropped || RebootPermitted()) std::_Exit(2);
        if (CreateSystemPowerBackend()->EnableShutdownRight()) std::_Exit(1);
        const std::string record = ::testing::TempDir() + "power-without-right.log";
        std::remove(record.c_str());
        std::unique_ptr<IPowerBackend> dryRun = CreateDryRunPowerBackend(record);
        if (!dryRun->EnableShutdownRight()) std::_Exit(3);
        dryRun->Force(TPowerAction::Reboot);
        std::ifstream in(record);
        std::string line;
        std::getline(in, line);
        std::_Exit(line == "reboot (without the right to reboot)" ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

// A terminal of its own, with a session list that names it as a user's login.
class TTestTerminal {
 public:
  explicit TTestTerminal(const std::string& sessionList) : FSessionList(sessionList) {
    FMaster = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (FMaster < 0 || ::grantpt(FMaster) != 0 || ::unlockpt(FMaster) != 0) return;
    const std::string device = ::ptsname(FMaster);
    // The line as a session list names it: the device below /dev/.
    utmpx entry{};
    entry.ut_type = USER_PROCESS;
    entry.ut_pid = ::getpid();
    std::strncpy(entry.ut_line, device.c_str() + 5, sizeof entry.ut_line - 1);
    std::strncpy(entry.ut_user, "tester", sizeof entry.ut_user - 1);
    // A login that is not a user's (the runlevel) is passed over.
    utmpx runLevel{};
    runLevel.ut_type = RUN_LVL;
    std::strncpy(runLevel.ut_line, device.c_str() + 5, sizeof runLevel.ut_line - 1);
    std::FILE* file = std::fopen(sessionList.c_str(), "wb");
    if (file == nullptr) return;
    std::fwrite(&runLevel, sizeof runLevel, 1, file);
    std::fwrite(&entry, sizeof entry, 1, file);
    std::fclose(file);
    FReady = true;
  }
  ~TTestTerminal() {
    if (FMaster >= 0) ::close(FMaster);
  }
  bool Ready() const { return FReady; }

  // What reached the terminal within a moment.
  std::string Read() const {
    std::string text;
    pollfd ready{FMaster, POLLIN, 0};
    while (::poll(&ready, 1, text.empty() ? 2000 : 100) > 0) {
      char buffer[512];
      const ssize_t count = ::read(FMaster, buffer, sizeof buffer);
      if (count <= 0) break;
      text.append(buffer, static_cast<std::size_t>(count));
    }
    return text;
  }

 private:
  const std::string FSessionList;
  int FMaster = -1;
  bool FReady = false;
};

TEST(ucPower, TheUsersTerminalsGetTheScheduledWarningsUnderTheBroadcastHeading) {
  testing::TempDir dir;
  TTestTerminal terminal(dir.Path() + "utmp");
  ASSERT_TRUE(terminal.Ready());
  // The terminal's line discipline adds a CR before each LF, so the texts
  // are compared without CRs. A warning and the cancellation arrive one
  // after the other.
  const auto withoutCr = [](std::string text) {
    std::erase(text, '\r');
    return text;
  };
  for (const std::string text : {"The system will reboot at 16:00 (in 10 minutes).\r\nBack at ten",
                                 "The scheduled reboot was cancelled."}) {
    BroadcastToSessions(text, dir.Path() + "utmp");
    const std::string shown = withoutCr(terminal.Read());
    EXPECT_NE(shown.find("Broadcast message from the Kelvane service:\n" + withoutCr(text) + "\n"), std::string::npos)
        << shown;
  }
  // A session list that cannot be read reaches no one, and nothing breaks.
  BroadcastToSessions("lost", dir.Path() + "missing");
  // The system's own list is read again afterwards; the dry run writes nothing.
  CreateDryRunPowerBackend("")->TellSessions("not for terminals");
  EXPECT_EQ(terminal.Read(), "");
}

#else
// The right on Windows is the token's shutdown privilege, which a test cannot
// take away from its own process; a dry run goes on either way.
TEST(ucPower, DryRunGoesOnWhateverTheShutdownPrivilege) {
  EXPECT_TRUE(CreateDryRunPowerBackend("")->EnableShutdownRight());
}
#endif

}  // namespace
}  // namespace kelvane
