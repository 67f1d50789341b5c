#pragma once

// ACME as the service runs it: deciding at start whether the certificate
// files need an order, a self-signed stand-in to listen with until the first
// certificate is there, the order at start retried with back-off until a
// deadline, and the renewal check while running, which orders into a folder
// of its own, lets the caller check the new files, moves them into place and
// hands the new certificate to the listener for new connections.
//
// When the ACME server offers renewal information, the renewal check asks it
// for its suggested window (no more often than the server allows) and the
// certificate is renewed at a moment within that window instead of by the
// usual rule; the order then names the certificate it replaces.
//
// The files are the service's "Cert/WSScert.pem", "Cert/WSSkey.pem" and
// "Cert/CAcert.pem"; the account key is "Cert/AcmeAccountKey.pem".

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "KMX_uAcmeCertificateState.h"
#include "KMX_uAcmeHttp01Responder.h"
#include "KMX_uAcmeIssuance.h"
#include "KMX_uAcmeListenerTls.h"
#include "KMX_uAcmeSettings.h"
#include "KMX_uAcmeTlsAlpn.h"
#include "KMX_uRenewal.h"

namespace kelvane {

// How often the running service asks whether its certificate is due.
inline constexpr std::chrono::hours AcmeRenewalCheckPeriod{12};

struct TAcmeServiceFiles {
  std::string Certificate;
  std::string Key;
  std::string Issuers;
};

// What the service lends the renewal: the checks its start runs on
// certificate files, and a word once a renewed certificate is in use.
struct TAcmeServiceHooks {
  // Checks the files in `relativeFolder` ("Cert/renewal/", relative to the
  // installation folder) as the start checks the service's own: true when
  // they may replace them.
  std::function<bool(const std::string& relativeFolder)> CheckNewFiles;
  // Called on the renewal's thread once new connections get the renewed
  // certificate.
  std::function<void()> Installed;
};

// Makes the listener listen with a stand-in certificate while the first one
// is ordered; true when it listens.
using TAcmeListenOnStandIn = std::function<bool(const TAcmeServiceFiles& standIn)>;

class TAcmeService {
 public:
  // `applicationFolder` ends in a separator; `host` is the configured common
  // name; `listenAddress` is where http-01 answers (port 80). Every step and
  // failure goes to `log`; `hooks` serve CheckRenewal() and the checks that
  // PrepareAtStart and TakeReloadedSettings start.
  TAcmeService(std::string applicationFolder, std::string host, std::string listenAddress,
               TAcmeServiceSettings settings, std::string keyPassphrase, TAcmeProgress log,
               TAcmeServiceHooks hooks = {});
  // Ends a running renewal at its next wait and waits for it.
  ~TAcmeService();
  TAcmeService(const TAcmeService&) = delete;
  TAcmeService& operator=(const TAcmeService&) = delete;

  // The service's start, before it checks its certificate files. A
  // certificate that is current, or due but still valid, serves: the renewal
  // check starts beside the start at once, so that a renewal window the ACME
  // server suggests is known early. Otherwise one is ordered, tried again
  // until `timeLimit` has passed; with tls-alpn-01 the listener answers the
  // validation, so `listenOnStandIn` first makes it listen with a self-signed
  // stand-in. False when the start cannot go on, with its line in `error`.
  bool PrepareAtStart(std::chrono::seconds timeLimit, const TAcmeListenOnStandIn& listenOnStandIn,
                      std::string& error);

  // Settings read again by a reload. Without a Directory they are refused
  // (logged): the renewal goes on with the earlier ones until the next start.
  // Otherwise the certificate is checked at once with them: one they find
  // due (RenewObtainedBefore, RenewDaysBefore) is renewed now, and a renewal
  // waiting to try again tries now.
  void TakeReloadedSettings(TAcmeServiceSettings settings);

  // The service's files and the stand-in's.
  TAcmeServiceFiles Files() const;
  TAcmeServiceFiles StandInFiles() const;

  // Whether the service's certificate needs an order: missing, for another
  // host, due by the renewal rule (or within the window the ACME server last
  // suggested for it), or written before RenewObtainedBefore.
  TCertificateState Assess() const;

  // Writes a self-signed certificate for the host to the stand-in files.
  bool WriteStandIn(std::string& error);
  // Removes the stand-in files once the listener has loaded them (or no
  // longer needs them).
  void RemoveStandIn();

