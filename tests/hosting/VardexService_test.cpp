// The real vardex program, copied into a test installation folder, started
// as a service with the dry-run power backend and driven over TLS.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <regex>

#include "ChildProcess.h"
#include "TestHttpsClient.h"
#include "TestServiceFolder.h"

namespace kelvane {
namespace {

using namespace std::chrono_literals;
using testing::FreeLoopbackPort;
using testing::HttpsExchange;
using testing::MakeRequest;
using testing::ReadFile;
using testing::TChildProcess;
using testing::TestConfiguration;
using testing::TNotifySocket;
using testing::TTestServiceFolder;
using testing::WaitUntil;

// The text as a regular expression that matches only itself.
std::string Literally(const std::string& text) {
  // Each regular-expression metacharacter gets a backslash put before it ($& stands for the whole
  // match). A folder such as "/tmp/a.b/" becomes "/tmp/a\.b/", so its dot matches only a dot once
  // the path is spliced into the expected summary below.
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// Each test gets its own installation folder, holding a configuration for a free loopback port and
// a copy of the real program, which runs with that folder as its working directory.
class VardexService : public ::testing::Test {
 protected:
  void SetUp() override {
    Port = FreeLoopbackPort();
    // The extra line sets TerminateWaitTime=3000 in the test configuration before the program copy
    // is placed beside it.
    Folder.WriteConfiguration(TestConfiguration(Port, "TerminateWaitTime=3000\r\n"));
    std::filesystem::copy_file(VARDEX_PROGRAM_PATH, Folder.Path() + "vardex");
  }

  // Every start passes /SERVICE and a /DRYRUN naming the record file, so power actions are written
  // there and not done. Callers add NOTIFY_SOCKET only when they want the readiness messages.
  std::unique_ptr<TChildProcess> StartService(std::vector<std::string> environment = {}) {
    return std::make_unique<TChildProcess>(Folder.Path() + "vardex",
                                           std::vector<std::string>{"/SERVICE", "/DRYRUN=" + RecordFile()},
                                           environment, Folder.Path());
  }

  // The dry-run backend writes one line per power action here, such as "reboot\n".
  std::string RecordFile() const { return Folder.Path() + "power.record"; }

  TTestServiceFolder Folder;
  std::uint16_t Port = 0;
};

TEST_F(VardexService, StartsReportsReadyServesARebootAndStopsOnSigterm) {
  TNotifySocket notify(Folder.Path() + "notify.sock");
  auto service = StartService({"NOTIFY_SOCKET=" + notify.Path()});
  // Up to 30 s for the first notification; only after READY=1 does the test send requests.
  EXPECT_NE(notify.Receive(30s).find("READY=1"), std::string::npos) << service->Stderr();
  // The journal's line names the address to open, then the socket.
  const std::string port = std::to_string(Port);
  // Standard output is polled for up to 5 s, since it is read while the service keeps running.
  EXPECT_TRUE(WaitUntil([&] { return service->Stdout().find("Listening on https://localhost:" + port +
                                                           "/Vardex_Login (127.0.0.1:" + port + ")\n") !=
                                     std::string::npos; },
                        5s))
      << service->Stdout();

  const std::string body = "UserName=admin&Password=secret&Action=Reboot";
  // The client checks the server's certificate against the folder's own root, Cert/CAcert.pem.
  auto reply = HttpsExchange(Port, MakeRequest("POST", "/Result_Vardex_Login", body),
                             {.RootCertificateFile = Folder.Path() + "Cert/CAcert.pem"});
  EXPECT_NE(reply.Body.find("Server reboot initiated. (dry run: recorded, not done)"), std::string::npos)
      << reply.Error << reply.Body;
  // The reply may come before the record is written, so the file is polled for up to 10 s and must
  // hold exactly one "reboot" line.
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(RecordFile()) == "reboot\n"; }, 10s));

  service->Signal(SIGTERM);
  // WaitFor gives no status on a timeout, which also fails this comparison with 0.
  EXPECT_EQ(service->WaitFor(5s), 0);
  EXPECT_NE(notify.Receive(1s).find("STOPPING=1"), std::string::npos);
  // Once the process has ended, the port no longer accepts connections.
  EXPECT_FALSE(HttpsExchange(Port, MakeRequest("GET", "/Vardex_Login")).Connected);
}

