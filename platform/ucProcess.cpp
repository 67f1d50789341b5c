/*
 * Splits one command line into a program and its arguments, then runs them through RunProgram.
 */
#include "ucProcess.h"

#include "ucCommandLine.h"
#include "ucProgramSearch.h"

namespace kelvane {

TProcessRun RunProcess(std::string_view CommandLine, std::chrono::milliseconds TimeOut,
                       const std::string& WorkingFolder) {
  const TCommandLine line = SplitCommandLine(CommandLine, ProgramExists);
  // RunProgram takes the folder before the time-out, the reverse of this function's order.
  return RunProgram(line.Program, line.Arguments, WorkingFolder, TimeOut);
}

}  // namespace kelvane