  // Settings read again from the configuration file: the next order and the
  // next check use them.
  void UpdateSettings(TAcmeServiceSettings settings);

  // Orders into the service's files, retrying with back-off until the
  // deadline. False with the last reason when no certificate came in time,
  // or at once when the ACME server refused for good.
  bool OrderUntil(std::chrono::steady_clock::time_point deadline, std::string& error);

  // Completes Cert/CAcert.pem with the root of its last certificate when
  // that root is trusted by now ([ACME] CAFile or the system's trust store):
  // a certificate obtained while the root was missing starts once the
  // administrator trusts it. False, with the line that names the root to
  // trust, when it is still missing. Files that cannot be read are left to
  // the certificate checks.
  bool CompleteIssuers(std::string& unrooted);

  // For the listener: installs the ClientHello callback on its context.
  void ConfigureListener(SSL_CTX* serverContext) { FListenerTls.Install(serverContext); }
  // For the listener: true when the handshake served a tls-alpn-01
  // validation; the connection carries no HTTP and is closed.
  static bool ServedValidation(SSL* connection) { return IsAcmeTlsAlpnConnection(connection); }
  // New connections get the certificate now in the service's files.
  bool UseCurrentFiles(std::string& error);

  // Checks on a thread of its own whether the certificate is due and, if so,
  // renews it: orders into "Cert/renewal/", calls `checkNewFiles` with that
  // folder relative to the installation folder ("Cert/renewal/"), moves the
  // files into place, gives the listener the new certificate and calls
  // `installed`. A failure is logged and retried with back-off; the old files
  // stay. A refusal for good is logged and left to the next check. While a
  // renewal waits to try again, a call makes it check and try at once.
  void CheckRenewal(std::function<bool(const std::string& relativeFolder)> checkNewFiles,
                    std::function<void()> installed);
  // The same with the hooks given at construction.
  void CheckRenewal();
  bool RenewalRunning() const { return FRenewing; }

 private:
  TAcmeServiceSettings Settings() const;
  // The same for the files in `relativeFolder` ("Cert/renewal/").
  bool CompleteIssuers(const std::string& relativeFolder, std::string& unrooted);
  bool Order(const std::string& outputFolder, std::chrono::seconds timeLimit, std::string& error,
             TAcmeFailure& failure, const std::string& replaces = {});
  // Asks the ACME server for its renewal window for the certificate
  // `certificateId`, unless its last answer about it asked to wait longer.
  void AskRenewalInfo(const std::string& certificateId);
  // Moves the renewal time of `state` into the window the server suggested
  // for its certificate, when there is one.
  void ApplyRenewalAdvice(TCertificateState& state, TimePoint now) const;
  // Waits until the pause ends (true) or the service stops (false).
  bool Wait(std::chrono::milliseconds pause);
  // The same, but a call of CheckRenewal ends the wait early too.
  bool WaitToRetryRenewal(std::chrono::milliseconds pause);
  void Renew(const std::function<bool(const std::string&)>& checkNewFiles, const std::function<void()>& installed);

  const std::string FFolder;
  const std::string FHost;
  const std::string FListenAddress;
  mutable std::mutex FSettingsLock;
  TAcmeServiceSettings FSettings;
  const std::string FKeyPassphrase;
  const TAcmeProgress FLog;
  const TAcmeServiceHooks FHooks;
  TAcmeTlsAlpnResponder FTlsAlpn;
  TAcmeListenerTls FListenerTls{FTlsAlpn};

  std::mutex FStopLock;
  std::condition_variable FStopSignal;
  bool FStopping = false;
  bool FRetryNow = false;
  std::atomic<bool> FRenewing{false};

  // What the ACME server last said about renewing one certificate.
  struct TRenewalAdvice {
    std::string CertificateId;
    std::optional<TRenewalWindow> Window;
    // Where in the window the renewal falls, drawn once per certificate so
    // that asking again does not give the certificate a new chance each time.
    double Fraction = 0;
    std::chrono::steady_clock::time_point NextAsk{};
  };
  mutable std::mutex FAdviceLock;
  TRenewalAdvice FAdvice;
  std::thread FRenewal;
};

}  // namespace kelvane
