#pragma once

// Passkeys as the service uses them: the list read from "Passkeys.json" at
// start and on a reload, the challenges of enrolment and login, the checks of
// what the browser sends back, and the file kept up to date with every new
// passkey and every sign count.
//
// A file that cannot be read leaves passkeys off until a reload reads it:
// no passkey logs in and none can be enrolled (the file is not overwritten),
// and the password login goes on as before.
//
// The file is also changed by the tool (a passkey removed). Every write reads
// it afresh and changes only the passkey concerned, so nothing the tool did
// is undone; a passkey no longer in the file no longer logs in.
//
// The form fields the page's script posts: an enrolment "PasskeyClientData",
// "PasskeyAttestation", "PasskeyName"; a login "PasskeyId",
// "PasskeyClientData", "PasskeyAuthData", "PasskeySignature",
// "PasskeyUserHandle", all base64url but the name.
//
// Thread safety: every operation may run on any thread at once with the
// others (a reload's Load beside a passkey login of another request). Writes
// of the file take turns; the file, not the list in memory, decides what a
// write keeps.

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "KMX_uHTTPRequest.h"
#include "KMX_uPasskeyChallenges.h"
#include "KMX_uWebAuthn.h"
#include "ucPasskeyStore.h"

namespace kelvane {

// The names of the page script and of the login challenge beside the login
// page.
inline constexpr std::string_view PasskeyScriptName = "passkey.js";
inline constexpr std::string_view PasskeyChallengeName = "passkey-challenge";

// A passkey's name as the user typed it: at most this many bytes.
inline constexpr std::size_t MaxPasskeyNameLength = 64;

class TPasskeyLogin {
 public:
  // filePath: the passkey file (usually the installation's "Passkeys.json").
  explicit TPasskeyLogin(std::string filePath, Clock clock = SystemClock());

  // Reads the file. False, with the reason, leaves passkeys off.
  bool Load(std::string& error);
  bool Enabled() const;

  // The service's host name and port: the relying party and the origin
  // ("https://host", with ":port" unless it is 443).
  void SetRelyingParty(const std::string& commonName, std::uint16_t port);
  TRelyingParty RelyingParty() const;

  // Whether the user has a passkey in the file as it is now (false while
  // passkeys are off): what refuses the password of a [PasskeyOnly] user.
  bool HasPasskey(const std::string& userName) const;

  // Whether a submission is a passkey login.
  static bool IsPasskeyLogin(const THTTPRequest& request);

  // The login challenge for the page's script, as JSON:
  // {"challenge":"<base64url>","rpId":"<host>"}; empty when passkeys are off.
  std::string IssueLoginChallenge();

  // The script element of the enrolment page for a user who just logged in:
  // it carries the challenge, the relying party, the user's name and handle
  // and the address to post to. False while passkeys are off.
  bool BeginEnrolment(const std::string& userName, std::string_view loginRequest, std::string& scriptElement,
                      std::string& error);

  // Checks an enrolment and stores the passkey. `userName` is the user the
  // challenge was issued to; `passkeyName` the name stored.
  bool CompleteEnrolment(const THTTPRequest& request, std::string& userName, std::string& passkeyName,
                         std::string& error);

  // Checks a login; `userName` is the passkey's user when it passed. The new
  // sign count is stored.
  TAssertionFailure CheckLogin(const THTTPRequest& request, std::string& userName, std::string& error);

 private:
  // Reads the file afresh, lets `change` alter the list, and writes it when
  // `change` answered true. Under FWriteLock. False with the reason when the
  // file could not be read or written, or `change` refused (its reason).
  template <class TChange>
  bool ChangeFile(TChange change, std::string& error);
  std::string UserHandleOf(const std::string& userName) const;

  const std::string FFilePath;
  TPasskeyChallenges FChallenges;
  const Clock FClock;
  mutable std::shared_mutex FLock;
  TPasskeyList FList;
  bool FEnabled = false;
  TRelyingParty FParty;
  std::mutex FWriteLock;
};

}  // namespace kelvane
