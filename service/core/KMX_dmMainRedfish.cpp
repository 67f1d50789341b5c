/*
 * Builds the reset API from three hooks. State reads the configuration afresh on every call, so a
 * reload shows at once, while the host name and UUID are fixed when the service is made. Login
 * goes to the login gate, and Reset goes to RedfishReset. RedfishReset takes the busy flag, checks
 * that shutdown is allowed, prepares the machine, records the history, and then arms the power
 * action.
 */
#include "KMX_dmMain.h"

// The main module's side of the reset API: what the API shows, the login
// through the page's gate, and a reset run as the page's reboot or shutdown.

#include "KMX_uBusyGuard.h"
#include "KMX_uLog.h"
#include "KMX_uLoginGate.h"
#include "KMX_uRedfishDocuments.h"
#include "KMX_uRedfishService.h"
#include "Vardex_uConfig.h"
#include "ucHostName.h"
#include "ucText.h"

namespace kelvane {

void TdmMain::CreateRedfishService() {
  const std::string hostName = LocalHostName();
  const std::string uuid = RedfishServiceUUID(hostName, ApplicationFolderPath);
  TRedfishService::THooks hooks;
  // The lambda copies hostName and uuid, so they are worked out only once. The configuration is
  // fetched inside it for each call.
  hooks.State = [this, hostName, uuid] {
    const std::shared_ptr<const TConfigValues> config = Config->Values();
    return TRedfishState{.Settings = config->FRedfish,
                         .ShutdownAllowed = config->FShutdownAllowed,
                         .HostName = hostName,
                         .UUID = uuid};
  };
  hooks.Login = [this](const std::string& peer, const std::string& userName, const std::string& password,
                       const std::function<bool(const std::string&)>& permitted) {
    return FLoginGate->AdmitApiUser(peer, userName, password, permitted);
  };
  hooks.Reset = [this](TRedfishReset reset, const std::string& userName, const std::string& peer) {
    return RedfishReset(reset, userName, peer);
  };
  FRedfish = std::make_unique<TRedfishService>(std::move(hooks));
}

TRedfishResetOutcome TdmMain::RedfishReset(TRedfishReset Reset, const std::string& UserName,
                                           const std::string& PeerAddress) {
  const std::string loggedName = LogField(UserName);
  // exchange returns the old value, so true means another action holds the flag. No guard is made
  // on that path, because its destructor would clear a flag this call does not own.
  if (ServerIsBusy.exchange(true)) {
    FLog->WriteError(FormatText("User '%s' was not accepted. Server is busy.", loggedName), TErrorLine::Important);
    return TRedfishResetOutcome::Busy;
  }
  TBusyGuard busy(ServerIsBusy);
  // ForceOff and GracefulShutdown power off; every other kind of reset is a reboot.
  const bool shutdown = Reset == TRedfishReset::ForceOff || Reset == TRedfishReset::GracefulShutdown;
  // The API offers a shutdown only where it is allowed; a reload may have
  // taken it away since the client looked.
  if (shutdown && !Config->Values()->FShutdownAllowed) {
    FLog->WriteError("The Shutdown feature has been prevented by \"False\" in vardex.cfg file.", TErrorLine::Important);
    return TRedfishResetOutcome::NotAllowed;
  }
  if (!PrepareReboot()) {
    FLog->WriteError(FormatText("User '%s' at ip %s failed to reboot the server.", loggedName, PeerAddress),
                     TErrorLine::Important);
    return TRedfishResetOutcome::Failed;
  }
  // The history gets the raw user name, while the error lines above use its LogField form.
  FLog->WriteHistory(UserName, PeerAddress,
                     FormatText("%s (Redfish %s)", shutdown ? "Shutdown" : "Reboot", RedfishResetName(Reset)));
  // The guard is passed along with the action, which is graceful only for GracefulRestart and
  // GracefulShutdown. Whether the busy flag stays set until the reboot or shutdown happens depends
  // on that call.
  ArmPowerAction(shutdown ? TPowerAction::Shutdown : TPowerAction::Reboot,
                 Reset == TRedfishReset::GracefulRestart || Reset == TRedfishReset::GracefulShutdown, busy);
  return TRedfishResetOutcome::Started;
}

}  // namespace kelvane
