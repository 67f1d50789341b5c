#include "KMX_uAcmeService.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>

#include "KMX_uAcmeAccountKey.h"
#include "KMX_uAcmeCertFiles.h"
#include "KMX_uAcmeClient.h"
#include "KMX_uAcmeRenewalInfo.h"
#include "ucFileContent.h"
#include "ucPaths.h"

namespace kelvane {

namespace {

using namespace std::chrono_literals;

// All three folders are relative to FFolder. Renewals order into their own folder, so the files in
// use change only by the moves at the end.
constexpr char CertFolder[] = "Cert/";
constexpr char StandInFolder[] = "Cert/standin/";
constexpr char RenewalFolder[] = "Cert/renewal/";
constexpr std::uint16_t Http01Port = 80;
// A CA that cannot be reached is asked again after these waits, doubled each
// time up to the last.
constexpr auto FirstRetry = 5s;
// Start retries wait 5, 10, 20, 40, 60, 60 … seconds.
constexpr auto LongestStartRetry = 60s;
constexpr auto FirstRenewalRetry = 5min;
// Renewal retries wait 5, 10, 20, 40, 80, 160 and 320 minutes, then 6 hours each time, because 640
// minutes is capped at 360.
constexpr auto LongestRenewalRetry = 6h;
// What the order itself may take at most.
constexpr auto OrderTimeLimit = 120s;
// The bounds on how soon the server's renewal information is asked for
// again, whatever its Retry-After says. The longest stays a little below the
// check period, so that every periodic check, which may come a little early,
// asks.
constexpr std::chrono::seconds ShortestRenewalInfoWait = 1h;
// This comes to 11 h 55 min. A Retry-After of 30 min becomes 1 h, and one of two days becomes 11 h
// 55 min.
constexpr std::chrono::seconds LongestRenewalInfoWait = AcmeRenewalCheckPeriod - 5min;

double RandomFraction() {
  // One generator per thread, seeded once; the result lies in [0, 1).
  thread_local std::mt19937 generator{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

TAcmeServiceFiles FilesIn(const std::string& folder) {
  // The names are appended directly, so `folder` must end in a separator.
  return {folder + AcmeCertificateFileName, folder + AcmeKeyFileName, folder + AcmeIssuersFileName};
}

}  // namespace

TAcmeService::TAcmeService(std::string applicationFolder, std::string host, std::string listenAddress,
                           TAcmeServiceSettings settings, std::string keyPassphrase, TAcmeProgress log,
                           TAcmeServiceHooks hooks)
    : FFolder(std::move(applicationFolder)),
      FHost(std::move(host)),
      FListenAddress(std::move(listenAddress)),
      FSettings(std::move(settings)),
      FKeyPassphrase(std::move(keyPassphrase)),
      FLog(std::move(log)),
      FHooks(std::move(hooks)) {}

TAcmeService::~TAcmeService() {
  {
    std::lock_guard guard(FStopLock);
    // The flag is set under the lock before the notify, so a waiter cannot check the predicate and
    // miss the wake-up.
    FStopping = true;
  }
  FStopSignal.notify_all();
  // Joining waits for the renewal thread, whose waits return false once they see FStopping.
  if (FRenewal.joinable()) FRenewal.join();
}

bool TAcmeService::PrepareAtStart(std::chrono::seconds timeLimit, const TAcmeListenOnStandIn& listenOnStandIn,
                                  std::string& error) {
  const TCertificateState state = Assess();
  // A certificate that still serves lets the start go on with it; the
  // renewal runs beside the service.
  if (state.Need == TCertificateNeed::Current ||
      (state.Need == TCertificateNeed::Due && state.NotAfter > std::chrono::system_clock::now())) {
    CheckRenewal();
    return true;
  }
  FLog("ACME: a certificate is needed: " + state.Reason);
  // The deadline is on the steady clock, so changes to the wall clock neither shorten nor lengthen
  // the start.
  const auto deadline = std::chrono::steady_clock::now() + timeLimit;
  const TAcmeServiceSettings settings = Settings();
  if (settings.Challenge == TAcmeChallengeType::TlsAlpn01) {
    if (!WriteStandIn(error)) {
      error = "ACME: " + error;
      FLog(error);
      return false;
    }
    const bool listening = listenOnStandIn(StandInFiles());
    // The listener has loaded the stand-in; its files are no longer needed.
    RemoveStandIn();
    if (!listening) {
      error = "Cannot start HTTPS server.";
      return false;
    }
  }
  std::string reason;
  if (!OrderUntil(deadline, reason)) {
    error = "Fatal error: no certificate from the ACME server " + settings.Directory + ". " + reason;
    FLog(error);
    return false;
  }
  return true;
}

void TAcmeService::TakeReloadedSettings(TAcmeServiceSettings settings) {
  // Only the Enabled flag decides: disabled settings leave FSettings as it was.
  if (!settings.Enabled) {
    FLog("ACME: the certificate is renewed with the earlier [ACME] settings until the next start of the service.");
    return;
  }
  UpdateSettings(std::move(settings));
  // If a renewal is already waiting to retry, this call wakes it instead of starting a second one.
  CheckRenewal();
}

TAcmeServiceFiles TAcmeService::Files() const { return FilesIn(FFolder + CertFolder); }
TAcmeServiceFiles TAcmeService::StandInFiles() const { return FilesIn(FFolder + StandInFolder); }

TAcmeServiceSettings TAcmeService::Settings() const {
  std::lock_guard guard(FSettingsLock);
  return FSettings;
}

void TAcmeService::UpdateSettings(TAcmeServiceSettings settings) {
  std::lock_guard guard(FSettingsLock);
  FSettings = std::move(settings);
}

TCertificateState TAcmeService::Assess() const {
  const TAcmeServiceSettings settings = Settings();
  const std::string file = Files().Certificate;
  const TimePoint now = std::chrono::system_clock::now();
  TCertificateState state = AssessCertificate(file, FHost, settings.RenewDaysBefore, now);
  ApplyRenewalAdvice(state, now);
  // The file's time rather than the certificate's start: ACME servers may
  // date the start back, which would renew the new certificate once more.
  TimePoint written;
  std::string error;
  // Only a current certificate is downgraded; one that is missing or due is ordered anyway. If the
  // file time cannot be read, the certificate stays current.
  if (state.Need == TCertificateNeed::Current && settings.RenewObtainedBefore &&
      FileModifiedTime(file, written, error) && written < *settings.RenewObtainedBefore) {
    state.Need = TCertificateNeed::Due;
    state.Reason = file + " was obtained before [ACME] RenewObtainedBefore";
  }
  return state;
}

void TAcmeService::ApplyRenewalAdvice(TCertificateState& state, TimePoint now) const {
  // Advice never changes a missing certificate or one for another host.
  if (state.Need != TCertificateNeed::Current && state.Need != TCertificateNeed::Due) return;
  std::lock_guard guard(FAdviceLock);
  // Advice kept for a different certificate id is ignored, so a window learnt before a renewal
  // does not apply to the new certificate.
  if (!FAdvice.Window || state.CertificateId.empty() || FAdvice.CertificateId != state.CertificateId) return;
  state.RenewAt = RenewalTime(FAdvice.Window, FAdvice.Fraction, state.NotBefore, state.NotAfter);
  // The advised time replaces the usual rule in both directions: a certificate the rule found due
  // becomes current again while the window's time is still ahead.
  if (now >= state.RenewAt) {
    state.Need = TCertificateNeed::Due;
    state.Reason = Files().Certificate + " is due for renewal in the window the ACME server suggests";
  } else {
    state.Need = TCertificateNeed::Current;
  }
}

void TAcmeService::AskRenewalInfo(const std::string& certificateId) {
  const auto asked = std::chrono::steady_clock::now();
  {
    std::lock_guard guard(FAdviceLock);
    // Asks for the same certificate are throttled by NextAsk, while a new certificate id is asked
    // about at once.
    if (FAdvice.CertificateId == certificateId && asked < FAdvice.NextAsk) return;
  }
  const TAcmeServiceSettings settings = Settings();
  const TAcmeHttps https(settings.CAFile);
  TAcmeClient client(https, nullptr);
  TRenewalWindow window;
  std::string error;
  const bool directoryRead = client.LoadDirectory(settings.Directory, error);
  // A server that offers no renewal information is no failure: the usual
  // renewal time applies without a word.
  const bool offered = !directoryRead || !client.Directory().RenewalInfo.empty();
  const bool known = directoryRead && offered && client.FetchRenewalInfo(certificateId, window, error);
  // With no Retry-After the next ask waits the longest time; any value is held between 1 h and 11
  // h 55 min.
  const std::chrono::seconds wait = std::clamp(client.LastRetryAfter().value_or(LongestRenewalInfoWait),
                                               ShortestRenewalInfoWait, LongestRenewalInfoWait);
  std::string line;
  {
    std::lock_guard guard(FAdviceLock);
    // Advice for another certificate starts over with a new Fraction. The same certificate keeps
    // its Fraction across asks.
    if (FAdvice.CertificateId != certificateId) FAdvice = {certificateId, std::nullopt, RandomFraction(), {}};
    // NextAsk moves on after failed asks too, so a failing server is asked at most once an hour.
    FAdvice.NextAsk = asked + wait;
    if (!known) {
      FAdvice.Window.reset();
      if (offered) line = "ACME: no renewal information from the ACME server, the usual renewal time applies: " + error;
    } else if (!FAdvice.Window || FAdvice.Window->Start != window.Start || FAdvice.Window->End != window.End) {
      FAdvice.Window = window;
      line = "ACME: the server suggests renewing between " + FormatRfc3339(window.Start) + " and " +
             FormatRfc3339(window.End);
    }
  }
  // Logging happens after the lock is released, so FLog never runs while FAdviceLock is held.
  if (!line.empty()) FLog(line);
}

bool TAcmeService::WriteStandIn(std::string& error) {
  TPKey key;
  TX509 certificate;
  if (!MakeSelfSignedCertificate(FHost, key, certificate, error)) return false;
  ForceDirectories(FFolder + StandInFolder);
  const TAcmeServiceFiles files = StandInFiles();
  const std::string pem = CertificateToPem(certificate.get());
  // The self-signed certificate is its own issuer, so the same PEM fills the issuers file. The
  // writes stop at the first failure.
  return WritePrivateFile(files.Key, PrivateKeyToPem(key.get(), FKeyPassphrase), error) &&
         WritePrivateFile(files.Certificate, pem, error) && WritePrivateFile(files.Issuers, pem, error);
}

void TAcmeService::RemoveStandIn() {
  std::error_code ec;
  // Errors are swallowed through the error_code overload; a missing folder is no failure.
  std::filesystem::remove_all(FileSystemPath(FFolder + StandInFolder), ec);
}

bool TAcmeService::Wait(std::chrono::milliseconds pause) {
  std::unique_lock lock(FStopLock);
  // wait_for with a predicate returns the predicate, so true (stopping) becomes false here.
  return !FStopSignal.wait_for(lock, pause, [this] { return FStopping; });
}

bool TAcmeService::WaitToRetryRenewal(std::chrono::milliseconds pause) {
  std::unique_lock lock(FStopLock);
  // A CheckRenewal call ends the wait early through FRetryNow, which is cleared for the next wait.
  // Only a stop gives false.
  FStopSignal.wait_for(lock, pause, [this] { return FStopping || FRetryNow; });
  FRetryNow = false;
  return !FStopping;
}

bool TAcmeService::Order(const std::string& outputFolder, std::chrono::seconds timeLimit, std::string& error,
                         TAcmeFailure& failure, const std::string& replaces) {
  const TAcmeServiceSettings settings = Settings();
  TAcmeIssueSettings issue;
  issue.Directory = settings.Directory;
  issue.EMail = settings.EMail;
  issue.ExtraRootsFile = settings.CAFile;
  issue.DnsName = FHost;
  issue.AccountKeyFile = FFolder + CertFolder + AcmeAccountKeyName;
  issue.OutputFolder = outputFolder;
  issue.KeyPassphrase = FKeyPassphrase;
  issue.Replaces = replaces;
  // The order gets the smaller of the caller's limit and 120 s.
  issue.OrderTimeLimit = std::min<std::chrono::seconds>(timeLimit, OrderTimeLimit);
  // The order's own pauses end as soon as the service stops.
  const TAcmeWait wait = [this](std::chrono::milliseconds pause) { return Wait(pause); };
  // Reset before each order; only ObtainCertificate can mark the failure Permanent.
  failure = TAcmeFailure::Passing;
  if (settings.Challenge == TAcmeChallengeType::TlsAlpn01)
    return ObtainCertificate(issue, FTlsAlpn, FLog, wait, error, failure);
  // http-01 answers on port 80 only while the order is open.
  TAcmeHttp01Responder http01;
  // The responder is a local, so it lives only for this call.
  if (!http01.Start(FListenAddress, Http01Port, error)) return false;
  return ObtainCertificate(issue, http01, FLog, wait, error, failure);
}

bool TAcmeService::OrderUntil(std::chrono::steady_clock::time_point deadline, std::string& error) {
  std::chrono::milliseconds retry = FirstRetry;
  for (;;) {
    const auto limit = std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
    TAcmeFailure failure;
    // When the deadline has already passed, the order still gets one second.
    if (Order(FFolder + CertFolder, std::max(limit, std::chrono::seconds(1)), error, failure)) return true;
    FLog("ACME: the order failed: " + error);
    if (failure == TAcmeFailure::Permanent) {
      error = "The ACME server refused: " + error;
      return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The loop stops when the time left is not longer than the next wait: with 30 s left and a 40
    // s wait, it fails with the last error.
    if (left <= retry) return false;
    // Seconds are printed as whole numbers, so 5000 ms shows as 5.
    FLog("ACME: trying again in " + std::to_string(retry.count() / 1000) + " s");
    if (!Wait(retry)) return false;
    retry = std::min<std::chrono::milliseconds>(retry * 2, LongestStartRetry);
  }
}

// The public form works on the service's own Cert/ folder.
bool TAcmeService::CompleteIssuers(std::string& unrooted) { return CompleteIssuers(CertFolder, unrooted); }

bool TAcmeService::CompleteIssuers(const std::string& relativeFolder, std::string& unrooted) {
  const TAcmeServiceFiles files = FilesIn(FFolder + relativeFolder);
  const std::string name = relativeFolder + AcmeIssuersFileName;
  bool completed = false;
  std::string error;
  // There are three outcomes. Success returns true, with a log line if the root was added. A
  // failure with an empty `unrooted` means the files could not be read; it returns true and is
  // left to the certificate checks. A failure naming a root prefixes the file name and returns
  // false.
  if (CompleteIssuersFile(files.Certificate, files.Issuers, Settings().CAFile, completed, unrooted, error)) {
    if (completed) FLog("ACME: " + name + " completed with the trusted root of its issuer");
    return true;
  }
  if (unrooted.empty()) return true;
  unrooted = name + ": " + unrooted;
  return false;
}

bool TAcmeService::UseCurrentFiles(std::string& error) {
  const TAcmeServiceFiles files = Files();
  return FListenerTls.UseCertificate(files.Certificate, files.Key, files.Issuers, FKeyPassphrase, error);
}

void TAcmeService::CheckRenewal(std::function<bool(const std::string&)> checkNewFiles,
                                std::function<void()> installed) {
  // exchange returns the earlier value. If it was true, a renewal is already running, so it is
  // asked to retry now and no thread is started. Otherwise this call owns the flag.
  if (FRenewing.exchange(true)) {
    {
      std::lock_guard guard(FStopLock);
      FRetryNow = true;
    }
    FStopSignal.notify_all();
    return;
  }
  // The previous thread clears FRenewing as its last step, so this join waits at most for that
  // thread to finish.
  if (FRenewal.joinable()) FRenewal.join();
  // The thread captures `this`; the destructor's join keeps the object alive until the thread
  // returns.
  FRenewal = std::thread([this, checkNewFiles = std::move(checkNewFiles), installed = std::move(installed)] {
    // Nothing may leave the thread: the service goes on with its old files.
    try {
      Renew(checkNewFiles, installed);
    } catch (const std::exception& e) {
      FLog(std::string("ACME: the renewal ended: ") + e.what());
    }
    // Cleared on every path, including a caught exception, so later calls can start a new renewal.
    FRenewing = false;
  });
}

void TAcmeService::CheckRenewal() { CheckRenewal(FHooks.CheckNewFiles, FHooks.Installed); }

void TAcmeService::Renew(const std::function<bool(const std::string&)>& checkNewFiles,
                         const std::function<void()>& installed) {
  std::chrono::milliseconds retry = FirstRenewalRetry;
  for (;;) {
    // Asked again before every try: the settings may have changed meanwhile.
    TCertificateState state = Assess();
    const bool forThisHost = state.Need == TCertificateNeed::Current || state.Need == TCertificateNeed::Due;
    if (forThisHost && !state.CertificateId.empty()) {
      AskRenewalInfo(state.CertificateId);
      state = Assess();
    }
    if (state.Need == TCertificateNeed::Current) return;
    FLog("ACME: renewing: " + state.Reason);
    {
      // A request to try now is met by this try.
      std::lock_guard guard(FStopLock);
      // A retry request made before this try is answered by it, so it must not cut short the wait
      // after it.
      FRetryNow = false;
    }
    std::string error;
    ForceDirectories(FFolder + RenewalFolder);
    TAcmeFailure failure = TAcmeFailure::Passing;
    // Only a due certificate for this host is named as replaced; a missing one or one for another
    // host replaces nothing.
    const std::string replaces = state.Need == TCertificateNeed::Due ? state.CertificateId : std::string();
    if (Order(FFolder + RenewalFolder, OrderTimeLimit, error, failure, replaces)) {
      std::string unrooted;
      const bool rooted = CompleteIssuers(RenewalFolder, unrooted);
      if (!checkNewFiles(RenewalFolder)) {
        // The checks failing with the root still missing report the missing root instead of the
        // generic line.
        error = rooted ? "the new certificate files did not pass the checks" : unrooted;
      } else {
        const TAcmeServiceFiles from = FilesIn(FFolder + RenewalFolder), to = Files();
        // Each move replaces one file in one step; the listener takes the
        // new certificate only once all three are in place.
        for (const auto& [source, target] : {std::pair{from.Key, to.Key}, std::pair{from.Certificate, to.Certificate},
                                             std::pair{from.Issuers, to.Issuers}}) {
          // Every move is tried, and `error` keeps the last one that failed.
          if (std::rename(source.c_str(), target.c_str()) != 0) error = "cannot move " + source + " to " + target;
        }
        // The listener takes the new files only when all three moves worked.
        if (error.empty() && UseCurrentFiles(error)) {
          FLog("ACME: the renewed certificate is in use for new connections");
          if (installed) installed();
          return;
        }
      }
    }
    FLog("ACME: the renewal failed, the current certificate stays: " + error);
    // A refusal for good ends this renewal; the next periodic check, 12 hours later, tries again.
    if (failure == TAcmeFailure::Permanent) {
      FLog("ACME: the ACME server refused the renewal; it is asked again at the next check in " +
           std::to_string(AcmeRenewalCheckPeriod.count()) + " hours");
      return;
    }
    FLog("ACME: trying the renewal again in " + std::to_string(retry.count() / 1000) + " s");
    // Only a stop ends the loop here; a CheckRenewal call merely shortens the wait.
    if (!WaitToRetryRenewal(retry)) return;
    retry = std::min<std::chrono::milliseconds>(retry * 2, LongestRenewalRetry);
  }
}

}  // namespace kelvane
