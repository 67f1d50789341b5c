/*
 * Connects the start-up module to its project manager. The constructor configures the manager and
 * hooks two step handlers. The first creates the main module through the factory and hands it to
 * the application. The second starts that module and, in service mode, prints where it listens.
 * FdmMain carries the module from the first step to the second, so the second fails when the first
 * produced nothing.
 */
#include "KMX_dmProjectManager.h"

#include <iostream>
#include <stdexcept>

#include "KMX_uApplicationService.h"
#include "MultiTypeApp.h"

namespace kelvane {

TDataModuleProjMgr::TDataModuleProjMgr(TProjectContext Context, TMainModuleFactory MainModuleFactory)
    : FMainModuleFactory(std::move(MainModuleFactory)),
      FVDXProjMgr(std::make_unique<TProjectManager>(std::move(Context))) {
  TProjectManager& manager = *FVDXProjMgr;
  manager.SetIdentifier("vardex");
  manager.SetInstanceMonitoringMode(TServiceInstanceMonitoringMode::simmLimitOneInstance);
  // The lambdas capture this; the manager storing them is owned by FVDXProjMgr, so it is destroyed
  // together with this module.
  manager.OnDataModulesCreate1 = [this](TProjectManager& Sender, std::string& ErrorText, bool& Continue) {
    VDXProjMgrDataModulesCreate1(Sender, ErrorText, Continue);
  };
  manager.OnDataModulesCreate2 = [this](TProjectManager& Sender, const std::string& SuggestedAppID,
                                        std::string& ErrorText, bool& Continue) {
    VDXProjMgrDataModulesCreate2(Sender, SuggestedAppID, ErrorText, Continue);
  };
  DataModuleCreate();
}

void TDataModuleProjMgr::DataModuleCreate() {
  ISvcApplication* service = FVDXProjMgr->Context().App->ServiceKind();
  // Either pointer being null skips setting the start type.
  if (service != nullptr && service->ApplicationService() != nullptr) {
    service->ApplicationService()->SetStartType(TStartType::stAuto);
  }
}

TServiceOptions TDataModuleProjMgr::ServiceOptionsOf(const TProjectManager& Manager) {
  TServiceOptions options;
  // The switch counts with or without a value. /DRYRUN gives DryRun true and an empty record file.
  // /DRYRUN=rec.txt gives "rec.txt". Without the switch, both fields keep their defaults.
  options.DryRun = Manager.ProjectParamValue("DRYRUN", options.DryRunRecordFile);
  return options;
}

void TDataModuleProjMgr::VDXProjMgrDataModulesCreate1(TProjectManager& Sender, std::string& /*ErrorText*/,
                                                      bool& /*Continue*/) {
  std::unique_ptr<IMainModule> module = FMainModuleFactory(*Sender.Context().Loop, ServiceOptionsOf(Sender));
  // The exception leaves the step; TrueProjectStart catches it and reports it as a start-up error.
  if (!module) throw std::runtime_error("The main module could not be created");
  // CreateForm takes ownership; only a raw pointer to the module is kept here.
  FdmMain = &Sender.Context().App->CreateForm(std::move(module));
}

void TDataModuleProjMgr::VDXProjMgrDataModulesCreate2(TProjectManager& Sender,
                                                      const std::string& /*SuggestedAppID*/, std::string& ErrorText,
                                                      bool& Continue) {
  // Reached when step 1 did not create the module, so step 2 fails with a reason of its own.
  if (FdmMain == nullptr) {
    Continue = false;
    ErrorText = "The main module was not created";
    return;
  }
  FdmMain->AttemptServiceStart(Continue, ErrorText);
  // The service's output goes to the journal, which only administrators
  // read: it names the address to open and the socket behind it.
  const std::string address = FdmMain->ListeningAddress();
  // The address is printed only after a successful start, with a known address, in the service
  // mode.
  if (Continue && !address.empty() && Sender.Context().App->ApplicationMode() == TmtaMode::mtamWinService) {
    std::cout << "Listening on " << FdmMain->LoginAddress() << " (" << address << ")" << std::endl;
  }
}

}  // namespace kelvane
