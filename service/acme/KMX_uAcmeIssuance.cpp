/*
 * Runs one ACME certificate issuance from start to finish. It loads or creates the account key,
 * registers the account, orders a certificate for one DNS name and answers each authorization
 * through the given challenge responder. It then finalizes with a new P-256 key and CSR, downloads
 * the chain and writes the files. TIssuance holds one run's settings, responder, progress callback
 * and wait function, and every poll goes through Pause, which honours the server's Retry-After
 * within a deadline set when the order is placed. Each step returns false at its first failure,
 * leaving the message in error.
 */
#include "KMX_uAcmeIssuance.h"

#include <algorithm>
#include <thread>

#include "KMX_uAcmeAccountKey.h"
#include "KMX_uAcmeCertFiles.h"
#include "KMX_uAcmeClient.h"
#include "KMX_uAcmeCsr.h"
#include "KMX_uAcmeKeys.h"

namespace kelvane {

namespace {

using Clock = std::chrono::steady_clock;

// Withdraws a published answer however the issuance ends.
class TPublishedChallenge {
 public:
  TPublishedChallenge(IAcmeChallengeResponder& responder, std::string dnsName, std::string token)
      : FResponder(responder), FDnsName(std::move(dnsName)), FToken(std::move(token)) {}
  // Copying is deleted below, so Withdraw runs exactly once for each successful Publish.
  ~TPublishedChallenge() { FResponder.Withdraw(FDnsName, FToken); }
  TPublishedChallenge(const TPublishedChallenge&) = delete;
  TPublishedChallenge& operator=(const TPublishedChallenge&) = delete;

 private:
  IAcmeChallengeResponder& FResponder;
  std::string FDnsName;
  std::string FToken;
};

class TIssuance {
 public:
  // Settings and progress are held by reference and must outlive the object; ObtainCertificate
  // keeps both alive for the whole run.
  TIssuance(const TAcmeIssueSettings& settings, IAcmeChallengeResponder& responder, const TAcmeProgress& progress,
            TAcmeWait wait)
      : FSettings(settings),
        FResponder(responder),
        FProgress(progress),
        FWait(std::move(wait)),
        FHttps(settings.ExtraRootsFile, settings.RequestTimeOut) {}

  bool Run(std::string& error, TAcmeFailure& failure) {
    // When the account key cannot be loaded, the run fails before any client exists, so failure
    // stays Passing.
    failure = TAcmeFailure::Passing;
    TPKey accountKey;
    if (!LoadOrCreateAccountKey(FSettings.AccountKeyFile, accountKey, error)) return false;
    TAcmeClient client(FHttps, accountKey.get());
    // Every step stops at the first failure, so the client's last operation
    // is the one that failed (or succeeded, when another step failed).
    const bool obtained = Steps(client, accountKey.get(), error);
    if (!obtained) failure = client.LastFailure();
    return obtained;
  }

 private:
  bool Steps(TAcmeClient& client, EVP_PKEY* accountKey, std::string& error) {
    Report("ACME: reading the directory " + FSettings.Directory);
    if (!client.LoadDirectory(FSettings.Directory, error) || !client.RegisterAccount(FSettings.EMail, error))
      return false;
    Report("ACME: account " + client.AccountUrl() + "; ordering a certificate for " + FSettings.DnsName);
    // The deadline starts only after the directory and account steps, so it limits validation and
    // order polling alone.
    FDeadline = Clock::now() + FSettings.OrderTimeLimit;
    TAcmeOrder order;
    // Only a server with renewal information knows what "replaces" means.
    const std::string replaces = client.Directory().RenewalInfo.empty() ? std::string() : FSettings.Replaces;
    if (!client.NewOrder(FSettings.DnsName, order, error, replaces)) return false;
    for (const std::string& url : order.Authorizations)
      if (!Authorize(client, accountKey, url, error)) return false;
    if (!PollOrder(client, order, {"ready", "valid", "invalid"}, error)) return false;
    TPKey certificateKey;
    std::string csr;
    // Only a ready order is finalized. An order that is already valid skips this branch and leaves
    // certificateKey empty, so the check below rejects it: there would be no key to write beside
    // the chain.
    if (order.Status == "ready") {
      Report("ACME: authorized; finalizing the order");
      // ECDSA P-256: every new TLS connection costs the listener one
      // signature with this key, a fraction of an RSA key's.
      certificateKey = GenerateEcP256Key(error);
      if (!certificateKey || !MakeCertificateRequest(FSettings.DnsName, certificateKey.get(), csr, error) ||
          !client.Finalize(order, csr, error) || !PollOrder(client, order, {"valid", "invalid"}, error))
        return false;
    }
    // For example, status "invalid" with problem "bad CSR" gives "the ACME server left the order
    // invalid: bad CSR".
    if (order.Status != "valid" || !certificateKey) {
      error = "the ACME server left the order " + order.Status + (order.Problem.empty() ? "" : ": " + order.Problem);
      return false;
    }
    std::string chain;
    if (!client.DownloadCertificate(order.Certificate, chain, error)) return false;
    if (!WriteCertificateFiles(FSettings.OutputFolder, certificateKey.get(), FSettings.KeyPassphrase, chain,
                               FSettings.ExtraRootsFile, error))
      return false;
    Report("ACME: certificate for " + FSettings.DnsName + " written to " + FSettings.OutputFolder);
    return true;
  }

