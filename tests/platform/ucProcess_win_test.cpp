// The process runner on Windows: the same contract as on Linux, with a
// scripted child program (kelvane_test_child.exe beside this test) in place
// of the shell.

#include "ucProcess.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>

#include "TempDir.h"
#include "ucPaths.h"

namespace kelvane {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// A timeout for cases that do not test timing, long enough that a slow machine still sees the
// child end by itself.
constexpr auto Generous = 30s;

// The path is joined without adding a separator, so ApplicationFolder's result is taken to end
// with one.
std::string Child() { return ApplicationFolder() + "kelvane_test_child.exe"; }

// Wraps a path in double quotes so a path with blanks stays one word on a command line. Quotes
// inside the path are not escaped.
std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

// Builds the path from UTF-8 bytes, so non-ASCII letters in test paths keep their meaning.
std::filesystem::path ToPath(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

TEST(ucProcessWin, ReportsTheExitStatus) {
  // Status 255 checks that the highest one-byte status comes back unchanged, and Succeeded must be
  // true only for 0.
  for (const int status : {0, 3, 255}) {
    const TProcessRun run = RunProcess(Quoted(Child()) + " exit " + std::to_string(status), Generous);
    EXPECT_EQ(run.StartError, 0);
    EXPECT_EQ(run.Status.End, TProcessEnd::Exited);
    EXPECT_EQ(run.Status.ExitStatus, status);
    EXPECT_EQ(run.Status.Succeeded(), status == 0);
  }
}

TEST(ucProcessWin, OutputAndErrorArriveInOnePipeInTheOrderWritten) {
  const TProcessRun run =
      RunProcess(Quoted(Child()) + " print out1 stderr err1 print out2 stderr err2", Generous);
  EXPECT_TRUE(run.Status.Succeeded());
  // Standard output and standard error share one pipe, so the text interleaves in the order the
  // child wrote it.
  EXPECT_EQ(run.Output, "out1err1out2err2");
}

// Each argument reaches the program word for word, through the quoting the
// C runtime undoes.
TEST(ucProcessWin, ArgumentsArriveUnchanged) {
  // Covers embedded blanks, quotes, trailing backslashes, an empty argument, text that must stay
  // unexpanded, and non-ASCII letters. The child prints each argument after the first, followed by
  // '|'.
  const TProcessRun run = RunProgram(
      Child(), {"args", "two words", "\"q\"", "back\\slash\\", "tail\\\\", "%PATH%;*", "", "Grüße"}, {}, Generous);
  EXPECT_TRUE(run.Status.Succeeded()) << run.StartError;
  EXPECT_EQ(run.Output, "two words|\"q\"|back\\slash\\|tail\\\\|%PATH%;*||Grüße|");
}

// A folder name with blanks and letters beyond ASCII, written without
// quotation marks, as the program's path.
TEST(ucProcessWin, ProgramPathWithBlanksAndNonAsciiLettersNeedsNoQuotes) {
  TempDir dir;
  const std::string program = dir.Path() + "Prüfung Ordner\\child.exe";
  std::filesystem::create_directories(ToPath(dir.Path() + "Prüfung Ordner"));
  std::filesystem::copy_file(ToPath(Child()), ToPath(program));
  // The line is unquoted, so the runner must find the program despite the blank in its folder
  // name.
  const TProcessRun run = RunProcess(program + " args one", Generous);
  EXPECT_TRUE(run.Status.Succeeded()) << run.StartError;
  EXPECT_EQ(run.Output, "one|");
}

TEST(ucProcessWin, WorkingFolderIsTheChildsAlone) {
  TempDir dir;
  const std::string work = dir.Path() + "work dir";
  std::filesystem::create_directories(ToPath(work));
  // The test's own folder is saved to check that running the child leaves it unchanged.
  const auto here = std::filesystem::current_path();
  const TProcessRun run = RunProgram(Child(), {"cwd"}, work, Generous);
  EXPECT_TRUE(std::filesystem::equivalent(ToPath(run.Output), ToPath(work))) << run.Output;
  EXPECT_EQ(std::filesystem::current_path(), here);
}

TEST(ucProcessWin, ProgramThatCannotBeStartedGivesTheSystemsReason) {
  TempDir dir;
  // A bare name, a path in a folder that does not exist and an empty line must all fail the same
  // way, with no output.
  for (const std::string& line : {std::string("kelvane-no-such-program --version"), dir.Path() + "missing\\prog arg",
                                  std::string()}) {
    const TProcessRun run = RunProcess(line, Generous);
    EXPECT_EQ(run.Status.End, TProcessEnd::NotStarted) << line;
    EXPECT_EQ(run.StartError, ERROR_FILE_NOT_FOUND) << line;
    EXPECT_EQ(run.Output, "") << line;
  }
}

TEST(ucProcessWin, TimeOutKillsTheProgramAndKeepsWhatItPrinted) {
  // Output written before the kill is kept.
  const TProcessRun run = RunProcess(Quoted(Child()) + " print started sleep 60000", 500ms);
  EXPECT_EQ(run.Status.End, TProcessEnd::TimedOut);
  EXPECT_EQ(run.Output, "started");
}

TEST(ucProcessWin, TimeOutAlsoEndsWhatTheProgramStarted) {
  // The child ends at once; the sleeper it started keeps the pipe open.
  const TProcessRun run = RunProcess(Quoted(Child()) + " spawn", 1500ms);
  EXPECT_EQ(run.Status.End, TProcessEnd::TimedOut);
  ASSERT_FALSE(run.Output.empty());
  // The child printed the sleeper's process id. If OpenProcess fails the process is already gone,
  // and otherwise it must end within 5 s.
  const DWORD pid = static_cast<DWORD>(std::stoul(run.Output));
  HANDLE sleeper = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (sleeper != nullptr) {
    EXPECT_EQ(::WaitForSingleObject(sleeper, 5000), WAIT_OBJECT_0) << "pid " << pid;
    ::CloseHandle(sleeper);
  }
}

TEST(ucProcessWin, NoTimeOutWaitsForTheEnd) {
  // Zero, negative and the largest duration all mean no limit, and each must let the 200 ms sleep
  // finish.
  for (const std::chrono::milliseconds none : {0ms, -1ms, std::chrono::milliseconds::max()}) {
    const TProcessRun run = RunProcess(Quoted(Child()) + " sleep 200 print done", none);
    EXPECT_TRUE(run.Status.Succeeded()) << none.count();
    EXPECT_EQ(run.Output, "done") << none.count();
  }
}

}  // namespace
}  // namespace kelvane
