/*
 * Keeps systemd services as unit files in one folder, and a service exists when its unit file
 * does. Creating writes the unit through a temporary file, reloads systemd and, for an automatic
 * start, enables the unit. Deleting disables the unit, removes the file and reloads. With
 * systemctl switched off, every systemctl step counts as done, so only the file changes.
 */
#include "KMX_uSvcControlManager.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "ucPaths.h"
#include "ucSystemd.h"

namespace kelvane {
namespace {

std::string SystemMessage(int error) { return std::strerror(error); }

bool WriteUnitFile(const std::string& Path, const TServiceRegistration& Registration, std::string& Error) {
  // Written beside its final name and renamed into place, so systemd never
  // sees half a unit.
  const std::string temporary = Path + ".new";
  std::error_code ignored;
  // Cleared so that a failure which sets no errno falls back to EIO, not to an old code.
  errno = 0;
  std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
  const std::string unit = FormatServiceUnit(Registration);
  if (out) out.write(unit.data(), static_cast<std::streamsize>(unit.size()));
  if (out) out.close();
  // This catches a failed open, write or close alike, and the partial temporary file is removed.
  if (!out) {
    const int error = errno != 0 ? errno : EIO;
    std::filesystem::remove(temporary, ignored);
    Error = "Cannot write " + Path + ": " + SystemMessage(error);
    return false;
  }
  std::error_code renameError;
  // On POSIX the rename replaces Path in one step.
  std::filesystem::rename(temporary, Path, renameError);
  if (renameError) {
    std::filesystem::remove(temporary, ignored);
    Error = "Cannot write " + Path + ": " + renameError.message();
    return false;
  }
  return true;
}

bool Systemctl(bool UseSystemctl, const std::vector<std::string>& Arguments, std::string& Error) {
  // With the switch off this returns true without running anything.
  return !UseSystemctl || RunSystemctl(Arguments, Error);
}

}  // namespace

TServiceControlManager::TServiceControlManager(std::string UnitFolder, bool UseSystemctl)
    : FUnitFolder(std::move(UnitFolder)), FUseSystemctl(UseSystemctl) {}

std::string TServiceControlManager::UnitFilePath(const std::string& Name) const {
  return IncludeTrailingPathDelimiter(FUnitFolder) + Name + ".service";
}

bool TServiceControlManager::ServiceExists(const std::string& Name) const {
  std::error_code error;
  // The error_code form keeps "absent" (false, no error) apart from "cannot look", which throws.
  const bool exists = std::filesystem::exists(UnitFilePath(Name), error);
  if (error) throw EServiceError("Cannot examine " + UnitFilePath(Name) + ": " + error.message());
  return exists;
}

bool TServiceControlManager::CreateService(const TServiceRegistration& Registration, std::string& Error) {
  if (Registration.Name.empty()) {
    Error = "The service name is empty";
    return false;
  }
  const std::string path = UnitFilePath(Registration.Name);
  // This can throw EServiceError out of CreateService when the folder cannot be examined.
  if (ServiceExists(Registration.Name)) {
    Error = "The service already exists: " + path;
    return false;
  }
  if (!WriteUnitFile(path, Registration, Error)) return false;
  // A manual start type is written and reloaded but not enabled.
  const bool enable = Registration.StartType == TStartType::stAuto;
  if (Systemctl(FUseSystemctl, {"daemon-reload"}, Error) &&
      (!enable || Systemctl(FUseSystemctl, {"enable", Registration.Name + ".service"}, Error))) {
    return true;
  }
  // Rollback: the unit is removed and systemd reloaded, so nothing stays registered.
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  // The first failure is the one to report.
  std::string reloadError;
  Systemctl(FUseSystemctl, {"daemon-reload"}, reloadError);
  return false;
}

bool TServiceControlManager::DeleteService(const std::string& Name, std::string& Error) {
  const std::string path = UnitFilePath(Name);
  // The empty name is checked first; otherwise the lookup would be for a file named ".service".
  if (Name.empty() || !ServiceExists(Name)) {
    Error = "The service does not exist: " + path;
    return false;
  }
  // Disable runs while the unit file still exists; if it fails, the file stays.
  if (!Systemctl(FUseSystemctl, {"disable", Name + ".service"}, Error)) return false;
  std::error_code error;
  std::filesystem::remove(path, error);
  if (error) {
    Error = "Cannot remove " + path + ": " + error.message();
    return false;
  }
  // A failed reload returns false even though the file is already gone.
  return Systemctl(FUseSystemctl, {"daemon-reload"}, Error);
}

std::string ServiceModesHelp() {
  return "  /SERVICE            run the service in the foreground (how systemd starts it)\n"
         "  /INSTALL            write and enable the systemd unit for the service\n"
         "  /UNINSTALL          disable and remove the systemd unit\n";
}

std::string ServiceManagerHelpNote() {
  return "Environment: KELVANE_UNIT_DIR=DIR writes the unit into DIR instead of /etc/systemd/system\n"
         "and leaves systemctl alone.\n";
}

}  // namespace kelvane
