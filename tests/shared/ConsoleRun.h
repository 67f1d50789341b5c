#pragma once

// One run of the console runner with what it reported, for the runner's
// suites on both systems. The fields start stale, so a case sees whether the
// runner set each of them.

#include <chrono>
#include <cstdint>
#include <string>

#include "ucPipe.h"

namespace kelvane::testing {

struct ConsoleRun {
  TProcessStatus Status;
  std::int32_t ErrorCode = -12345;
  std::string Output = "stale";
};

inline ConsoleRun RunConsole(const std::string& CommandLine,
                             std::chrono::milliseconds TimeOut = DefaultConsoleTimeOut) {
  ConsoleRun run;
  run.Status = RunConsoleCommand(CommandLine, run.ErrorCode, run.Output, TimeOut);
  return run;
}

}  // namespace kelvane::testing