TEST_F(VardexService, AFailedStartEndsWithAnErrorStatusAndTheLogSaysWhy) {
  // Without the server certificate, start-up must fail.
  std::filesystem::remove(Folder.Path() + "Cert/WSScert.pem");
  auto service = StartService();
  const auto status = service->WaitFor(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  const std::string log = Folder.ErrorLog();
  // The error log names the file with a backslash path and CRLF line ends.
  EXPECT_NE(log.find("\tINFO: Cert\\WSScert.pem\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\tFatal SSL certificate error: cannot load Server Certificate.\r\n"), std::string::npos);
  EXPECT_NE(service->Stderr().find("Cert not loaded"), std::string::npos) << service->Stderr();
  // The journal gets the log's reasons too.
  EXPECT_NE(service->Stderr().find("Fatal SSL certificate error: cannot load Server Certificate.\n"), std::string::npos)
      << service->Stderr();
}

TEST_F(VardexService, ARunWithoutModeSwitchChecksTheStartSaysWhatItFoundAndEnds) {
  // A second user and a [TOTP] entry keyed ADMIN in upper case; the summary counts 2 users, 1 of
  // them with a second factor.
  Folder.WriteConfiguration(TestConfiguration(Port) + "operator=another\r\n[TOTP]\r\nADMIN=GEZDGNBVGY3TQOJQ\r\n");
  // Without /SERVICE the program checks its start, prints a summary and ends with status 0.
  auto good = testing::RunChild(Folder.Path() + "vardex", {"/DRYRUN=" + RecordFile()}, {}, Folder.Path(), 30s);
  EXPECT_EQ(good.Status, 0) << good.Stdout << good.Stderr;
  const std::string port = std::to_string(Port);
  const std::string expected =
      "  login address:  https://localhost:" + port + "/Vardex_Login\n"
      "  listening on:   127.0.0.1:" + port + "\n"
      "  certificate:    localhost, IP 127.0.0.1; valid until \\d\\d-[A-Z][a-z][a-z]-20\\d\\d \\d\\d:\\d\\d:\\d\\d\n"
      "  users:          2 \\(1 with a second factor\\)\n"
      "  history log:    " + Literally(Folder.Path()) + "Logs/History/\n"
      "  error log:      " + Literally(Folder.Path()) + "Logs/Errors/\n"
      "  power:          dry run: Reboot and Shutdown are recorded in " + Literally(RecordFile()) + ", not done\n";
  // The summary must close standard output after "started successfully". Its lines mix patterns
  // (the certificate date, escaped parentheses) with literal paths passed through Literally.
  EXPECT_TRUE(std::regex_search(good.Stdout, std::regex("started successfully.*\n" + expected + "$")))
      << good.Stdout;
  // Without a record file the dry run writes to standard error.
  good = testing::RunChild(Folder.Path() + "vardex", {"/DRYRUN"}, {}, Folder.Path(), 30s);
  EXPECT_NE(good.Stdout.find("  power:          dry run: Reboot and Shutdown are recorded on standard error, not done\n"),
            std::string::npos)
      << good.Stdout;

  // With the configuration removed, the run must end with status 1 and mention an Errors_ log
  // file.
  std::filesystem::remove(Folder.Path() + "Vardex.cfg");
  auto bad = testing::RunChild(Folder.Path() + "vardex", {"/DRYRUN"}, {}, Folder.Path(), 30s);
  EXPECT_EQ(bad.Status, 1) << bad.Stdout << bad.Stderr;
  EXPECT_NE((bad.Stdout + bad.Stderr).find("Errors_"), std::string::npos) << bad.Stdout << bad.Stderr;
  // The reason is on the terminal, not only in the log.
  EXPECT_NE(bad.Stderr.find("Server start cancelled. Configuration file '" + Folder.Path() + "Vardex.cfg' was not found."),
            std::string::npos)
      << bad.Stderr;
}

}  // namespace
}  // namespace kelvane
