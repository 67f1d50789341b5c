/*
 * Tests the console runner, which starts a command line, gathers standard output and error into
 * one string in the order they were written, and reports a start error code and an end status.
 * Most cases go through the ConsoleRun helper and check three things together: ErrorCode for
 * whether the program started, Output for the bytes, and Status for how it ended. Start failures
 * give an errno value, and a time-out gives ETIMEDOUT with no output. The last test lowers the
 * descriptor limit so that building the pipe fails, then checks the EPipeError text.
 */
#include "ucPipe.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <system_error>

#include "ConsoleRun.h"
#include "TempDir.h"

namespace kelvane {
namespace {

using namespace std::chrono_literals;
using testing::ConsoleRun;
using testing::RunConsole;
using testing::TempDir;

// Expected is a std::string rather than a const char* so that a literal with zero bytes, built
// with the s suffix, keeps its full length.
struct OutputCase {
  const char* CommandLine;
  std::string Expected;
};

TEST(ucPipe, CollectsStandardOutputAndErrorInTheOrderWritten) {
  using namespace std::string_literals;
  // The interleaved printf case would fail if the two streams were collected one after the other
  // rather than through one channel.
  const OutputCase cases[] = {
      {R"(/bin/sh -c "exit 0")", ""},
      {R"(sh -c "echo one; echo two >&2; echo three")", "one\ntwo\nthree\n"},
      {R"(sh -c "printf out1; printf err1 >&2; printf out2; printf err2 >&2")", "out1err1out2err2"},
      // Bytes after a zero byte are kept.
      {R"(printf "a\000b\000\000c")", "a\0b\0\0c"s},
      {R"(printf "line\r\n")", "line\r\n"},
  };
  for (const OutputCase& c : cases) {
    const ConsoleRun run = RunConsole(c.CommandLine);
    EXPECT_EQ(run.ErrorCode, 0) << c.CommandLine;
    EXPECT_EQ(run.Output, c.Expected) << c.CommandLine;
    EXPECT_TRUE(run.Status.Succeeded()) << c.CommandLine;
  }
}

TEST(ucPipe, LongOutputArrivesCompleteAndInOrder) {
  std::string expected;
  for (int i = 1; i <= 50000; ++i) expected += std::to_string(i) + "\n";
  const ConsoleRun run = RunConsole("seq 1 50000");
  EXPECT_EQ(run.ErrorCode, 0);
  EXPECT_EQ(run.Output.size(), expected.size());
  // The comparison sits inside EXPECT_TRUE so that a failure does not print two strings of this
  // size; the size check above reports the lengths.
  EXPECT_TRUE(run.Output == expected);
}

TEST(ucPipe, HandsBackTheExitStatusAndTheOutputOfAFailingProgram) {
  const ConsoleRun run = RunConsole(R"(sh -c "echo Unable to load certificate >&2; exit 1")");
  // ErrorCode 0 only says the program was started; its own failure shows in Status.
  EXPECT_EQ(run.ErrorCode, 0);
  EXPECT_EQ(run.Output, "Unable to load certificate\n");
  EXPECT_EQ(run.Status.End, TProcessEnd::Exited);
  EXPECT_EQ(run.Status.ExitStatus, 1);
  EXPECT_FALSE(run.Status.Succeeded());
}

TEST(ucPipe, ProgramThatCannotBeStartedGivesItsErrorCodeAndNoOutput) {
  TempDir dir;
  const std::string data = dir.WriteFile("Cert/openssl", "not a program");
  struct StartCase {
    std::string CommandLine;
    int Error;
  };
  // The cases are a name not found on the path, a folder that does not exist in an unquoted path
  // with blanks, and a file written without execute permission, which gives EACCES.
  const StartCase cases[] = {
      {"kelvane-no-such-program -n 1", ENOENT},
      {dir.Path() + "no such dir/openssl x509 -in \"" + dir.Path() + "a.pem\"", ENOENT},
      {data + " version", EACCES},
  };
  for (const StartCase& c : cases) {
    const ConsoleRun run = RunConsole(c.CommandLine);
    EXPECT_EQ(run.ErrorCode, c.Error) << c.CommandLine;
    EXPECT_EQ(run.Output, "") << c.CommandLine;
    EXPECT_EQ(run.Status.End, TProcessEnd::NotStarted) << c.CommandLine;
  }
}

TEST(ucPipe, RunsAProgramInAFolderWithBlanksGivenWithoutQuotes) {
  TempDir dir;
  const std::string program = dir.WriteFile("Program Files/Kelvane/openssl", "#!/bin/sh\necho \"$1 $2\"\n");
  // owner_all adds the execute bit; the script echoes its first two arguments, so the output shows
  // that the quoted path arrived as one argument.
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  const ConsoleRun run = RunConsole(program + " x509 \"" + dir.Path() + "Program Files/Cert/WSScert.pem\"");
  EXPECT_EQ(run.ErrorCode, 0);
  EXPECT_EQ(run.Output, "x509 " + dir.Path() + "Program Files/Cert/WSScert.pem\n");
}

TEST(ucPipe, ProgramThatOutlivesTheTimeOutIsKilledAndReportedAsTimedOut) {
  // The 300 ms time-out ends the child long before its sleep of 60 seconds, and the "partial" it
  // already wrote is dropped.
  const ConsoleRun run = RunConsole(R"(sh -c "echo partial; sleep 60")", 300ms);
  EXPECT_EQ(run.ErrorCode, ETIMEDOUT);
  EXPECT_EQ(run.Output, "") << "a cut-off output must not pass for a whole one";
  EXPECT_EQ(run.Status.End, TProcessEnd::TimedOut);
  EXPECT_FALSE(run.Status.Succeeded());
}

// Lowers the limit of open descriptors to the ones open now, so that the next
// descriptor this process asks for is refused.
class TNoFreeDescriptors {
 public:
  // dup(0) returns the lowest free descriptor number, and setting the soft limit to that number
  // leaves no free descriptor below it. This needs descriptor 0 to be open.
  TNoFreeDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &FSaved);
    const int lowestFree = ::dup(0);
    ::close(lowestFree);
    rlimit tight = FSaved;
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);
    ::setrlimit(RLIMIT_NOFILE, &tight);
  }
  ~TNoFreeDescriptors() { ::setrlimit(RLIMIT_NOFILE, &FSaved); }

 private:
  rlimit FSaved{};
};

TEST(ucPipe, PipeThatCannotBeCreatedRaisesAnErrorWithTheSystemsReason) {
  // The undefined-behaviour sanitizer needs two free descriptors to check an
  // object's type the first time it meets it; let it meet the types the
  // failure path uses while descriptors are still free.
  const std::system_error warmUp(EMFILE, std::generic_category());
  EXPECT_FALSE(warmUp.code().message().empty());

  // The exception is kept and looked at only after the limit's scope ends, so the saved limit is
  // back in place before any assertion runs.
  std::exception_ptr error;
  {
    TNoFreeDescriptors limit;
    std::int32_t errorCode = 0;
    std::string output;
    try {
      RunConsoleCommand("sh -c \"echo never\"", errorCode, output);
    } catch (...) {
      error = std::current_exception();
    }
  }
  // A throw of any type other than EPipeError escapes the catch below, and the test framework
  // reports it.
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const EPipeError& e) {
    // The expected text is the fixed heading, a CRLF, the numeric code, a colon and the generic
    // category's message for that code.
    EXPECT_EQ(std::string(e.what()), "Error building the pipe\r\n" + std::to_string(EMFILE) + ": " +
                                         std::generic_category().message(EMFILE));
  }
}

}  // namespace
}  // namespace kelvane
