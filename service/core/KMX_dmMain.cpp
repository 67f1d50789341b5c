#include "KMX_dmMain.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "KMX_uAcmeCertFiles.h"
#include "KMX_uAcmeService.h"
#include "KMX_uBusyGuard.h"
#include "KMX_uCheckReport.h"
#include "KMX_uHTML.h"
#include "KMX_uLog.h"
#include "KMX_uLoginGate.h"
#include "KMX_uMemoryStock.h"
#include "KMX_uRedfishService.h"
#include "KMX_uPasskeyLogin.h"
#include "ucPasswordHash.h"
#include "KMX_uSSL.h"
#include "Vardex_uConfig.h"
#include "ucAsciiText.h"
#include "ucKeyPassphrase.h"
#include "ucPaths.h"
#include "ucPlatformConventions.h"
#include "ucPower.h"
#include "ucSharedLibrary.h"
#include "ucText.h"
#include "ucVersionInfo.h"

namespace kelvane {
namespace {

using namespace std::chrono_literals;

constexpr auto RebootDelay = 2000ms;
constexpr auto DefaultAllocPeriod = 20000ms;
constexpr auto CertErrorThrottle = 1s;
constexpr auto CertExpiryCheckPeriod = std::chrono::hours(12);
// The first certificate must come well within the service manager's start
// time-out (two minutes), so that the start fails with a line of its own.
constexpr auto AcmeStartTimeLimit = 90s;

const std::string CertFolder = "Cert\\";
const std::string RootCertificateName = CertFolder + AcmeIssuersFileName;
const std::string CertificateName = CertFolder + AcmeCertificateFileName;
const std::string KeyName = CertFolder + AcmeKeyFileName;

// How often a schedule looks at the clock: a second, or a twentieth of a
// shortened minute.
std::chrono::milliseconds ScheduleTick(std::chrono::milliseconds minute) {
  return std::clamp<std::chrono::milliseconds>(minute / 20, 10ms, 1000ms);
}

// "127.0.0.1:443", or "port 443 of every address" for an empty address.
std::string DescribeListener(const THTTPSServerSettings& settings) {
  const std::string port = std::to_string(settings.Port);
  return settings.Address.empty() ? "port " + port + " of every address" : settings.Address + ":" + port;
}

}  // namespace

TdmMain::TdmMain(TEventLoop& loop, std::unique_ptr<IPowerBackend> power, std::string applicationFolderPath)
    : FPower(std::move(power)),
      tmrAllocMem(loop, DefaultAllocPeriod, [this] { Guarded(&TdmMain::tmrAllocMemTimer); }),
      tmrReboot(loop, RebootDelay, [this] { Guarded(&TdmMain::tmrRebootTimer); }),
      tmrAcmeRenewal(loop, AcmeRenewalCheckPeriod, [this] { Guarded(&TdmMain::tmrAcmeRenewalTimer); }),
      tmrCertExpiry(loop, CertExpiryCheckPeriod, [this] { Guarded(&TdmMain::tmrCertExpiryTimer); }),
      tmrSchedule(loop, ScheduleTick(ScheduleMinute()), [this] { Guarded(&TdmMain::tmrScheduleTimer); }),
      FScheduleMinute(ScheduleMinute()),
      ApplicationFolderPath(applicationFolderPath.empty() ? ApplicationFolder()
                                                          : IncludeTrailingPathDelimiter(applicationFolderPath)),
      FCertificate([this](const TServerCertificate& shown) { HTML->SetCertificate(shown); },
                   [this](std::string_view line) { FLog->WriteError(line, TErrorLine::Important); }),
      FServerStatus(MakeServerStatus(std::chrono::system_clock::now())) {}

TdmMain::~TdmMain() {
  FStopping.store(true);
  tmrAllocMem.SetEnabled(false);
  tmrReboot.SetEnabled(false);
  tmrAcmeRenewal.SetEnabled(false);
  tmrCertExpiry.SetEnabled(false);
  // A scheduled action is dropped with the process; its marker stays for the
  // next start to report.
  tmrSchedule.SetEnabled(false);
  // The listener goes first: no request may reach the parts released after it.
  // It is closed while the pointer still holds it, since a listener restart
  // after a reload may be running on a connection thread and reach for it;
  // closing waits for that restart, which sees the stop and starts nothing.
  if (HTTPServer) HTTPServer->Close();
  HTTPServer.reset();
}

void TdmMain::AttemptServiceStart(bool& Started, std::string& ErrorText) {
  FStartReport.clear();
  // What the start writes to the error log is also kept for the report on
  // the terminal, once the log exists.
  const auto stopObserving = [this] {
    if (FLog) FLog->SetErrorObserver(nullptr);
  };
  try {
    RunStartSteps(Started, ErrorText);
  } catch (const std::exception& e) {
    // The exception ends the start and its message goes to the start-up's
    // failure report, which points at the error log: the log gets it too.
    ApplicationException(e);
    stopObserving();
    throw;
  }
  stopObserving();
}

std::string TdmMain::StartReport() const { return FStartReport; }

std::string TdmMain::ListeningAddress() const {
  if (!HTTPServer || !HTTPServer->Active()) return {};
  const std::string address = FListenerSettings.Address.empty() ? "0.0.0.0" : FListenerSettings.Address;
  return address + ":" + std::to_string(HTTPServer->LocalPort());
}

void TdmMain::RunStartSteps(bool& Started, std::string& ErrorText) {
  Started = false;
  ErrorText.clear();
  // Dates are written with English month names by the formatting functions
  // themselves, whatever the locale, and unhandled exceptions of the timers
  // reach ApplicationException through Guarded().

  Config = std::make_unique<TConfig>(ApplicationFolderPath);
  std::string reloadError;
  const bool reloadOK = Config->Reload(reloadError);

  FLog = std::make_unique<TLog>(ApplicationFolderPath);
  FLog->SetErrorObserver([this](std::string_view line) { FStartReport.append(line).append("\n"); });
  const std::shared_ptr<const TConfigValues> config = Config->Values();
  FLog->UpdatePath(config->FLogFolderPath);
  DropLeftScheduleMarker();
  HTML = std::make_unique<THTML>(ApplicationFolderPath);
  HTML->SetProblemSink([this](const std::string& problem) { FLog->WriteError(problem, TErrorLine::Ordinary); });
  HTML->SetVersion(GetFileVersionText(false));
  HTML->SetShutdownAllowed(config->FShutdownAllowed);
  LoadPasskeys();
  FLoginGate = std::make_unique<TLoginGate>(*Config, *FLog, *HTML, *FPasskeys);
  FLoginGate->ApplySettings();
  CreateRedfishService();

  FMemoryStock = std::make_unique<TMemoryStock>();
  FMemoryStock->ReallocateMemory(config->FMemoryBlockCount, config->FMemoryBlockSize);
  tmrAllocMem.SetEnabled(false);
  tmrAllocMem.SetInterval(std::chrono::milliseconds(config->FMemoryAllocPeriod));
  tmrAllocMem.SetEnabled(true);

  FCertificateChecks = std::make_unique<TCertificateChecks>(
      [this](std::string_view line) { FLog->WriteError(line, TErrorLine::Important); });
  if (!FCertificateChecks->CheckOpenSSLFolder(ApplicationFolderPath)) {
    ErrorText = FormatText("Fatal error: openssl.exe or it's libraries not found in (%s).", ApplicationFolderPath);
    FLog->WriteError(ErrorText, TErrorLine::Important);
    return;
  }

  LastCertErrorTime = std::chrono::system_clock::now() - 24h;
  if (!reloadOK) {
    FLog->WriteError(FormatText("Server start cancelled. %s", reloadError), TErrorLine::Important);
    return;
  }
  if (!reloadError.empty()) FLog->WriteError(reloadError, TErrorLine::Important);
  if (!PrepareAcmeCertificate(ErrorText)) return;
  if (!CheckCertificateFiles(ErrorText)) {
    HTTPServer.reset();
    return;
  }
  StartListening(Started, ErrorText);
}

bool TdmMain::CheckCertificateFiles(std::string& ErrorText) {
  // Each check's error line is written, even within a second of the last.
  const auto resetCertErrorThrottle = [this] { LastCertErrorTime = std::chrono::system_clock::now() - 24h; };
  bool ok = true;
  if (!FCertificateChecks->CheckCert(RootCertificateName)) {
    FLog->WriteError("INFO: " + RootCertificateName, TErrorLine::Important);
    WriteLogCertError(TErrorCode::ecRootCert);
    ok = false;
  }
  resetCertErrorThrottle();
  if (!FCertificateChecks->CheckCert(CertificateName)) {
    FLog->WriteError("INFO: " + CertificateName, TErrorLine::Important);
    WriteLogCertError(TErrorCode::ecCert);
    FLog->WriteError("Reference: " + CertificateName, TErrorLine::Important);
    ok = false;
  }
  resetCertErrorThrottle();
  if (!FCertificateChecks->CheckKey(KeyName, KeyPassphrase)) {
    FLog->WriteError("INFO: " + KeyName, TErrorLine::Important);
    WriteLogCertError(TErrorCode::ecKey);
    ok = false;
  }
  if (ok && !ValidateCertContents()) {
    WriteLogCertError(TErrorCode::ecCert);
    FLog->WriteError("INFO: validating cert contents", TErrorLine::Important);
    FLog->WriteError("Reference: " + CertificateName, TErrorLine::Important);
    ok = false;
  }
  // An ACME certificate's issuers may lack the root they were written
  // without: they get it here once it is trusted, and while it is not, a
  // failed signer check names the root to trust.
  std::string unrooted;
  if (ok && FAcme) FAcme->CompleteIssuers(unrooted);
  if (ok && !FCertificateChecks->CheckSignRootServer(RootCertificateName, CertificateName)) {
    FLog->WriteError("INFO: validating cert signer", TErrorLine::Important);
    FLog->WriteError(unrooted.empty() ? "Fatal Error: The server certificate was not signed by the Root certificate."
                                      : "Fatal Error: " + unrooted + ".",
                     TErrorLine::Important);
    ok = false;
  }
  resetCertErrorThrottle();
  if (!ok) {
    ErrorText = "Cert not loaded";
    return false;
  }

  const std::shared_ptr<const TConfigValues> config = Config->Values();
  const std::string certificateName = FCertificate.Current().CommonName;
  // Short-lived ACME certificates may carry the name only in subjectAltName.
  const bool namedInAltName =
      certificateName.empty() &&
      CertificateFileNamesHost(ResolvePath(ApplicationFolderPath + CertificateName), config->FCommonName);
  if (namedInAltName) FCertificate.Change([&](TServerCertificate& shown) { shown.CommonName = config->FCommonName; });
  if (!namedInAltName && (certificateName.empty() || !EqualsIgnoringAsciiCase(certificateName, config->FCommonName))) {
    ErrorText = FormatText(
        "Fatal error: Common Name in WSScert.pem (\"%s\") does not match Common Name in vardex.cfg (\"%s\").",
        certificateName, config->FCommonName);
    FLog->WriteError(ErrorText, TErrorLine::Important);
    return false;
  }
  return true;
}

void TdmMain::StartListening(bool& Started, std::string& ErrorText) {
  if (HTTPServer && HTTPServer->Active()) {
    // The listener ran on the stand-in while the certificate was ordered.
    std::string error;
    Started = FAcme->UseCurrentFiles(error);
    if (!Started) {
      ErrorText = "Cannot start HTTPS server.";
      FLog->WriteError("ACME: " + error, TErrorLine::Important);
      HTTPServer.reset();
    }
    FAcmePending = false;
    return;
  }
  CreateHTTPServer();
  // A listener that cannot start leaves nothing to serve: the start is
  // reported as failed, so that the service manager sees it and can retry.
  Started = StartHTTPServer();
  PreloadLibraries();
  if (!Started) ErrorText = "Cannot start HTTPS server.";
  if (Started && !FAcme) {
    // Nothing renews this certificate: its end is announced in time, since
    // the service cannot start once it has passed.
    tmrCertExpiryTimer();
    tmrCertExpiry.SetEnabled(true);
  }
}

void TdmMain::tmrCertExpiryTimer() { FCertificate.WarnBeforeExpiry(CertificateName, std::chrono::system_clock::now()); }

bool TdmMain::PrepareAcmeCertificate(std::string& ErrorText) {
  const std::shared_ptr<const TConfigValues> config = Config->Values();
  if (!config->FAcme.Enabled) return true;
  FAcme = std::make_unique<TAcmeService>(
      ApplicationFolderPath, config->FCommonName, config->FThisServerIPNumber, config->FAcme, KeyPassphrase,
      [this](std::string_view line) { FLog->WriteError(line, TErrorLine::Important); },
      TAcmeServiceHooks{[this](const std::string& folder) { return CheckRenewedFiles(folder); },
                        [this] { ReadRenewedCertificate(); }});
  tmrAcmeRenewal.SetEnabled(true);
  const auto listenOnStandIn = [this](const TAcmeServiceFiles& standIn) { return ListenOnStandIn(standIn); };
  if (FAcme->PrepareAtStart(AcmeStartTimeLimit, listenOnStandIn, ErrorText)) return true;
  HTTPServer.reset();
  FAcmePending = false;
  return false;
}

bool TdmMain::ListenOnStandIn(const TAcmeServiceFiles& StandIn) {
  // Every request gets 503 until the real certificate passed the checks.
  FAcmePending = true;
  CreateHTTPServer();
  ServerInterceptOpenSSL.CertificateFile = StandIn.Certificate;
  ServerInterceptOpenSSL.KeyFile = StandIn.Key;
  ServerInterceptOpenSSL.RootCertificateFile = StandIn.Issuers;
  const bool listening = StartHTTPServer();
  // Later listener restarts load the real files.
  CreateHTTPServerFiles();
  return listening;
}

void TdmMain::ReloadAcmeSettings() {
  const std::shared_ptr<const TConfigValues> config = Config->Values();
  if (FAcme) {
    FAcme->TakeReloadedSettings(config->FAcme);
  } else if (config->FAcme.Enabled) {
    FLog->WriteError("ACME: the [ACME] section takes effect at the next start of the service.", TErrorLine::Important);
  }
}

void TdmMain::tmrAcmeRenewalTimer() {
  if (FAcme) FAcme->CheckRenewal();
}

bool TdmMain::CheckRenewedFiles(const std::string& Folder) {
  // The same checks as at start, on a checker of the renewal's own.
  TCertificateChecks checks([this](std::string_view line) { FLog->WriteError(line, TErrorLine::Important); });
  const std::string certificate = Folder + AcmeCertificateFileName;
  const std::string issuers = Folder + AcmeIssuersFileName;
  TimePoint notBefore, notAfter;
  std::string commonName;
  return checks.CheckOpenSSLFolder(ApplicationFolderPath) && checks.CheckCert(issuers) &&
         checks.CheckCert(certificate) && checks.CheckKey(Folder + AcmeKeyFileName, KeyPassphrase) &&
         checks.GetCertValues(certificate, notBefore, notAfter, commonName) &&
         checks.CheckSignRootServer(issuers, certificate);
}

void TdmMain::ReadRenewedCertificate() {
  // The pages show the new end of validity.
  TCertificateChecks checks([this](std::string_view line) { FLog->WriteError(line, TErrorLine::Important); });
  TimePoint notBefore, notAfter;
  std::string commonName;
  if (checks.CheckOpenSSLFolder(ApplicationFolderPath) &&
      checks.GetCertValues(CertificateName, notBefore, notAfter, commonName)) {
    FCertificate.Change([&](TServerCertificate& shown) { shown.NotAfter = notAfter; });
  }
}

bool TdmMain::ValidateCertContents() {
  TimePoint notBefore, notAfter;
  std::string commonName;
  if (!FCertificateChecks->GetCertValues(CertificateName, notBefore, notAfter, commonName)) return false;
  FCertificate.Change([&](TServerCertificate& shown) { shown = {commonName, notAfter}; });
  return true;
}

void TdmMain::WriteLogCertError(TErrorCode State) {
  const TimePoint now = std::chrono::system_clock::now();
  if (now - LastCertErrorTime <= CertErrorThrottle) return;
  switch (State) {
    case TErrorCode::ecCert:
      FLog->WriteError("Fatal SSL certificate error: cannot load Server Certificate.", TErrorLine::Important);
      break;
    case TErrorCode::ecRootCert:
      FLog->WriteError("Fatal SSL certificate error: cannot load Root Certificate.", TErrorLine::Important);
      break;
    case TErrorCode::ecKey:
      FLog->WriteError("Fatal SSL certificate error: cannot load RSA Key.", TErrorLine::Important);
      break;
  }
  LastCertErrorTime = now;
}

void TdmMain::CreateHTTPServerFiles() {
  ServerInterceptOpenSSL.CertificateFile = ResolvePath(ApplicationFolderPath + CertificateName);
  ServerInterceptOpenSSL.KeyFile = ResolvePath(ApplicationFolderPath + KeyName);
  ServerInterceptOpenSSL.RootCertificateFile = ResolvePath(ApplicationFolderPath + RootCertificateName);
}

void TdmMain::CreateHTTPServer() {
  CreateHTTPServerFiles();
  ServerInterceptOpenSSL.GetPassword = [this] {
    std::string password;
    ServerInterceptOpenSSLGetPassword(password);
    return password;
  };
  HTTPServer = std::make_unique<THTTPSServer>(
      [this](const THTTPRequest& request, THTTPResponse& response) { HTTPServerCommandGet(request, response); });
  HTTPServer->SetQuickHandler(
      [this](THTTPRequest& request, THTTPResponse& response) { return HTTPServerAnswerAtOnce(request, response); });
  if (FAcme) HTTPServer->SetConfigureContext([acme = FAcme.get()](SSL_CTX* context) { acme->ConfigureListener(context); });
}

THTTPSServerSettings TdmMain::ConfiguredListener() const {
  const std::shared_ptr<const TConfigValues> config = Config->Values();
  THTTPSServerSettings settings;
  settings.Address = config->FThisServerIPNumber;
  settings.Port = static_cast<std::uint16_t>(config->FKMXPort);
  settings.SessionTimeOut = std::chrono::milliseconds(config->FSessionTimeOut);
  settings.TerminateWaitTime = std::chrono::milliseconds(config->FTerminateWaitTime);
  // A request's failure; any client may cause it again and again.
  settings.ErrorSink = [this](std::string_view message) { FLog->WriteError(message, TErrorLine::Ordinary); };
  if (FAcme) settings.CloseAfterHandshake = TAcmeService::ServedValidation;
  // The reset API ends sessions with DELETE and answers other methods itself.
  settings.MoreMethodsAt = TRedfishService::IsRedfishAddress;
  return settings;
}

bool TdmMain::ListenerNeedsRestart() const {
  const THTTPSServerSettings wanted = ConfiguredListener();
  return wanted.Address != FListenerSettings.Address || wanted.Port != FListenerSettings.Port ||
         wanted.SessionTimeOut != FListenerSettings.SessionTimeOut ||
         wanted.TerminateWaitTime != FListenerSettings.TerminateWaitTime;
}

bool TdmMain::StartHTTPServer() {
  TBusyGuard busy(ServerIsBusy);
  if (FStopping.load()) return false;
  const bool wasListening = HTTPServer->Active();
  if (wasListening) HTTPServer->Stop();
  const THTTPSServerSettings wanted = ConfiguredListener();
  std::string error;
  if (HTTPServer->Start(wanted, ServerInterceptOpenSSL, error)) {
    FListenerSettings = wanted;
    // Passkeys are bound to the address the browser sees: the port taken.
    FPasskeys->SetRelyingParty(Config->Values()->FCommonName, HTTPServer->LocalPort());
    const std::string reason = Config->Values()->FThisServerIPNumberReason;
    if (!reason.empty()) {
      FLog->WriteError(FormatText("INFO: ThisServerIPNumber is not set; the HTTPS server listens on %s, %s.",
                                  DescribeListener(wanted), reason), TErrorLine::Important);
    }
    return true;
  }
  FLog->WriteError(FormatText("Cannot start HTTPS server. %s", error), TErrorLine::Important);
  // The TLS libraries the listener runs on.
  FLog->WriteError(std::string("ssl: ") + OpensslSslLibraryName + "\t" + GetLibraryDate(OpensslSslLibraryName),
                   TErrorLine::Important);
  FLog->WriteError(std::string("crypto: ") + OpensslCryptoLibraryName + "\t" + GetLibraryDate(OpensslCryptoLibraryName),
                   TErrorLine::Important);
  // The libraries are bound by the dynamic loader when the program starts,
  // so no entry point can be missing here and the list is always empty.
  FLog->WriteError("OpenSSL/Indy incompatibility list: ", TErrorLine::Important);
  if (wasListening) {
    // The listener in force gives way only to one that runs: without it the
    // server could no longer be reached to put things right.
    const std::string place = DescribeListener(wanted);
    if (HTTPServer->Start(FListenerSettings, ServerInterceptOpenSSL, error)) {
      FLog->WriteError(
          FormatText("The new listener address %s could not be taken; the HTTPS server goes on listening on %s.", place,
                     DescribeListener(FListenerSettings)),
          TErrorLine::Important);
    } else {
      FLog->WriteError(FormatText("The HTTPS server could not listen on %s again either. %s",
                                  DescribeListener(FListenerSettings), error), TErrorLine::Important);
    }
  }
  return false;
}

std::string TdmMain::GetLibraryDate(const std::string& FileName) const {
  const std::string path = FindSharedLibrary(FileName);
  if (path.empty()) return "File not found: " + FileName;
  TimePoint modified;
  std::string error;
  if (!FileModifiedTime(path, modified, error)) return error;
  const LocalTime time = ToLocalTime(modified);
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%02d-%s-%04d", time.Day, EnglishMonthAbbreviation(time.Month), time.Year);
  return buffer;
}

void TdmMain::PreloadLibraries() {
  // The dynamic loader has bound every library the service uses before the
  // first line of the program ran; there is nothing to load ahead of need.
}

void TdmMain::ServerInterceptOpenSSLGetPassword(std::string& Password) const { Password = KeyPassphrase; }

std::string TdmMain::ErrorLogPath() const {
  if (!FLog || FLog->LogFolderPath().empty()) return {};
  const std::string date = FormatFileDate(ToLocalTime(std::chrono::system_clock::now()));
  return ResolvePath(FLog->LogFolderPath() + "Errors/Errors_" + date + ".log");
}

std::uint16_t TdmMain::ListeningPort() const { return HTTPServer ? HTTPServer->LocalPort() : 0; }

void TdmMain::ApplicationException(const std::exception& E) {
  if (FLog) FLog->WriteError(E.what(), TErrorLine::Important);
}

void TdmMain::Guarded(void (TdmMain::*handler)()) {
  try {
    (this->*handler)();
  } catch (const std::exception& e) {
    ApplicationException(e);
  }
}

void TdmMain::tmrAllocMemTimer() { FMemoryStock->AllocateMemory(); }

std::string TdmMain::LoginAddress() const {
  if (!HTTPServer || !HTTPServer->Active()) return {};
  const std::shared_ptr<const TConfigValues> config = Config->Values();
  return kelvane::LoginAddress(config->FCommonName, HTTPServer->LocalPort(), config->FLoginRequest);
}

std::string TdmMain::CheckReport() const {
  if (!HTTPServer || !HTTPServer->Active()) return {};
  TCheckFindings findings;
  findings.LoginAddress = LoginAddress();
  findings.ListeningAddress = ListeningAddress();
  std::string error;
  if (!ReadCertificateNames(ResolvePath(ApplicationFolderPath + CertificateName), findings.CertificateNames, error)) {
    findings.CertificateNames = {error};
  }
  findings.CertificateNotAfter = FCertificate.Current().NotAfter;
  const std::shared_ptr<const TConfigValues> config = Config->Values();
  const TUserList& users = config->FUserList;
  findings.Users = users.size();
  for (const auto& [name, secret] : config->FTOTPList) {
    const bool listed = std::any_of(users.begin(), users.end(), [&name = name](const std::string& entry) {
      return entry.compare(0, entry.find('='), name) == 0;
    });
    if (listed) ++findings.UsersWithSecondFactor;
  }
  findings.HistoryFolder = ResolvePath(FLog->LogFolderPath() + "History/");
  findings.ErrorsFolder = ResolvePath(FLog->LogFolderPath() + "Errors/");
  findings.Power = FPower->Describe();
  return FormatCheckReport(findings);
}

}  // namespace kelvane
