#pragma once

// The service's working object: it loads the configuration, opens the logs
// and the page renderer, fills the memory reserve, checks the certificate
// files, runs the HTTPS listener and answers every request. Reboot and
// shutdown run on the main event loop two seconds after they were confirmed,
// or at the time they were scheduled for.
// The start-up, the listener and the timers are in KMX_dmMain.cpp; the
// answers to requests and the actions they run in KMX_dmMainActions.cpp.

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "KMX_uErrorHandler.h"
#include "KMX_uHTTPSServer.h"
#include "KMX_uSchedule.h"
#include "KMX_uServerCertificate.h"
#include "KMX_uServerStatus.h"
#include "ucPower.h"
#include "ucEventLoop.h"
#include "ucTime.h"

namespace kelvane {

class TAcmeService;
class TBusyGuard;
class TCertificateChecks;
class TConfig;
class THTML;
class TLog;
class TLoginGate;
class TMemoryStock;
class TRedfishService;
enum class TRedfishReset;
enum class TRedfishResetOutcome;
class TPasskeyLogin;
struct TAcmeServiceFiles;
struct TLogin;

class TdmMain final : public TErrorHandler {
 public:
  // Timers run on `loop`; reboot and shutdown go through `power`. The
  // application folder defaults to the folder of the program file.
  TdmMain(TEventLoop& loop, std::unique_ptr<IPowerBackend> power, std::string applicationFolderPath = {});
  ~TdmMain();
  TdmMain(const TdmMain&) = delete;
  TdmMain& operator=(const TdmMain&) = delete;

  // Loads everything and starts the listener; called once on the loop thread
  // right after creation. Started tells whether the listener runs; ErrorText
  // carries the reason for some failures.
  void AttemptServiceStart(bool& Started, std::string& ErrorText);

  // (Re)applies the configuration to the listener and starts it. False when
  // it could not start (logged); a listener that was running then goes on
  // with its settings. Does nothing once the module is being destroyed.
  // Clears the busy flag in every case.
  bool StartHTTPServer();

  // Answers one request; runs on a connection thread.
  void HTTPServerCommandGet(const THTTPRequest& Request, THTTPResponse& Response);

  // Runs on the listener's I/O thread and answers what cannot block: the
  // pages, a refused or throttled submission. False leaves the request to
  // HTTPServerCommandGet on a connection thread.
  bool HTTPServerAnswerAtOnce(THTTPRequest& Request, THTTPResponse& Response);

  // Enables the right to reboot. True when it was granted.
  bool PrepareReboot();

  void WriteLogCertError(TErrorCode State) override;

  // Logs an exception nobody else handled; the service goes on.
  void ApplicationException(const std::exception& E);

  void ServerInterceptOpenSSLGetPassword(std::string& Password) const;

  // Today's error log file; empty before the start opened the log.
  std::string ErrorLogPath() const;

  // The error-log lines the last AttemptServiceStart wrote, one per line: the
  // reason for a failed start, for the terminal or the journal.
  std::string StartReport() const;

  // "127.0.0.1:443" while the listener runs ("0.0.0.0:443" for every
  // address); empty otherwise.
  std::string ListeningAddress() const;

  // The port the listener took (useful when the configuration asked for 0).
  std::uint16_t ListeningPort() const;

  // The address to open in a browser, "https://<CommonName>:<port>/<login
  // path>", while the listener runs; empty otherwise.
  std::string LoginAddress() const;

  // What a successful start found, for the start-up check's report: see
  // FormatCheckReport. Empty before the listener runs.
  std::string CheckReport() const;

