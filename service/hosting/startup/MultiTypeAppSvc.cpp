/*
 * Implements the service-capable kind: resolving names, building the service framework only in a
 * service mode, and the install, uninstall and service-run paths. Until Initialize has made the
 * framework and the service object, the service getters return empty values and the setters do
 * nothing. CreateForm hands service modules to the framework and keeps all others in FForms, which
 * the destructor empties before the framework goes. Install and removal go through the control
 * manager and report through the environment's dialog hook or the standard streams.
 */
#include "MultiTypeAppSvc.h"

#include <exception>

#include "KMX_uApplicationService.h"
#include "KMX_uMultiTypeAppDiagLog.h"
#include "KMX_uSvcFramework.h"
#include "ucPaths.h"

namespace kelvane {

std::string ProgramBaseName(const std::string& ProgramPath) {
  std::string name = ExtractFileName(ProgramPath);
  const std::size_t dot = name.rfind('.');
  // Only the last dot counts, and a dot in front is kept: "/opt/x/vardex.bin.exe" gives
  // "vardex.bin", while ".hidden" stays ".hidden".
  if (dot != std::string::npos && dot > 0) name.erase(dot);
  return name;
}

void GetServiceNames(const TCommandLine& Args, const TVersionInfoSource& VersionInfo,
                     const std::string& ProgramPath, const std::string& Title, std::string& ServiceName,
                     std::string& DisplayName) {
  // Each name tries the switch, then the version information, then a fallback; with neither switch
  // nor version entries, "/usr/sbin/vardex" gives service name "vardex" and the display name falls
  // to Title.
  if (!CommandLineSwitchValue(Args, "ServiceName", ServiceName)) {
    ServiceName = VersionInfo.VersionInfoString("ServiceName");
    if (ServiceName == UnknownVersionValue) ServiceName = ProgramBaseName(ProgramPath);
  }
  if (!CommandLineSwitchValue(Args, "DisplayName", DisplayName)) {
    DisplayName = VersionInfo.VersionInfoString("DisplayName");
    if (DisplayName == UnknownVersionValue) DisplayName.clear();
  }
  // Also catches a DisplayName switch given with an empty value.
  if (DisplayName.empty()) DisplayName = Title;
}

TSvcApplication::TSvcApplication(TEventLoop& Loop, TSvcEnvironment Environment)
    : FLoop(Loop),
      FEnvironment(std::move(Environment)),
      FControlManager(FEnvironment.UnitFolder, FEnvironment.UseSystemctl) {}

TSvcApplication::~TSvcApplication() {
  while (!FForms.empty()) FForms.pop_back();
  // The pointer refers to an object the framework owns, so it is cleared before the framework is
  // destroyed.
  FApplicationService = nullptr;
  FServiceFramework.reset();
}

void TSvcApplication::CreateForm(std::unique_ptr<TDataModule> Module) {
  if (!Module) return;
  // Only with a framework, that is in a service mode, do TService modules go to it; in a desktop
  // run they join FForms like any other module.
  if (FServiceFramework && dynamic_cast<TService*>(Module.get()) != nullptr) {
    FServiceFramework->AddService(std::unique_ptr<TService>(static_cast<TService*>(Module.release())));
    return;
  }
  FForms.push_back(std::move(Module));
}

void TSvcApplication::Initialize() {
  // A desktop run makes neither framework nor service object, so Run finds nothing to run and
  // ParamCount stays 0.
  if (!IsServiceMode()) return;
  FServiceFramework = std::make_unique<TServiceApplication>(FLoop, *FEnvironment.Err);
  auto service = std::make_unique<TApplicationService>();
  FApplicationService = service.get();
  FServiceFramework->AddService(std::move(service));
  std::string serviceName;
  std::string displayName;
  GetServiceNames(FEnvironment.Args, FEnvironment.VersionInfo, FEnvironment.ProgramPath, Title(), serviceName,
                  displayName);
  FApplicationService->SetName(serviceName);
}

void TSvcApplication::Run() {
  // The switches are tested in this order, so the first match wins: "/INSTALL /SERVICE" only
  // installs.
  const bool silent = HaveCommandLineSwitch(FEnvironment.Args, "/SILENT");
  if (IsInstalling()) {
    InstallOrRemoveServices(true, silent);
  } else if (IsUninstalling()) {
    InstallOrRemoveServices(false, silent);
  } else if (IsServiceRunning()) {
    // Only a service run takes its exit status from the framework; install and uninstall set it in
    // InstallOrRemoveServices.
    if (FServiceFramework) FExitCode = FServiceFramework->Run();
  }
  // A desktop run has no window to wait for, so it is over.
}

void TSvcApplication::Terminate() {
  // The flag makes TMultiTypeApplication::Run skip this kind; a running framework is also asked to
  // stop.
  FTerminated = true;
  if (FServiceFramework) FServiceFramework->RequestStop();
}

std::string TSvcApplication::Title() const { return FServiceFramework ? FServiceFramework->Title() : std::string(); }

void TSvcApplication::SetTitle(const std::string& Title) {
  if (FServiceFramework) FServiceFramework->SetTitle(Title);
}

bool TSvcApplication::IsInstalling() const { return HaveCommandLineSwitch(FEnvironment.Args, "/INSTALL"); }

bool TSvcApplication::IsUninstalling() const { return HaveCommandLineSwitch(FEnvironment.Args, "/UNINSTALL"); }

bool TSvcApplication::IsServiceRunning() const { return HaveCommandLineSwitch(FEnvironment.Args, "/SERVICE"); }

bool TSvcApplication::IsServiceMode() const { return IsInstalling() || IsUninstalling() || IsServiceRunning(); }

bool TSvcApplication::IsInstalled() const { return FControlManager.ServiceExists(GetInstalledServiceName()); }

std::string TSvcApplication::GetInstalledServiceName() const {
  const std::string name = ServiceName();
  // Before Initialize, or while the object keeps its design name, the program's base name stands
  // in.
  if (FApplicationService == nullptr || name == TApplicationService::DesignName) {
    return ProgramBaseName(FEnvironment.ProgramPath);
  }
  return name;
}

std::string TSvcApplication::ServiceName() const {
  return FApplicationService ? FApplicationService->Name() : std::string();
}

void TSvcApplication::SetServiceName(const std::string& Value) {
  if (FApplicationService) FApplicationService->SetName(Value);
}

std::string TSvcApplication::DisplayName() const {
  return FApplicationService ? FApplicationService->DisplayName() : std::string();
}

void TSvcApplication::SetDisplayName(const std::string& Value) {
  if (FApplicationService) FApplicationService->SetDisplayName(Value);
}

bool TSvcApplication::Interactive() const { return FApplicationService && FApplicationService->Interactive(); }

void TSvcApplication::SetInteractive(bool Value) {
  if (FApplicationService) FApplicationService->SetInteractive(Value);
}

std::shared_ptr<IObservableComponent> TSvcApplication::StartNotify() {
  return FApplicationService ? FApplicationService->StartNotify() : nullptr;
}

std::shared_ptr<IObservableComponent> TSvcApplication::StopNotify() {
  return FApplicationService ? FApplicationService->StopNotify() : nullptr;
}

int TSvcApplication::ParamCount() const {
  return FServiceFramework ? static_cast<int>(FServiceFramework->StartArguments().size()) : 0;
}

std::string TSvcApplication::Param(int Index) const {
  // Any index out of range, including every index while ParamCount is 0, gives an empty string.
  return Index >= 0 && Index < ParamCount() ? FServiceFramework->StartArguments()[static_cast<std::size_t>(Index)]
                                            : std::string();
}

void TSvcApplication::InstallOrRemoveServices(bool Install, bool Silent) {
  if (!FServiceFramework) return;
  bool failed = false;
  // Each service is tried even after an earlier one failed; an EServiceError becomes the error
  // text, while any other exception leaves this method.
  for (const auto& service : FServiceFramework->Services()) {
    std::string error;
    bool done = false;
    try {
      done = Install ? CreateServiceEntry(*service, error) : DeleteServiceEntry(*service, error);
    } catch (const EServiceError& e) {
      error = e.what();
    }
    if (!done) {
      ShowDialog(TDialogKind::Error, "Service \"" + service->DisplayName() + "\" failed to " +
                                         (Install ? "install" : "uninstall") + " with error: \"" + error + "\"");
      failed = true;
    }
  }
  // One failure is enough for exit status 1, and the success message appears only when all
  // succeeded without /SILENT.
  if (failed) {
    FExitCode = 1;
  } else if (!Silent) {
    ShowDialog(TDialogKind::Information,
               Install ? "Service installed successfully" : "Service uninstalled successfully");
  }
}

void TSvcApplication::ShowDialog(TDialogKind Kind, const std::string& Text) const {
  // A set hook takes every message; otherwise ShowServiceDialog gets the kind, the text and the
  // Out and Err streams.
  if (FEnvironment.ShowDialog) {
    FEnvironment.ShowDialog(Kind, Text);
  } else {
    ShowServiceDialog(Kind, Text, *FEnvironment.Out, *FEnvironment.Err);
  }
}

bool TSvcApplication::CreateServiceEntry(TService& Service, std::string& Error) {
  // The lookup uses GetInstalledServiceName, not this service's own name; an existing entry counts
  // as success and is only logged, so installing twice does not fail.
  if (IsInstalled()) {
    WriteDiagnosticLine(FEnvironment.ProgramPath, FEnvironment.Now, "info", "", "service is already installed");
    return true;
  }
  TServiceRegistration registration;
  registration.Name = Service.Name();
  registration.DisplayName = Service.DisplayName();
  registration.StartType = Service.StartType();
  registration.Interactive = Service.Interactive();
  registration.ProgramPath = FEnvironment.ProgramPath;
  // The registered arguments are built from this install command line.
  registration.Arguments = BuildServiceArguments(FEnvironment.Args);
  return FControlManager.CreateService(registration, Error);
}

bool TSvcApplication::DeleteServiceEntry(TService& Service, std::string& Error) {
  return FControlManager.DeleteService(Service.Name(), Error);
}

}  // namespace kelvane