  void Report(const std::string& text) const {
    if (FProgress) FProgress(text);
  }

  // Waits as the server asked, within the time limit. False when the limit
  // is reached or the wait was cut short.
  bool Pause(const TAcmeClient& client, std::string_view waitingFor, std::string& error) {
    // Example: a 2 s interval and a 5 s Retry-After wait 5 s, or only 3 s if just 3 s are left
    // before the deadline. A Retry-After shorter than the interval is ignored.
    std::chrono::milliseconds pause = FSettings.PollInterval;
    if (const auto asked = client.LastRetryAfter()) pause = std::max<std::chrono::milliseconds>(*asked, pause);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(FDeadline - Clock::now());
    if (left <= std::chrono::milliseconds(0)) {
      error = "the ACME server did not finish " + std::string(waitingFor) + " within " +
              std::to_string(FSettings.OrderTimeLimit.count()) + " s";
      return false;
    }
    if (!FWait(std::min(pause, left))) {
      error = "the ACME order was stopped while " + std::string(waitingFor);
      return false;
    }
    return true;
  }

  // An authorization already valid needs no challenge. Otherwise the first offered challenge whose
  // type matches the responder's is published, accepted and polled until it leaves pending or
  // processing.
  bool Authorize(TAcmeClient& client, EVP_PKEY* accountKey, const std::string& url, std::string& error) {
    TAcmeAuthorization authorization;
    if (!client.FetchAuthorization(url, authorization, error)) return false;
    if (authorization.Status == "valid") return true;
    const char* wanted = AcmeChallengeName(FResponder.Type());
    const auto offer = std::find_if(authorization.Challenges.begin(), authorization.Challenges.end(),
                                    [wanted](const TAcmeChallengeOffer& o) { return o.Type == wanted; });
    if (offer == authorization.Challenges.end()) {
      error = "the ACME server offers no " + std::string(wanted) + " challenge for " + authorization.Identifier;
      return false;
    }
    if (!FResponder.Publish(authorization.Identifier, offer->Token, KeyAuthorization(offer->Token, accountKey), error))
      return false;
    // The guard is created right after a successful Publish, so every return below withdraws the
    // answer; a failed Publish has nothing to withdraw.
    TPublishedChallenge published(FResponder, authorization.Identifier, offer->Token);
    Report("ACME: answering the " + std::string(wanted) + " challenge for " + authorization.Identifier);
    if (!client.AcceptChallenge(offer->Url, error)) return false;
    // The loop pauses before each fetch, giving the server time after the acceptance.
    while (authorization.Status == "pending" || authorization.Status == "processing") {
      if (!Pause(client, "validating " + authorization.Identifier, error) ||
          !client.FetchAuthorization(url, authorization, error))
        return false;
    }
    // The message names the server's problem when it gave one and otherwise the bare status.
    if (authorization.Status != "valid") {
      error = "the ACME server did not accept the " + std::string(wanted) + " challenge for " +
              authorization.Identifier + ": " + (authorization.Problem.empty() ? authorization.Status : authorization.Problem);
      return false;
    }
    return true;
  }

  // One fetch comes before the first test, so an order already in a done state costs no pause.
  // "invalid" ends the wait too, and Steps then rejects it by status.
  bool PollOrder(TAcmeClient& client, TAcmeOrder& order, std::initializer_list<std::string_view> done,
                 std::string& error) {
    if (!client.FetchOrder(order, error)) return false;
    while (std::find(done.begin(), done.end(), order.Status) == done.end()) {
      if (!Pause(client, "the order", error) || !client.FetchOrder(order, error)) return false;
    }
    return true;
  }

  const TAcmeIssueSettings& FSettings;
  IAcmeChallengeResponder& FResponder;
  const TAcmeProgress& FProgress;
  TAcmeWait FWait;
  TAcmeHttps FHttps;
  // Set in Steps before any Pause call, and read only by Pause.
  Clock::time_point FDeadline;
};

}  // namespace

// Never cuts a wait short; it always answers true after sleeping.
TAcmeWait SleepingWait() {
  return [](std::chrono::milliseconds pause) {
    std::this_thread::sleep_for(pause);
    return true;
  };
}

bool ObtainCertificate(const TAcmeIssueSettings& settings, IAcmeChallengeResponder& responder,
                       const TAcmeProgress& progress, const TAcmeWait& wait, std::string& error,
                       TAcmeFailure& failure) {
  // An empty wait function falls back to plain sleeping.
  TIssuance issuance(settings, responder, progress, wait ? wait : SleepingWait());
  return issuance.Run(error, failure);
}

// Keeps only success and the message, discarding the kind of failure.
bool ObtainCertificate(const TAcmeIssueSettings& settings, IAcmeChallengeResponder& responder,
                       const TAcmeProgress& progress, const TAcmeWait& wait, std::string& error) {
  TAcmeFailure failure;
  return ObtainCertificate(settings, responder, progress, wait, error, failure);
}

}  // namespace kelvane
