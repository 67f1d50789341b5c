// The Vardex service program.

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "KMX_dmMain.h"
#include "KMX_uHashPasswordCommand.h"
#include "KMX_uMainModule.h"
#include "Vardex_uProgram.h"
#include "ucPower.h"
#include "ucVersionInfo.h"

namespace {

using namespace kelvane;

// A dry run gets a power backend that records to DryRunRecordFile instead of the system's; the
// adapter takes ownership of whichever backend was chosen.
std::unique_ptr<IMainModule> CreateMainModule(TEventLoop& Loop, const TServiceOptions& Options) {
  std::unique_ptr<IPowerBackend> power =
      Options.DryRun ? CreateDryRunPowerBackend(Options.DryRunRecordFile) : CreateSystemPowerBackend();
  return std::make_unique<TMainModuleAdapter<TdmMain>>(Loop, std::move(power));
}

}  // namespace

int main(int argc, char* argv[]) {
  // Checked on the raw arguments before any setup, so password hashing reads standard input and
  // ends without touching version resources or the service modes.
  if (WantsHashPassword(std::vector<std::string>(argv + 1, argv + argc))) {
    return RunHashPassword(std::cin, std::cout, std::cerr);
  }
  // On Windows the program file's own resource (vardex.rc), which holds the same strings.
  RegisterVersionResource(ProgramVersionResource(
      MakeVersionResource({{"ProductName", "Kelvane"}, {"ServiceName", "Vardex"}, {"DisplayName", "Kelvane"}})));
  // ProcessProgramSetup leaves version information and the factory unset; they are filled in here
  // before RunVardex uses them.
  TProgramSetup setup = ProcessProgramSetup(argc, argv);
  setup.VersionInfo.GetVersionInfoString = GetVersionInfoString;
  setup.VersionInfo.GetFileVersionText = GetFileVersionText;
  setup.MainModuleFactory = CreateMainModule;
  return RunVardex(setup);
}
