#include "KMX_uSvcControlManager.h"

#include <windows.h>
// The member of that name, not the API's A/W switch.
#undef CreateService

#include "ucWindowsText.h"

namespace kelvane {
namespace {

// A service control manager or service handle, closed when it goes.
class TScHandle {
 public:
  explicit TScHandle(SC_HANDLE Handle) : FHandle(Handle) {}
  ~TScHandle() {
    if (FHandle != nullptr) ::CloseServiceHandle(FHandle);
  }
  TScHandle(const TScHandle&) = delete;
  TScHandle& operator=(const TScHandle&) = delete;
  SC_HANDLE Get() const { return FHandle; }
  explicit operator bool() const { return FHandle != nullptr; }

 private:
  SC_HANDLE FHandle;
};

std::string LastErrorText() { return WindowsErrorText(::GetLastError()); }

// The local service control manager with the access asked for; EServiceError
// when it does not answer (without administrator rights, for full access).
SC_HANDLE OpenManager(DWORD Access) {
  SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, Access);
  if (manager == nullptr) throw EServiceError(LastErrorText());
  return manager;
}

// The command line the service control manager starts: the program's full
// path in double quotes, a space, then the arguments as they are.
std::wstring ServiceCommandLine(const TServiceRegistration& Registration) {
  std::string line = "\"" + Registration.ProgramPath + "\"";
  for (const std::string& argument : Registration.Arguments) line += " " + argument;
  return Utf8ToWide(line);
}

}  // namespace

TServiceControlManager::TServiceControlManager(std::string UnitFolder, bool UseSystemctl)
    : FUnitFolder(std::move(UnitFolder)), FUseSystemctl(UseSystemctl) {}

bool TServiceControlManager::ServiceExists(const std::string& Name) const {
  TScHandle manager(OpenManager(SC_MANAGER_CONNECT | SC_MANAGER_QUERY_LOCK_STATUS));
  TScHandle service(::OpenServiceW(manager.Get(), Utf8ToWide(Name).c_str(), SERVICE_QUERY_STATUS));
  return static_cast<bool>(service);
}

bool TServiceControlManager::CreateService(const TServiceRegistration& Registration, std::string& Error) {
  try {
    TScHandle manager(OpenManager(SC_MANAGER_ALL_ACCESS));
    const std::wstring name = Utf8ToWide(Registration.Name);
    const std::wstring displayName = Utf8ToWide(Registration.DisplayName);
    const std::wstring commandLine = ServiceCommandLine(Registration);
    const DWORD startType = Registration.StartType == TStartType::stAuto ? SERVICE_AUTO_START : SERVICE_DEMAND_START;
    // Its own process, under the local system account, no group and no
    // dependencies.
    const DWORD type = SERVICE_WIN32_OWN_PROCESS | (Registration.Interactive ? SERVICE_INTERACTIVE_PROCESS : 0);
    TScHandle service(::CreateServiceW(manager.Get(), name.c_str(), displayName.c_str(), SERVICE_ALL_ACCESS, type,
                                       startType, SERVICE_ERROR_NORMAL,
                                       commandLine.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!service) {
      Error = LastErrorText();
      return false;
    }
    return true;
  } catch (const EServiceError& e) {
    Error = e.what();
    return false;
  }
}

bool TServiceControlManager::DeleteService(const std::string& Name, std::string& Error) {
  try {
    TScHandle manager(OpenManager(SC_MANAGER_ALL_ACCESS));
    TScHandle service(::OpenServiceW(manager.Get(), Utf8ToWide(Name).c_str(), SERVICE_ALL_ACCESS));
    if (!service || !::DeleteService(service.Get())) {
      Error = LastErrorText();
      return false;
    }
    return true;
  } catch (const EServiceError& e) {
    Error = e.what();
    return false;
  }
}

std::string ServiceModesHelp() {
  return "  /SERVICE            run under the service control manager (how it starts the service)\n"
         "  /INSTALL            register the service (automatic start)\n"
         "  /UNINSTALL          remove the service's registration\n";
}

std::string ServiceManagerHelpNote() {
  return "Installing and removing need an administrator's rights.\n";
}

}  // namespace kelvane
