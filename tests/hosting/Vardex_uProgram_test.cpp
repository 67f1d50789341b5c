/*
 * Drives RunVardex, the program's entry routine, in three ways. First, in this process, with a
 * fake main module, fixed version texts and string streams for output. Second, as separate
 * processes of a fake build that is steered by KELVANE_ environment variables and appends each
 * main-module call to its /DRYRUN record file. Third, as the shipped program writing a systemd
 * unit. Services report through a notification socket, and the instance numbers of running copies
 * are read back with ServedInstanceNumbers. UniqueProduct gives each run its own product name, so
 * tests never share instance numbers.
 */
#include "Vardex_uProgram.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <sstream>

#include "ChildProcess.h"
#include "FakeMainModule.h"
#include "KMX_uMultiTypeAppDiagLog.h"
#include "TempDir.h"
#include "ucPaths.h"
#include "ucText.h"

namespace kelvane {
namespace {

using namespace std::chrono_literals;
using kelvane::testing::ReadFile;
using kelvane::testing::RunChild;
using kelvane::testing::ServedInstanceNumbers;
using kelvane::testing::TChildProcess;
using kelvane::testing::TempDir;
using kelvane::testing::TFakeMainModule;
using kelvane::testing::TNotifySocket;
using kelvane::testing::WaitUntil;

// Both program paths are fixed at build time.
const std::string FakeProgram = VARDEX_FAKE_PATH;
const std::string RealProgram = VARDEX_PROGRAM_PATH;
// The listener's default terminate wait time: a stop must not take longer.
constexpr auto TerminateWaitTime = 5000ms;

// A name unique to this process and call. For process id 4711 the calls give "KelvaneRun4711x0",
// then "KelvaneRun4711x1"; the atomic counter keeps the numbers distinct across threads.
std::string UniqueProduct() {
  static std::atomic<int> counter {0};
  return "KelvaneRun" + std::to_string(::getpid()) + "x" + std::to_string(counter++);
}

// An empty result means systemd-analyze is absent, and the unit check below then skips
// verification.
std::string SystemdAnalyze() {
  for (const char* path : {"/usr/bin/systemd-analyze", "/bin/systemd-analyze"}) {
    if (std::filesystem::exists(path)) return path;
  }
  return {};
}

// The program run in this process, with a fake main module and the program
// file in a temporary folder.
class InProcessFixture : public ::testing::Test {
 protected:
  // Both streams are cleared first, so a test sees only this run's output.
  int Run(const TCommandLine& args) {
    FOut.str("");
    FErr.str("");
    TProgramSetup setup;
    setup.Args = args;
    setup.ProgramPath = FFolder.Path() + "vardex";
    // Unknown keys get the unknown marker.
    setup.VersionInfo.GetVersionInfoString = [](const std::string& Key) -> std::string {
      if (Key == "ProductName") return "Kelvane";
      if (Key == "ServiceName") return "Vardex";
      if (Key == "DisplayName") return "Kelvane";
      return UnknownVersionValue;
    };
    setup.VersionInfo.GetFileVersionText = [](bool Short) -> std::string { return Short ? "4.5" : "4.5.0.8"; };
    // Each run builds a fresh fake module with default behaviour and a callback that drops its
    // messages.
    setup.MainModuleFactory = [](TEventLoop&, const TServiceOptions& Options) {
      return std::make_unique<TFakeMainModule>(kelvane::testing::TFakeBehaviour {}, Options, [](const std::string&) {});
    };
    // Units go to the temporary folder and systemctl is never called, so installing and
    // uninstalling touch only files.
    setup.UnitFolder = FFolder.Path() + "units";
    setup.UseSystemctl = false;
    setup.Out = &FOut;
    setup.Err = &FErr;
    return RunVardex(setup);
  }

