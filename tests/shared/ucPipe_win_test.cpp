// The console runner on Windows: the programs it runs in earnest (the
// openssl.exe of the Windows libraries, found on the path) and the platform
// tests' scripted child program, in place of the shell.

#include "ucPipe.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>

#include "ConsoleRun.h"
#include "TempDir.h"
#include "ucPaths.h"

namespace kelvane {
namespace {

using namespace std::chrono_literals;
using testing::ConsoleRun;
using testing::RunConsole;
using testing::TempDir;

std::filesystem::path ToPath(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// kelvane_test_child.exe, built beside the platform tests.
std::string Child() {
  return "\"" + ApplicationFolder() + "..\\platform\\kelvane_test_child.exe\"";
}

// The openssl.exe the path leads to, as the folder's copy would be run.
std::string OpensslProgram() {
  wchar_t found[MAX_PATH] = {};
  if (::SearchPathW(nullptr, L"openssl.exe", nullptr, MAX_PATH, found, nullptr) == 0) return {};
  const std::u8string path = std::filesystem::path(found).u8string();
  return std::string(path.begin(), path.end());
}

TEST(ucPipe, CollectsOpensslsOutputAndItsErrorsWithTheExitStatus) {
  const ConsoleRun version = RunConsole("openssl version");
  EXPECT_EQ(version.ErrorCode, 0);
  EXPECT_TRUE(version.Output.starts_with("OpenSSL 3.")) << version.Output;
  EXPECT_TRUE(version.Status.Succeeded());

  TempDir dir;
  const ConsoleRun failing = RunConsole("openssl x509 -noout -in \"" + dir.Path() + "missing.pem\"");
  EXPECT_EQ(failing.ErrorCode, 0);
  EXPECT_NE(failing.Output.find("missing.pem"), std::string::npos) << failing.Output;
  EXPECT_EQ(failing.Status.End, TProcessEnd::Exited);
  EXPECT_EQ(failing.Status.ExitStatus, 1);
  EXPECT_FALSE(failing.Status.Succeeded());
}

TEST(ucPipe, CollectsStandardOutputAndErrorInTheOrderWritten) {
  const ConsoleRun run = RunConsole(Child() + " print out1 stderr err1 print out2 stderr err2 exit 0");
  EXPECT_EQ(run.ErrorCode, 0);
  EXPECT_EQ(run.Output, "out1err1out2err2");
  EXPECT_TRUE(run.Status.Succeeded());
}

TEST(ucPipe, LongOutputArrivesComplete) {
  const ConsoleRun run = RunConsole("openssl rand -hex 100000");
  EXPECT_EQ(run.ErrorCode, 0);
  // openssl.exe ends its lines the Windows way.
  ASSERT_EQ(run.Output.size(), 200000u + 2) << run.Output.substr(0, 200);
  EXPECT_TRUE(std::all_of(run.Output.begin(), run.Output.end() - 2, [](unsigned char c) { return std::isxdigit(c); }));
  EXPECT_TRUE(run.Output.ends_with("\r\n"));
}

TEST(ucPipe, ProgramThatCannotBeStartedGivesTheSystemsCodeAndNoOutput) {
  TempDir dir;
  const std::string data = dir.WriteFile("Cert/openssl.exe", "not a program");
  struct StartCase {
    std::string CommandLine;
    int Error;
  };
  const StartCase cases[] = {
      {"kelvane-no-such-program -n 1", ERROR_FILE_NOT_FOUND},
      {dir.Path() + "no such dir\\openssl x509 -in \"" + dir.Path() + "a.pem\"", ERROR_FILE_NOT_FOUND},
      {"\"" + data + "\" version", ERROR_BAD_EXE_FORMAT},
  };
  for (const StartCase& c : cases) {
    const ConsoleRun run = RunConsole(c.CommandLine);
    EXPECT_EQ(run.ErrorCode, c.Error) << c.CommandLine;
    EXPECT_EQ(run.Output, "") << c.CommandLine;
    EXPECT_EQ(run.Status.End, TProcessEnd::NotStarted) << c.CommandLine;
  }
}

// The installation folder's usual place has a blank in its name, and the
// program's path is given without quotation marks.
TEST(ucPipe, RunsOpensslInAFolderWithBlanksGivenWithoutQuotes) {
  const std::string openssl = OpensslProgram();
  ASSERT_FALSE(openssl.empty()) << "openssl.exe is not on the path";
  TempDir dir;
  const std::string program = dir.Path() + "Program Files\\Kelvane\\openssl.exe";
  std::filesystem::create_directories(ToPath(dir.Path() + "Program Files\\Kelvane"));
  std::filesystem::copy_file(ToPath(openssl), ToPath(program));
  const ConsoleRun run =
      RunConsole(dir.Path() + "Program Files\\Kelvane\\openssl x509 -noout -in \"" + dir.Path() +
                 "Program Files\\Cert\\WSScert.pem\"");
  EXPECT_EQ(run.ErrorCode, 0);
  EXPECT_NE(run.Output.find("WSScert.pem"), std::string::npos) << run.Output;
  EXPECT_EQ(run.Status.ExitStatus, 1);
}

TEST(ucPipe, ProgramThatOutlivesTheTimeOutIsKilledAndReportedAsTimedOut) {
  const ConsoleRun run = RunConsole(Child() + " print partial sleep 60000", 300ms);
  EXPECT_EQ(run.ErrorCode, ETIMEDOUT);
  EXPECT_EQ(run.Output, "") << "a cut-off output must not pass for a whole one";
  EXPECT_EQ(run.Status.End, TProcessEnd::TimedOut);
  EXPECT_FALSE(run.Status.Succeeded());
}

}  // namespace
}  // namespace kelvane
