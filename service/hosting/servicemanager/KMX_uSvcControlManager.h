#pragma once

// The system's service control manager: registering a service, asking for it
// and removing it. Each system has its file:
// - systemd (KMX_uSvcControlManager_linux.cpp): a service is the unit file
//   <name>.service in the unit folder, enabled for an automatic start. With a
//   unit folder of its own (tests, staging) or on a machine without systemd,
//   the unit file is all there is: systemctl is not run.
// - Windows (KMX_uSvcControlManager_win.cpp): the service control manager's
//   own entries; the unit folder and the systemctl switch mean nothing there.

#include <stdexcept>
#include <string>
#include <vector>

#include "KMX_uSvcUnitFile.h"

namespace kelvane {

// The service control manager (the unit folder) could not be asked at all;
// the message says why.
class EServiceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TServiceControlManager {
 public:
  // The folder systemd reads administrator units from.
  static constexpr const char* SystemUnitFolder = "/etc/systemd/system";

  TServiceControlManager(std::string UnitFolder, bool UseSystemctl);

  // systemd only: the unit file of a service.
  std::string UnitFilePath(const std::string& Name) const;

  // Whether the service is registered. Throws EServiceError when the service
  // control manager cannot be asked.
  bool ServiceExists(const std::string& Name) const;

  // Registers the service (systemd: writes the unit whole or not at all,
  // makes systemd read it and, for an automatic start, enables it). False,
  // with the reason in Error, when the service exists already or anything
  // fails; nothing stays registered then.
  bool CreateService(const TServiceRegistration& Registration, std::string& Error);

  // Removes the registration (systemd: disables the unit and removes it).
  // False, with the reason in Error, when there is none or it cannot be
  // removed. A running service keeps running until it is stopped.
  bool DeleteService(const std::string& Name, std::string& Error);

 private:
  std::string FUnitFolder;
  bool FUseSystemctl;
};

// The help text's lines on the modes that run, register and remove the
// service, and its closing note, in this system's words.
std::string ServiceModesHelp();
std::string ServiceManagerHelpNote();

}  // namespace kelvane
