/*
 * Runs the program's start-up and stop sequence. ManageStartup runs first. In service mode it only
 * names the service and subscribes to its start and stop notifications. Their handlers later run
 * TrueProjectStart and TrueProjectStop on the main thread through the event loop. In other modes
 * ManageStartup calls TrueProjectStart directly. TrueProjectStart checks the single-instance rule,
 * then runs the data-module steps and the UI steps. FContinue is the shared verdict and
 * FErrorMessage the shared reason; each failure is reported through DoStartupError.
 */
#include "KMX_uProjectManager.h"

#include <exception>
#include <iostream>

#include "KMX_uAppRole.h"
#include "KMX_uApplicationService.h"
#include "KMX_uCurrentException.h"
#include "MultiTypeApp.h"
#include "KMX_uMultiTypeAppDiagLog.h"
#include "MultiTypeAppSvc.h"
#include "ucEventLoop.h"
#include "KMX_uObservable.h"
#include "ucPaths.h"

namespace kelvane {

TProjectManager::TProjectManager(TProjectContext Context) : FContext(std::move(Context)) {
  FProjectRole = std::make_unique<TAppRole>(*FContext.Loop, ExtractFileName(FContext.ProgramPath));
}

TProjectManager::~TProjectManager() {
  // Both observers capture this; they are voided before the stop handler and the rest of the
  // teardown run.
  if (FServiceStartObserver) FServiceStartObserver->Void();
  if (FServiceStopObserver) FServiceStopObserver->Void();
  // OnStop runs here only when no earlier TrueProjectStop has set FShutdownStarted.
  if (!FShutdownStarted) {
    try {
      TrueProjectStop();
    } catch (...) {
      // The program is ending; a failing stop handler cannot change that.
    }
  }
  // The role is released after OnStop has had its chance to run.
  FProjectRole.reset();
}

std::shared_ptr<IObserverEvent> TProjectManager::ServiceStartObserver() {
  // Created on first request and kept, so every call answers the same observer; the same holds for
  // the stop observer.
  if (!FServiceStartObserver) {
    FServiceStartObserver = std::make_shared<TObserverEvent>(
        [this](IObservableComponent& Subject, TObserverData* Data) { ServiceStartHandler(Subject, Data); });
  }
  return FServiceStartObserver;
}

std::shared_ptr<IObserverEvent> TProjectManager::ServiceStopObserver() {
  if (!FServiceStopObserver) {
    FServiceStopObserver = std::make_shared<TObserverEvent>(
        [this](IObservableComponent& Subject, TObserverData* Data) { ServiceStopHandler(Subject, Data); });
  }
  return FServiceStopObserver;
}

void TProjectManager::ManageStartup() {
  FErrorMessage.clear();
  try {
    // OnBeforeFirstCreate can veto the start by clearing FContinue.
    if (OnBeforeFirstCreate) OnBeforeFirstCreate(*this, FErrorMessage, FContinue);
    if (!FContinue) {
      DoStartupError();
      return;
    }
    TMultiTypeApplication& app = *FContext.App;
    ISvcApplication* service = app.ServiceKind();
    // In service mode the project is not started here. It starts when the service's start
    // notification reaches ServiceStartHandler.
    if (app.ApplicationMode() == TmtaMode::mtamWinService && service != nullptr) {
      std::string serviceName;
      std::string displayName;
      GetProjectNames(serviceName, displayName);
      service->SetServiceName(serviceName);
      service->SetDisplayName(displayName);
      service->SetInteractive(true);
      if (auto notify = service->StartNotify()) notify->AddObserver(ServiceStartObserver());
      if (auto notify = service->StopNotify()) notify->AddObserver(ServiceStopObserver());
      // A repeated install or an uninstall of a service that is not installed prevents the run.
      // Installing twice does nothing the second time.
      if (service->IsInstalling()) {
        if (service->IsInstalled()) {
          // Installing again changes nothing and says nothing; the
          // diagnostic log keeps a trace of why.
          WriteDiagnosticLine(FContext.ProgramPath, FContext.Now, "info", "", "service is already installed");
          app.PreventRun();
        }
      } else if (service->IsUninstalling()) {
        if (!service->IsInstalled()) app.PreventRun();
      }
    } else {
      TrueProjectStart();
    }
  } catch (...) {
    FContinue = false;
    FErrorMessage = CurrentExceptionMessage();
    DoStartupError();
  }
}

void TProjectManager::ServiceStartHandler(IObservableComponent& /*Subject*/, TObserverData* Data) {
  // The start parameters are refreshed on each start. The Service lookups read them before the
  // command line.
  FServiceParams.clear();
  if (ISvcApplication* service = FContext.App->ServiceKind()) {
    for (int i = 0; i < service->ParamCount(); ++i) FServiceParams.push_back(service->Param(i));
  }
  // PostAndWait runs the start on the main thread and blocks until it finishes. False means the
  // loop ended first, and the start counts as failed.
  if (!FContext.Loop->PostAndWait([this] { TrueProjectStart(); })) {
    FContinue = false;
    FErrorMessage = "The main thread ended before the start-up could run";
  }
  // The verdict reaches the service only when Data is a TSvcStartParameters.
  if (auto* parameters = dynamic_cast<TSvcStartParameters*>(Data)) parameters->SetStarted(FContinue);
}

void TProjectManager::ServiceStopHandler(IObservableComponent& /*Subject*/, TObserverData* /*Data*/) {
  FContext.Loop->PostAndWait([this] { TrueProjectStop(); });
}

void TProjectManager::TrueProjectStart() {
  // Steps report through stepContinue, while FContinue keeps the overall verdict.
  bool stepContinue = FContinue;
  TMultiTypeApplication& app = *FContext.App;
  // /DEBUG is honoured from either the service parameters or the command line.
  if (ProjectHaveParam("/DEBUG")) app.EnableUI();
  if (FInstanceMonitoringMode == TServiceInstanceMonitoringMode::simmLimitOneInstance) {
    // In service mode the AppID is not set here. An empty AppID skips the instance check.
    if (app.ApplicationMode() != TmtaMode::mtamWinService) {
      FProjectRole->SetAppID(FContext.VersionInfo.VersionInfoString("ProductName"));
    }
    // A second desktop instance has InstanceNumber 2, and its message ends "will not continue with
    // instance #2".
    if (!FProjectRole->AppID().empty() && FProjectRole->InstanceNumber() > 1) {
      FErrorMessage = FProjectRole->AppID() + " already running; will not continue with instance #" +
                      std::to_string(FProjectRole->InstanceNumber());
      FContinue = false;
      DoStartupError();
      return;
    }
  }
  try {
    RunDataModuleSteps(stepContinue);
    if (FContinue) {
      // The UI steps run only after every data-module step succeeded.
      FContinue = StartUI();
      if (!FContinue) DoStartupError();
    }
    if (FContinue && OnStartupComplete) OnStartupComplete(*this);
  } catch (...) {
    FErrorMessage = CurrentExceptionMessage();
    FContinue = false;
    DoStartupError();
  }
}

void TProjectManager::RunDataModuleSteps(bool& Continue) {
  if (OnDataModulesCreate1) OnDataModulesCreate1(*this, FErrorMessage, Continue);
  // A failure in step 1 clears FContinue, which skips every later step.
  if (!Continue) {
    FContinue = false;
    DoStartupError();
  }
  if (FContinue && OnDataModulesCreate2) {
    std::string suggestedAppID;
    // The suggested ID is the /ID value, falling back to /AppID when /ID is absent or empty. "/ID=
    // /AppID=main" gives "main".
    if (!ProjectParamValue("ID", suggestedAppID) || suggestedAppID.empty()) {
      suggestedAppID.clear();
      ProjectParamValue("AppID", suggestedAppID);
    }
    OnDataModulesCreate2(*this, suggestedAppID, FErrorMessage, Continue);
    if (FContinue && !Continue) {
      FContinue = false;
      DoStartupError();
    }
  }
  // Step 3 and the init step share one loop. Each runs only while FContinue holds, and each
  // failure is reported once.
  for (const ProjectStepEvent* step : {&OnDataModulesCreate3, &OnDataModulesInit}) {
    if (FContinue && *step) {
      (*step)(*this, FErrorMessage, Continue);
      if (FContinue && !Continue) {
        FContinue = false;
        DoStartupError();
      }
    }
  }
}

bool TProjectManager::StartUI() {
  bool result = true;
  try {
    // Console mode prints its hint and skips both GUI handlers, so the result stays true.
    if (FContext.App->ApplicationMode() == TmtaMode::mtamConsole) {
      std::cout << "Press Ctrl-C to quit" << std::endl;
    } else {
      const bool enableGUI = FContext.App->IsUIEnabled();
      if (OnGUICreate) OnGUICreate(*this, enableGUI, FErrorMessage, result);
      if (result && OnGUIInit) OnGUIInit(*this, enableGUI, FErrorMessage, result);
    }
  } catch (...) {
    FErrorMessage = CurrentExceptionMessage();
    DoStartupError();
  }
  return result;
}

void TProjectManager::TrueProjectStop() {
  FShutdownStarted = true;
  // The stop's verdict is ignored, so OnStop cannot veto a stop.
  bool ignored = true;
  if (OnStop) OnStop(*this, FErrorMessage, ignored);
}

void TProjectManager::GetProjectNames(std::string& AServiceName, std::string& ADisplayName) const {
  GetServiceNames(FContext.Args, FContext.VersionInfo, FContext.ProgramPath, FContext.App->Title(), AServiceName,
                  ADisplayName);
}

bool TProjectManager::ServiceHaveParam(const std::string& Value) const {
  std::string wanted;
  if (!SwitchWord(Value, wanted)) wanted = Value.size() > 1 ? Value.substr(1) : std::string();
  for (const std::string& parameter : FServiceParams) {
    if (IsSwitch(parameter, wanted)) return true;
  }
  return false;
}

bool TProjectManager::ServiceParamValue(const std::string& Key, std::string& Value) const {
  return CommandLineSwitchValue(FServiceParams, Key, Value);
}

bool TProjectManager::ProjectHaveParam(const std::string& Value) const {
  // The service's start parameters are searched before the command line.
  return ServiceHaveParam(Value) || HaveCommandLineSwitch(FContext.Args, Value);
}

bool TProjectManager::ProjectParamValue(const std::string& Key, std::string& Value) const {
  // A value among the service parameters wins over one on the command line.
  return ServiceParamValue(Key, Value) || CommandLineSwitchValue(FContext.Args, Key, Value);
}

void TProjectManager::DoStartupError() {
  // Without a handler, start-up errors go unreported here.
  if (!OnStartupError) return;
  try {
    OnStartupError(*this, FErrorMessage);
  } catch (...) {
    // A failing error handler must not turn one failure into two.
  }
}

}  // namespace kelvane