  TempDir FFolder;
  std::ostringstream FOut;
  std::ostringstream FErr;
};

TEST_F(InProcessFixture, HelpAndVersionAnswerAndEnd) {
  EXPECT_EQ(Run({"--version"}), 0);
  EXPECT_EQ(FOut.str(), "vardex (Kelvane) 4.5.0.8\n");
  // Any help switch wins over /INSTALL: usage is printed and no unit is written.
  for (const char* help : {"--help", "-h", "/?", "/HELP"}) {
    EXPECT_EQ(Run({"/INSTALL", help}), 0);
    // rfind at position 0 returning 0 means the output starts with the usage line.
    EXPECT_EQ(FOut.str().rfind("Usage: vardex [MODE] [OPTION]...\n", 0), 0u) << help;
    EXPECT_FALSE(std::filesystem::exists(FFolder.Path() + "units/Vardex.service"));
  }
}

TEST_F(InProcessFixture, InstallAndUninstallTellWhatTheyDidAndRepeatQuietly) {
  std::filesystem::create_directories(FFolder.Path() + "units");
  EXPECT_EQ(Run({"--install", "/ServiceName=Main", "/DisplayName=Test"}), 0);
  EXPECT_EQ(FOut.str(), "Service installed successfully\n");
  const std::string unit = ReadFile(FFolder.Path() + "units/Main.service");
  // The unit starts the program from its folder with /SERVICE followed by the install's own
  // switches.
  EXPECT_NE(unit.find("ExecStart=\"" + FFolder.Path() + "vardex\" /SERVICE /ServiceName=Main /DisplayName=Test\n"),
            std::string::npos);
  EXPECT_NE(unit.find("Description=Test\n"), std::string::npos);

  // A repeated install, even with another display name, prints nothing and keeps the unit as it
  // was. Only the diagnostic log notes it.
  EXPECT_EQ(Run({"/INSTALL", "/ServiceName=Main", "/DisplayName=Other"}), 0);
  EXPECT_EQ(FOut.str() + FErr.str(), "");
  EXPECT_EQ(ReadFile(FFolder.Path() + "units/Main.service"), unit);
  // The log's path comes from the program path and today's local date. The log is written in
  // UTF-16LE, so the expected text is converted before searching.
  const std::string log = ReadFile(DiagnosticLogPath(FFolder.Path() + "vardex", ToLocalTime(SystemClock()())));
  EXPECT_NE(log.find(Utf8ToUtf16LE("\t(info)\t\tservice is already installed\r\n")), std::string::npos);

  // Switches are accepted with "-", "--" or "/" and in any letter case.
  EXPECT_EQ(Run({"-UNINSTALL", "/ServiceName=Main"}), 0);
  EXPECT_EQ(FOut.str(), "Service uninstalled successfully\n");
  EXPECT_FALSE(std::filesystem::exists(FFolder.Path() + "units/Main.service"));
  EXPECT_EQ(Run({"/UNINSTALL", "/ServiceName=Main"}), 0);
  EXPECT_EQ(FOut.str() + FErr.str(), "");

  // Both switches together install.
  EXPECT_EQ(Run({"/UNINSTALL", "/INSTALL"}), 0);
  // With no /ServiceName the unit takes the version info's service name, Vardex.
  EXPECT_EQ(FOut.str(), "Service installed successfully\n");
  EXPECT_TRUE(std::filesystem::exists(FFolder.Path() + "units/Vardex.service"));
}

TEST_F(InProcessFixture, FailuresEndWithAFailureStatusAndSayWhy) {
  // A file where the unit folder should be makes writing the unit fail.
  FFolder.WriteFile("units", "a file, not a folder");
  // /SILENT keeps standard output empty, but the failure still reaches standard error.
  EXPECT_EQ(Run({"/INSTALL", "/SILENT"}), 1);
  EXPECT_EQ(FOut.str(), "");
  EXPECT_EQ(FErr.str().rfind("Service \"Kelvane\" failed to install with error: \"Cannot write ", 0), 0u) << FErr.str();

  // A service name with a space is refused before any start.
  EXPECT_EQ(Run({"/SERVICE", "/ServiceName=My Service"}), 1);
  EXPECT_EQ(FErr.str(), "''My Service'' is not a valid component name\n");
}

// Real processes of the program with the fake main module.
class ProcessFixture : public ::testing::Test {
 protected:
  // KELVANE_TEST_PRODUCT names the product and KELVANE_UNIT_DIR points units into the temporary
  // folder; an optional extra variable steers the fake.
  std::vector<std::string> Environment(const std::string& product, const std::string& extra = {}) const {
    std::vector<std::string> environment {"KELVANE_TEST_PRODUCT=" + product, "KELVANE_UNIT_DIR=" + FFolder.Path()};
    if (!extra.empty()) environment.push_back(extra);
    return environment;
  }
  std::string RecordFile() const { return FFolder.Path() + "record.txt"; }
  std::string Record() const { return ReadFile(RecordFile()); }

