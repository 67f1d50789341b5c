#pragma once

// The service control manager on systemd: a service is registered as the unit
// file <name>.service in the unit folder, enabled for an automatic start, and
// removed again. With a unit folder of its own (tests, staging) or on a
// machine without systemd, the unit file is all there is: systemctl is not run.

#include <stdexcept>
#include <string>
#include <vector>

#include "KMX_uSvcUnitFile.h"

namespace kelvane {

// The unit folder could not be examined at all; the message says why.
class EServiceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TServiceControlManager {
 public:
  // The folder systemd reads administrator units from.
  static constexpr const char* SystemUnitFolder = "/etc/systemd/system";

  TServiceControlManager(std::string UnitFolder, bool UseSystemctl);

  std::string UnitFilePath(const std::string& Name) const;

  // Whether the service is registered. Throws EServiceError when the unit
  // folder cannot be examined.
  bool ServiceExists(const std::string& Name) const;

  // Writes the unit (whole or not at all), makes systemd read it and, for an
  // automatic start, enables it. False, with the reason in Error, when the
  // service exists already or anything fails; nothing stays registered then.
  bool CreateService(const TServiceRegistration& Registration, std::string& Error);

  // Disables the unit and removes it. False, with the reason in Error, when
  // there is none or it cannot be removed. A running service keeps running
  // until it is stopped.
  bool DeleteService(const std::string& Name, std::string& Error);

 private:
  bool WriteUnitFile(const std::string& Path, const TServiceRegistration& Registration, std::string& Error) const;
  bool Systemctl(const std::vector<std::string>& Arguments, std::string& Error) const;

  std::string FUnitFolder;
  bool FUseSystemctl;
};

}  // namespace kelvane