 private:
  // The steps of AttemptServiceStart; an exception leaves them unhandled.
  void RunStartSteps(bool& Started, std::string& ErrorText);
  // The certificate files in "Cert/" load, belong together and name the
  // configured host. False, with every failure logged, ends the start.
  bool CheckCertificateFiles(std::string& ErrorText);
  // Starts the listener on the checked files (or moves the stand-in's
  // listener onto them).
  void StartListening(bool& Started, std::string& ErrorText);
  void CreateHTTPServer();
  // Points the listener at the certificate files in "Cert/".
  void CreateHTTPServerFiles();
  bool ValidateCertContents();
  // With an [ACME] section: orders a certificate before the checks when the
  // files are missing or for another host. False ends the start.
  bool PrepareAcmeCertificate(std::string& ErrorText);
  // While the first certificate is ordered: the listener answers every
  // request with 503 on a stand-in certificate. True when it listens.
  bool ListenOnStandIn(const TAcmeServiceFiles& StandIn);
  void tmrAcmeRenewalTimer();
  // After a reload: the renewal takes the new [ACME] settings and checks the
  // certificate at once.
  void ReloadAcmeSettings();
  // For the renewal: the start's checks on the files in Folder ("Cert/renewal/"),
  // and the new end of validity read once the renewed files are in place.
  bool CheckRenewedFiles(const std::string& Folder);
  void ReadRenewedCertificate();
  // Reports a certificate that nothing renews 30, 7 and 1 days before it
  // ends, each once.
  void tmrCertExpiryTimer();
  std::string GetLibraryDate(const std::string& FileName) const;
  void PreloadLibraries();
  void tmrRebootTimer();
  // While an action is scheduled: gives the warnings that came due and runs
  // the action at its time.
  void tmrScheduleTimer();
  void RunScheduledAction(const TSchedule::TEntry& Entry);
  // A reboot or shutdown for later: confirmed, told to the users and logged
  // now; the busy flag is handed on to the schedule.
  void ScheduleAction(TPowerAction Action, const TScheduleChoice& Choice, const std::string& Message,
                      const std::string& UserName, const std::string& PeerAddress, THTTPResponse& Response,
                      TBusyGuard& Busy);
  void CancelScheduledAction(const std::string& UserName, const std::string& PeerAddress, THTTPResponse& Response);
  // The answer to an action while another one is in hand.
  std::string BusyText() const;
  // A schedule's marker left by a process that stopped before the action
  // ran: logged as dropped and removed.
  void DropLeftScheduleMarker();
  void tmrAllocMemTimer();
  // Arms the two-second timer for the action (the orderly way when
  // `Graceful`) and keeps the service busy until it has run.
  void ArmPowerAction(TPowerAction Action, bool Graceful, TBusyGuard& Busy);
  // The reset API under /redfish (KMX_dmMainRedfish.cpp): made once the login
  // gate is; a reset runs as the page's reboot or shutdown does, under the
  // busy flag, written to the history as the API's.
  void CreateRedfishService();
  TRedfishResetOutcome RedfishReset(TRedfishReset Reset, const std::string& UserName, const std::string& PeerAddress);
  void HandleSubmission(const THTTPRequest& Request, THTTPResponse& Response);
  // The status and the follow script beside the login page; false for any
  // other address.
  bool AnswerBesideLoginPage(const THTTPRequest& Request, const std::string& LoginRequest,
                             THTTPResponse& Response) const;
  // Passkeys (KMX_dmMainPasskeys.cpp): the file read at start and on a
  // reload; the login page's script element (empty while passkeys are off);
  // the page script and the login challenge beside the login page; the
  // enrolment page after a login, and the new passkey stored.
  void LoadPasskeys();
  std::string PasskeyLoginScript(const std::string& LoginRequest) const;
  bool AnswerPasskeyRequest(const THTTPRequest& Request, const std::string& LoginRequest,
                            THTTPResponse& Response) const;
  void BeginPasskeyEnrolment(const TLogin& Login, const std::string& PeerAddress, THTTPResponse& Response);
  void PasskeyEnrolled(const TLogin& Login, const std::string& PeerAddress, THTTPResponse& Response);
  // A confirmed reboot or shutdown arms the reboot timer and hands the busy
  // flag on to it.
  void RequestPowerAction(TPowerAction Action, const std::string& UserName, const std::string& PeerAddress,
                          THTTPResponse& Response, TBusyGuard& Busy);
  // A reload that moves the listener hands the busy flag on to the restart.
  void ReloadConfiguration(const std::string& UserName, const std::string& PeerAddress, THTTPResponse& Response,
                           TBusyGuard& Busy);
  // The confirmation of a reboot or shutdown; a dry run says it was only
  // recorded.
  std::string PowerConfirmation(TPowerAction Action) const;
  THTTPSServerSettings ConfiguredListener() const;
  bool ListenerNeedsRestart() const;
  // Runs a timer handler, handing any exception to ApplicationException.
  void Guarded(void (TdmMain::*handler)());

  std::unique_ptr<IPowerBackend> FPower;
  TTimer tmrAllocMem;
  TTimer tmrReboot;
  TTimer tmrAcmeRenewal;
  TTimer tmrCertExpiry;
  TTimer tmrSchedule;
  const std::chrono::milliseconds FScheduleMinute;
  TSchedule FSchedule;
  // The marker file kept while an action is scheduled; set at scheduling,
  // since a reload may move the log folder meanwhile. Touched only by whoever
  // holds the busy flag (or wins the schedule).
  std::string FScheduleMarkerPath;
  std::string ApplicationFolderPath;
  std::atomic<bool> ServerIsBusy{false};
  std::unique_ptr<THTTPSServer> HTTPServer;
  TTLSServerFiles ServerInterceptOpenSSL;
  std::unique_ptr<TConfig> Config;
  std::unique_ptr<TLog> FLog;
  std::unique_ptr<THTML> HTML;
  // The certificate the listener serves, as last read. It outlives FAcme,
  // whose renewal thread may still be changing it, and goes before the pages
  // it shows it on.
  TServerCertificateWatch FCertificate;
  // The action the armed reboot timer carries out: set with each confirmed
  // reboot or shutdown, while the busy flag keeps any other action out.
  std::atomic<bool> IsShutdownRequest{false};
  // Whether it runs the orderly way (the API's Graceful resets), set with it.
  std::atomic<bool> IsGracefulRequest{false};
  // The settings the listener runs with; touched only under the busy flag.
  THTTPSServerSettings FListenerSettings;
  std::atomic<bool> FStopping{false};
  std::unique_ptr<TMemoryStock> FMemoryStock;
  std::unique_ptr<TCertificateChecks> FCertificateChecks;
  std::unique_ptr<TAcmeService> FAcme;
  // Set while the first certificate is being ordered: requests get 503.
  std::atomic<bool> FAcmePending{false};
  // The passkeys; the login gate checks with them, so they go after it.
  std::unique_ptr<TPasskeyLogin> FPasskeys;
  // Kept for the service's life: a reload changes the settings, not the
  // throttle's state. Tickets of requests still queued are returned to it, so
  // it goes only after the listener.
  std::unique_ptr<TLoginGate> FLoginGate;
  // Off (answering nothing) without a [Redfish] section; made with the gate.
  std::unique_ptr<TRedfishService> FRedfish;
  TimePoint LastCertErrorTime{};
  std::string FStartReport;
  // What the status tells of this process; fixed when it is made.
  const TServerStatus FServerStatus;
};

}  // namespace kelvane