  TempDir FFolder;
};

// KELVANE_FAKE_START=fail makes start fail. The module is still created, started and destroyed,
// the status is 1 and no READY=1 is sent.
TEST_F(ProcessFixture, RefusedServiceStartEndsWithAFailureStatusAndNoReadyMessage) {
  TNotifySocket notify(FFolder.Path() + "notify");
  auto environment = Environment(UniqueProduct(), "KELVANE_FAKE_START=fail");
  environment.push_back("NOTIFY_SOCKET=" + notify.Path());
  const auto result = RunChild(FakeProgram, {"/SERVICE", "/DRYRUN=" + RecordFile()}, environment, FFolder.Path());
  EXPECT_EQ(result.Status, 1) << result.Stderr;
  EXPECT_NE(result.Stderr.find("Start-up failed: Certificate files are missing"), std::string::npos) << result.Stderr;
  EXPECT_EQ(Record(), "create dryrun=1 file=" + RecordFile() + "\nstart\ndestroy\n");
  // Receive with no wait returns an empty text when nothing is waiting.
  EXPECT_EQ(notify.Receive(0ms), "");
}

TEST_F(ProcessFixture, ServiceReportsReadyAndStopsCleanlyOnATerminationSignal) {
  for (const int signal : {SIGTERM, SIGINT}) {
    std::filesystem::remove(RecordFile());
    // Each signal gets its own socket and product, so the two runs cannot see each other's
    // messages or numbers.
    TNotifySocket notify(FFolder.Path() + "notify" + std::to_string(signal));
    auto environment = Environment(UniqueProduct());
    environment.push_back("NOTIFY_SOCKET=" + notify.Path());
    TChildProcess service(FakeProgram, {"--service", "/DRYRUN=" + RecordFile()}, environment, FFolder.Path());
    ASSERT_EQ(notify.Receive(60s), "READY=1") << service.Stderr();
    EXPECT_TRUE(service.Running());
    EXPECT_EQ(Record(), "create dryrun=1 file=" + RecordFile() + "\nstart\n");

    service.Signal(signal);
    // STOPPING=1 and the exit must both come within the listener's terminate wait.
    EXPECT_EQ(notify.Receive(TerminateWaitTime), "STOPPING=1");
    EXPECT_EQ(service.WaitFor(TerminateWaitTime), 0) << service.Stderr();
    // The main module was destroyed on the way out.
    EXPECT_EQ(Record(), "create dryrun=1 file=" + RecordFile() + "\nstart\ndestroy\n");
  }
}

// A run without a mode switch starts, reports its outcome and ends.
TEST_F(ProcessFixture, DesktopRunReportsTheOutcomeOfItsStart) {
  const auto good = RunChild(FakeProgram, {}, Environment(UniqueProduct()), FFolder.Path());
  EXPECT_EQ(good.Status, 0) << good.Stderr;
  EXPECT_NE(good.Stdout.find("started successfully"), std::string::npos) << good.Stdout;

  const auto bad = RunChild(FakeProgram, {}, Environment(UniqueProduct(), "KELVANE_FAKE_START=fail"), FFolder.Path());
  EXPECT_EQ(bad.Status, 1);
  EXPECT_NE(bad.Stderr.find("Certificate files are missing\n"), std::string::npos) << bad.Stderr;
  // On failure the fake's error log path is named too.
  EXPECT_NE(bad.Stderr.find("/var/log/fake/Errors/today.log"), std::string::npos) << bad.Stderr;
}

TEST_F(ProcessFixture, TwoRunsAtOnceGetNumbersOneAndTwoAndTheSecondIsRefused) {
  const std::string product = UniqueProduct();
  const std::string go = FFolder.Path() + "go";
  // Both copies wait for the "go" file, so they run at the same time.
  const auto environment = Environment(product, "KELVANE_FAKE_WAIT_FOR=" + go);
  TChildProcess a(FakeProgram, {}, environment, FFolder.Path());
  TChildProcess b(FakeProgram, {}, environment, FFolder.Path());
  // The copy that ends first is the refused one, with number 2; the other holds number 1 until
  // "go" exists.
  ASSERT_TRUE(WaitUntil([&] { return !a.Running() || !b.Running(); }, 60s));
  TChildProcess& refused = a.Running() ? b : a;
  TChildProcess& first = a.Running() ? a : b;
  EXPECT_EQ(refused.WaitFor(0ms), 1);
  EXPECT_EQ(refused.Stderr(), product + " already running; will not continue with instance #2\n");
  EXPECT_EQ(ServedInstanceNumbers(product), (std::vector<int> {1}));

  FFolder.WriteFile("go", "");
  EXPECT_EQ(first.WaitFor(60s), 0) << first.Stderr();
  // A normal exit frees number 1.
  EXPECT_TRUE(ServedInstanceNumbers(product).empty());
  // The next run gets number 1 again and is not refused.
  const auto next = RunChild(FakeProgram, {}, Environment(product), FFolder.Path());
  EXPECT_EQ(next.Status, 0) << next.Stderr;
}

TEST_F(ProcessFixture, KilledProcessFreesItsNumber) {
  const std::string product = UniqueProduct();
  TChildProcess held(FakeProgram, {}, Environment(product, "KELVANE_FAKE_WAIT_FOR=" + FFolder.Path() + "never"),
                     FFolder.Path());
  ASSERT_TRUE(WaitUntil([&] { return ServedInstanceNumbers(product) == std::vector<int> {1}; }, 60s));
  // SIGKILL leaves the program no time to run its own clean-up, yet its number must be free at
  // once.
  held.Signal(SIGKILL);
  // A signal death is reported as 128 plus the signal number, 137 for SIGKILL.
  EXPECT_EQ(held.WaitFor(10s), 128 + SIGKILL);
  EXPECT_TRUE(ServedInstanceNumbers(product).empty());
  const auto next = RunChild(FakeProgram, {}, Environment(product), FFolder.Path());
  EXPECT_EQ(next.Status, 0) << next.Stderr;
}

TEST_F(ProcessFixture, ShippedProgramInstallsAUnitThatSystemdAccepts) {
  const auto version = RunChild(RealProgram, {"--version"}, {}, FFolder.Path());
  EXPECT_EQ(version.Stdout, "vardex (Kelvane) 4.5.0.8\n");

  std::filesystem::create_directories(FFolder.Path() + "units");
  const std::vector<std::string> environment {"KELVANE_UNIT_DIR=" + FFolder.Path() + "units"};
  // The /DRYRUN given at install is carried into ExecStart after /SERVICE.
  const auto install = RunChild(RealProgram, {"/INSTALL", "/DRYRUN=/var/tmp/power.log"}, environment, FFolder.Path());
  EXPECT_EQ(install.Status, 0) << install.Stderr;
  EXPECT_EQ(install.Stdout, "Service installed successfully\n");
  const std::string unit = FFolder.Path() + "units/Vardex.service";
  EXPECT_NE(ReadFile(unit).find("ExecStart=\"" + RealProgram + "\" /SERVICE /DRYRUN=/var/tmp/power.log\n"),
            std::string::npos);
  EXPECT_NE(ReadFile(unit).find("Description=Kelvane\n"), std::string::npos);
  // Where systemd-analyze exists, the unit must verify with nothing on standard error.
  if (!SystemdAnalyze().empty()) {
    const auto verify = RunChild(SystemdAnalyze(), {"verify", unit}, {}, FFolder.Path());
    EXPECT_EQ(verify.Status, 0) << verify.Stdout << verify.Stderr;
    EXPECT_EQ(verify.Stderr, "");
  }
  const auto uninstall = RunChild(RealProgram, {"/UNINSTALL", "/SILENT"}, environment, FFolder.Path());
  EXPECT_EQ(uninstall.Status, 0) << uninstall.Stderr;
  EXPECT_EQ(uninstall.Stdout, "");
  EXPECT_FALSE(std::filesystem::exists(unit));

  // WriteFile returns the path of the new file; a unit folder that is a file makes the install end
  // with status 1.
  const std::vector<std::string> blocked {"KELVANE_UNIT_DIR=" + FFolder.WriteFile("blocked", "")};
  const auto failed = RunChild(RealProgram, {"/INSTALL"}, blocked, FFolder.Path());
  EXPECT_EQ(failed.Status, 1);
  EXPECT_EQ(failed.Stderr.rfind("Service \"Kelvane\" failed to install with error: \"", 0), 0u) << failed.Stderr;
}

}  // namespace
}  // namespace kelvane
