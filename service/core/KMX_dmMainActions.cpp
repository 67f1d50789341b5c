#include "KMX_dmMain.h"

// The request side of the main module: the answers to the browser and the
// actions a login runs (reboot, shutdown, reload). The start-up, the listener
// and the timers are in KMX_dmMain.cpp.

#include <sstream>

#include "KMX_uBuiltInPages.h"
#include "KMX_uBusyGuard.h"
#include "KMX_uHTML.h"
#include "KMX_uLog.h"
#include "KMX_uLoginGate.h"
#include "KMX_uMemoryStock.h"
#include "KMX_uRedfishService.h"
#include "KMX_uPasskeyLogin.h"
#include "Vardex_uConfig.h"
#include "ucAsciiText.h"
#include "ucFileContent.h"
#include "ucPaths.h"
#include "ucText.h"

namespace kelvane {
namespace {

// What a fetch of any address but the login page and the icon gets.
constexpr char NotFoundPage[] =
    "<!DOCTYPE html><html><head><title>Not found</title></head><body><p>Not found.</p></body></html>";

constexpr char CancelAction[] = "Cancel scheduled action";
constexpr char AddPasskeyAction[] = "Add a passkey";

// The file kept beside the logs while an action is scheduled: "reboot 16:00".
constexpr char ScheduleMarkerName[] = "ScheduledAction.txt";

void WriteScheduleMarker(const std::string& path, const TSchedule::TEntry& entry) {
  // Only a report for the next start: a marker that cannot be written loses
  // that line, nothing else.
  std::string ignored;
  ForceDirectories(ExtractFilePath(path));
  WritePrivateFile(path, FormatText("%s %s\n", ActionWord(entry.Action), entry.DueText), ignored);
}

void RemoveScheduleMarker(const std::string& path) {
  if (!path.empty()) RemoveFile(path);
}

}  // namespace

bool TdmMain::PrepareReboot() { return FPower->EnableShutdownRight(); }

void TdmMain::tmrRebootTimer() {
  // The action confirmed has run (or failed): the next one may come.
  TBusyGuard busy(ServerIsBusy);
  tmrReboot.SetEnabled(false);
  const TPowerAction action = IsShutdownRequest.load() ? TPowerAction::Shutdown : TPowerAction::Reboot;
  FPower->NotifySessions(action);
  if (IsGracefulRequest.load()) FPower->Graceful(action);
  else FPower->Force(action);
}

void TdmMain::HTTPServerCommandGet(const THTTPRequest& Request, THTTPResponse& Response) {
  try {
    Response.Body.clear();
    if (FAcmePending) {
      Response.StatusCode = 503;
      Response.ContentType = "text/plain; charset=ISO-8859-1";
      Response.Body = "The server is obtaining its certificate. Please try again in a minute.";
      return;
    }
    if (TRedfishService::IsRedfishAddress(Request.Document) && FRedfish->Answer(Request, Response)) return;
    if (Request.Document == "/favicon.ico") return;
    const std::string loginRequest = Config->Values()->FLoginRequest;
    if (EqualsIgnoringAsciiCase(Request.Document, "/" + loginRequest)) {
      const std::string passkeys = PasskeyLoginScript(loginRequest);
      Response.Body = HTML->GetLoginPage("Result_" + loginRequest, passkeys);
      // Only a page that carries the passkey script may run a script at all.
      if (!passkeys.empty() && Response.Body.find(passkeys) != std::string::npos) Response.Scripts = TPageScripts::Own;
      return;
    }
    if (AnswerPasskeyRequest(Request, loginRequest, Response)) return;
    // Only a posted form acts: a fetch of an address must be safe to repeat.
    if (Request.Method != THTTPMethod::Post) {
      if (AnswerBesideLoginPage(Request, loginRequest, Response)) return;
      Response.StatusCode = 404;
      Response.Body = NotFoundPage;
      return;
    }
    HandleSubmission(Request, Response);
  } catch (const std::exception& e) {
    // Whoever asked learns only that it failed; the detail (a template's
    // path, say) is for the administrator, as often as any client asks.
    FLog->WriteError(e.what(), TErrorLine::Ordinary);
    Response = THTTPResponse{};
    Response.StatusCode = 500;
    Response.ContentType = "text/plain; charset=ISO-8859-1";
    Response.Body = "Internal server error.";
  }
}

bool TdmMain::HTTPServerAnswerAtOnce(THTTPRequest& Request, THTTPResponse& Response) {
  // A submission that gets past the cross-site check and the throttle checks
  // a password and may write the history: that is a connection thread's work,
  // and the throttle's ticket goes there with it.
  // An exception (a template that cannot be read) is answered 500 by the
  // listener, its message logged through the listener's error sink.
  // The reset API checks passwords and may act: a connection thread's work.
  if (!FAcmePending && TRedfishService::IsRedfishAddress(Request.Document)) return false;
  if (!FAcmePending && !Request.Field("Action").empty()) {
    auto ticket = std::make_shared<TLoginTicket>();
    if (FLoginGate->Judge(Request, Response, *ticket)) return true;
    Request.LoginTicket = std::move(ticket);
    return false;
  }
  HTTPServerCommandGet(Request, Response);
  return true;
}

bool TdmMain::AnswerBesideLoginPage(const THTTPRequest& Request, const std::string& LoginRequest,
                                    THTTPResponse& Response) const {
  const bool status = IsBesideLoginPage(Request.Document, LoginRequest, ServerStatusName);
  if (!status && !IsBesideLoginPage(Request.Document, LoginRequest, FollowScriptName)) return false;
  // Both are for the service's own pages only: no cache keeps them, and no
  // page of another site may load them.
  Response.Headers = {{"Cache-Control", "no-store"},
                      {"X-Content-Type-Options", "nosniff"},
                      {"Cross-Origin-Resource-Policy", "same-origin"}};
  if (status) {
    Response.ContentType = "application/json";
    Response.Body = FormatServerStatus(FServerStatus, std::chrono::system_clock::now());
  } else {
    Response.ContentType = "text/javascript; charset=utf-8";
    Response.Body = BuiltInPages::FollowScript;
  }
  return true;
}

void TdmMain::HandleSubmission(const THTTPRequest& Request, THTTPResponse& Response) {
  const std::string action = Request.Field("Action");
  if (action.empty()) return;
  TLogin login;
  if (!FLoginGate->Admit(Request, Response, login)) return;
  const std::string& userName = login.Name;
  const std::string& peer = Request.PeerAddress;
  if (login.Method == TLoginMethod::Enrolment) return PasskeyEnrolled(login, peer, Response);
  if (login.Method == TLoginMethod::Passkey) FLog->WriteHistory(userName, peer, "Login with a passkey: " + action);
  if (action == AddPasskeyAction) return BeginPasskeyEnrolment(login, peer, Response);
  const std::string loggedName = LogField(userName);
  // A scheduled action keeps the service busy: its cancellation is the one
  // action that comes through.
  if (action == CancelAction) return CancelScheduledAction(userName, peer, Response);
  if (ServerIsBusy.exchange(true)) {
    FLog->WriteError(FormatText("User '%s' was not accepted. Server is busy.", loggedName), TErrorLine::Important);
    Response.Body = HTML->GetErrorPage(BusyText());
    return;
  }
  TBusyGuard busy(ServerIsBusy);

  const bool reboot = action == "Reboot";
  if (!reboot && action != "Shutdown") {
    if (action == "Reload Configuration") ReloadConfiguration(userName, peer, Response, busy);
    return;
  }
  if (!reboot && !Config->Values()->FShutdownAllowed) {
    FLog->WriteError("The Shutdown feature has been prevented by \"False\" in vardex.cfg file.", TErrorLine::Important);
    Response.Body = HTML->GetErrorPage("Failed to shutdown the server.");
    return;
  }
  const TPowerAction power = reboot ? TPowerAction::Reboot : TPowerAction::Shutdown;
  // A form without "When" (a template of its own) acts now, as ever.
  TScheduleChoice choice;
  std::string message;
  std::string refusal;
  if (!ReadScheduleChoice(Request.Field("When"), Request.Field("At"), std::chrono::system_clock::now(),
                          FScheduleMinute, ToLocalTime, choice, refusal) ||
      (!choice.Now && !ReadUserMessage(Request.Field("Message"), message, refusal))) {
    Response.Body = HTML->GetErrorPage(refusal);
    return;
  }
  if (choice.Now) {
    RequestPowerAction(power, userName, peer, Response, busy);
  } else {
    ScheduleAction(power, choice, message, userName, peer, Response, busy);
  }
}

std::string TdmMain::BusyText() const {
  const TSchedule::TEntry entry = FSchedule.Current();
  if (FSchedule.State() != TSchedule::TState::Armed) return "Server is busy. Try to login later.";
  return FormatText("Server is busy. Try to login later. A %s is scheduled for %s.", ActionWord(entry.Action),
                    entry.DueText);
}

void TdmMain::ScheduleAction(TPowerAction Action, const TScheduleChoice& Choice, const std::string& Message,
                             const std::string& UserName, const std::string& PeerAddress, THTTPResponse& Response,
                             TBusyGuard& Busy) {
  const bool shutdown = Action == TPowerAction::Shutdown;
  if (!PrepareReboot()) {
    FLog->WriteError(FormatText("User '%s' at ip %s failed to reboot the server.", LogField(UserName),
                                PeerAddress), TErrorLine::Important);
    Response.Body = HTML->GetErrorPage(shutdown ? "Failed to shutdown the server." : "Failed to reboot the server.");
    return;
  }
  const TimePoint now = std::chrono::system_clock::now();
  TSchedule::TEntry entry;
  entry.Action = Action;
  entry.Due = Choice.Due;
  entry.DueText = WallClockText(Choice.Due, ToLocalTime);
  entry.UserName = UserName;
  entry.PeerAddress = PeerAddress;
  entry.Message = Message;
  entry.Warnings = WarningTimes(now, Choice.Due, FScheduleMinute);
  const std::string left = MinutesLeftText(now, Choice.Due, FScheduleMinute);
  std::string confirmation =
      FormatText("Server %s scheduled for %s (%s).", ActionWord(Action), entry.DueText, left);
  if (FPower->IsDryRun()) confirmation += " (dry run: it will be recorded, not done)";
  // As with an action now, nothing is done when the confirmation cannot be made.
  Response.Body = HTML->GetConfirmPage(confirmation, FLog->GetSecurityNote(UserName));
  // Everything the scheduling does is done before the schedule is armed: a
  // cancel may come as soon as it is, and must find the marker's path set,
  // and undo the login page's text and tell the users after this notice.
  HTML->SetScheduled(FormatText("A %s is scheduled for %s.", ActionWord(Action), entry.DueText));
  FScheduleMarkerPath = ResolvePath(FLog->LogFolderPath() + ScheduleMarkerName);
  WriteScheduleMarker(FScheduleMarkerPath, entry);
  FLog->WriteHistory(UserName, PeerAddress,
                     FormatText("%s scheduled for %s (%s). Message: %s", shutdown ? "Shutdown" : "Reboot",
                                entry.DueText, left, Message.empty() ? "(none)" : Message));
  FPower->TellSessions(WarningText(Action, entry.DueText, left, Message));
  // The busy flag held here means nothing is armed or running: arming succeeds.
  FSchedule.Arm(std::move(entry));
  Busy.HandOn();
  tmrSchedule.SetEnabled(true);
}

void TdmMain::tmrScheduleTimer() {
  const TimePoint now = std::chrono::system_clock::now();
  TSchedule::TEntry entry;
  if (FSchedule.TakeDue(now, entry)) return RunScheduledAction(entry);
  if (FSchedule.TakeWarning(now, entry)) {
    FPower->TellSessions(WarningText(entry.Action, entry.DueText, MinutesLeftText(now, entry.Due, FScheduleMinute),
                                     entry.Message));
  }
  // A cancelled schedule leaves nothing to look at.
  if (FSchedule.State() == TSchedule::TState::Idle) tmrSchedule.SetEnabled(false);
}

void TdmMain::RunScheduledAction(const TSchedule::TEntry& Entry) {
  // The schedule has handed the busy flag on to this run: it is cleared when
  // the run ends (a dry run, or an action that failed).
  TBusyGuard busy(ServerIsBusy);
  struct TFinish {
    TSchedule& Schedule;
    ~TFinish() { Schedule.Finish(); }
  } finish{FSchedule};
  tmrSchedule.SetEnabled(false);
  HTML->SetScheduled({});
  RemoveScheduleMarker(FScheduleMarkerPath);
  FLog->WriteHistory(Entry.UserName, Entry.PeerAddress,
                     FormatText("Scheduled %s for %s runs", ActionWord(Entry.Action), Entry.DueText));
  FPower->NotifySessions(Entry.Action);
  FPower->Force(Entry.Action);
}

void TdmMain::CancelScheduledAction(const std::string& UserName, const std::string& PeerAddress,
                                    THTTPResponse& Response) {
  TSchedule::TEntry entry;
  switch (FSchedule.Cancel(entry)) {
    case TSchedule::TCancelResult::NothingScheduled:
      Response.Body = HTML->GetErrorPage("Nothing is scheduled: there is no action to cancel.");
      return;
    case TSchedule::TCancelResult::AlreadyRunning:
      FLog->WriteHistory(UserName, PeerAddress,
                         FormatText("Cancel scheduled action came too late: the %s for %s was already running",
                                    ActionWord(entry.Action), entry.DueText));
      Response.Body = HTML->GetErrorPage(
          FormatText("Too late to cancel: the scheduled %s is already running.", ActionWord(entry.Action)));
      return;
    case TSchedule::TCancelResult::Cancelled:
      break;
  }
  // The schedule held the busy flag: whoever cancels it clears it.
  TBusyGuard busy(ServerIsBusy);
  HTML->SetScheduled({});
  RemoveScheduleMarker(FScheduleMarkerPath);
  const std::string note = FLog->GetSecurityNote(UserName);
  FLog->WriteHistory(UserName, PeerAddress,
                     FormatText("Cancel scheduled action: the %s for %s (scheduled by %s) was cancelled",
                                ActionWord(entry.Action), entry.DueText, LogField(entry.UserName)));
  FPower->TellSessions(FormatText("The scheduled %s was cancelled.", ActionWord(entry.Action)));
  Response.Body = HTML->GetConfirmPage(
      FormatText("The scheduled %s for %s was cancelled.", ActionWord(entry.Action), entry.DueText), note);
}

void TdmMain::DropLeftScheduleMarker() {
  const std::string path = ResolvePath(FLog->LogFolderPath() + ScheduleMarkerName);
  std::string marker;
  std::string ignored;
  if (!ReadFileContent(path, 256, marker, ignored)) return;
  std::istringstream fields(marker);
  std::string action;
  std::string due;
  fields >> action >> due;
  if (action != "shutdown") action = "reboot";
  FLog->WriteError(FormatText("Scheduled %s for %s was dropped: the service stopped before it ran.", action,
                              LogField(due)), TErrorLine::Important);
  RemoveScheduleMarker(path);
}

void TdmMain::RequestPowerAction(TPowerAction Action, const std::string& UserName, const std::string& PeerAddress,
                                 THTTPResponse& Response, TBusyGuard& Busy) {
  const bool shutdown = Action == TPowerAction::Shutdown;
  if (!PrepareReboot()) {
    FLog->WriteError(FormatText("User '%s' at ip %s failed to reboot the server.", LogField(UserName),
                                PeerAddress), TErrorLine::Important);
    Response.Body = HTML->GetErrorPage(shutdown ? "Failed to shutdown the server." : "Failed to reboot the server.");
    return;
  }
  const std::string note = FLog->GetSecurityNote(UserName);
  // The confirmation is made before anything is done: when it cannot be
  // made, the user is told of a failure and nothing happens.
  const std::string follow = FollowScriptElement(Config->Values()->FLoginRequest, Action, FServerStatus);
  Response.Body = HTML->GetConfirmPage(PowerConfirmation(Action), note, follow);
  // Only a page that carries the follow script may run a script at all (a
  // custom template may leave it out).
  if (Response.Body.find(follow) != std::string::npos) Response.Scripts = TPageScripts::Own;
  FLog->WriteHistory(UserName, PeerAddress, shutdown ? "Shutdown" : "Reboot");
  ArmPowerAction(Action, false, Busy);
}

void TdmMain::ArmPowerAction(TPowerAction Action, bool Graceful, TBusyGuard& Busy) {
  // What runs is what was confirmed, and until it has run the service is
  // busy: no later request can turn it into another action or add one.
  IsShutdownRequest.store(Action == TPowerAction::Shutdown);
  IsGracefulRequest.store(Graceful);
  Busy.HandOn();
  tmrReboot.SetEnabled(true);
}

void TdmMain::ReloadConfiguration(const std::string& UserName, const std::string& PeerAddress,
                                  THTTPResponse& Response, TBusyGuard& Busy) {
  const auto refuse = [&](const std::string& reason) {
    FLog->WriteError(FormatText("User '%s' at ip %s failed to reload configuration file. %s",
                                LogField(UserName), PeerAddress, reason), TErrorLine::Important);
    Response.Body = HTML->GetErrorPage("Failed to reload configuration file.");
  };
  TConfigValues next;
  std::string warnings;
  if (!Config->Load(next, warnings)) return refuse(warnings);
  // A reload takes effect whole or not at all: what may fail (the page, the
  // memory reserve) is done before the new values are applied.
  try {
    Response.Body = HTML->GetConfirmPage("Server configuration reloaded.", FLog->GetSecurityNote(UserName));
    const std::shared_ptr<const TConfigValues> current = Config->Values();
    if (next.FMemoryBlockCount != current->FMemoryBlockCount || next.FMemoryBlockSize != current->FMemoryBlockSize) {
      FMemoryStock->ReallocateMemory(next.FMemoryBlockCount, next.FMemoryBlockSize);
    }
  } catch (const std::exception& e) {
    return refuse(e.what());
  }
  Config->Apply(std::move(next));
  FLoginGate->ApplySettings();
  LoadPasskeys();
  ReloadAcmeSettings();
  if (!warnings.empty()) FLog->WriteError(warnings, TErrorLine::Important);
  FLog->WriteHistory(UserName, PeerAddress, "Reload Configuration");
  const std::shared_ptr<const TConfigValues> config = Config->Values();
  HTML->SetShutdownAllowed(config->FShutdownAllowed);
  FLog->UpdatePath(config->FLogFolderPath);
  tmrAllocMem.SetEnabled(false);
  tmrAllocMem.SetInterval(std::chrono::milliseconds(config->FMemoryAllocPeriod));
  tmrAllocMem.SetEnabled(true);
  // Compared with the listener in force rather than with the previous
  // configuration: after a restart that could not take a new port, the next
  // reload tries again.
  if (ListenerNeedsRestart()) {
    // The browser gets its page first; the restart then runs on this
    // request's thread and clears the busy flag when it is done.
    Response.AfterSent = [this] { StartHTTPServer(); };
    Busy.HandOn();
  }
}

std::string TdmMain::PowerConfirmation(TPowerAction Action) const {
  const std::string confirmation =
      Action == TPowerAction::Shutdown ? "Server shutdown initiated." : "Server reboot initiated.";
  return FPower->IsDryRun() ? confirmation + " (dry run: recorded, not done)" : confirmation;
}

}  // namespace kelvane
