#pragma once

// The login checks of a submission, in the order they run: a submission from
// another site is refused, the login throttle admits the login or refuses it,
// and then the name, the password and the one-time code are checked. Every
// refusal is answered with its page and, where it says something about the
// sender, logged.
//
// A submission is judged once. The listener's quick look on its I/O thread
// judges it (Judge) and hands the throttle's ticket on with the request; on
// the connection thread Admit then checks only the password with that
// ticket. A request that reaches the connection thread without one (the
// listener had no quick look) is judged there instead.
//
// Thread safety: any thread may call Judge and Admit at once; ApplySettings
// runs while no action runs (the start, a reload).

#include <chrono>
#include <functional>
#include <string>

#include "KMX_uHTTPRequest.h"
#include "KMX_uLoginThrottle.h"
#include "ucTOTP.h"

namespace kelvane {

class TConfig;

// What the login of an API client came to.
enum class TApiLogin { Admitted, NotAuthorized, Throttled, QueueFull };
struct TApiLoginResult {
  TApiLogin Outcome = TApiLogin::NotAuthorized;
  // Throttled, QueueFull: when to ask again.
  std::chrono::seconds RetryAfter{0};
  // Admitted: the user's name as UTF-8.
  std::string Name;
};
class THTML;
class TLog;
class TPasskeyLogin;

// How a submission proved its user: password (and code), a passkey, or the
// answer to an enrolment's challenge (the user logged in with it moments
// before).
enum class TLoginMethod { Password, Passkey, Enrolment };

// Who was admitted, and how.
struct TLogin {
  std::string Name;
  TLoginMethod Method = TLoginMethod::Password;
  // Enrolment only: the new passkey's name.
  std::string PasskeyName;
};

// The Action with which the enrolment page posts the new passkey.
inline constexpr char SavePasskeyAction[] = "Save passkey";

class TLoginGate {
 public:
  // The four must outlive the gate.
  TLoginGate(const TConfig& config, TLog& log, const THTML& html, TPasskeyLogin& passkeys);
  TLoginGate(const TLoginGate&) = delete;
  TLoginGate& operator=(const TLoginGate&) = delete;

  // Takes the [Security] settings in force; the throttle keeps its state.
  void ApplySettings();

  // The checks that need no password. True when the submission was refused
  // and answered (403 from another site, 429 from the throttle); false when
  // `ticket` holds the leave to check its password.
  bool Judge(const THTTPRequest& request, THTTPResponse& response, TLoginTicket& ticket);

  // The login: the ticket the request brings (or Judge, without one), then
  // the form's name, password and one-time code, or its passkey, or its
  // enrolment. True when the user is authorized; `login.Name` is then the
  // user name as UTF-8. False when the submission was refused and answered.
  // A failed passkey or enrolment counts against the address like a wrong
  // password; a password is refused for a user of [PasskeyOnly] who has a
  // passkey.
  bool Admit(const THTTPRequest& request, THTTPResponse& response, TLogin& login);

  // The login of a client that sends its name and password with a request of
  // an API rather than through the form: the same throttle, user check and
  // log lines as the form's; the caller answers. `permitted` tells whether the
  // folded name may use the API: one it refuses, a user with a one-time code
  // (the API has no field for it) and a passkey-only user who has a passkey
  // fail as a wrong password does.
  TApiLoginResult AdmitApiUser(const std::string& peer, const std::string& userName, const std::string& password,
                               const std::function<bool(const std::string& foldedName)>& permitted);

 private:
  // Answers a throttle refusal (true); false when there is none.
  bool AnswerThrottled(const TThrottleVerdict& verdict, THTTPResponse& response) const;
  // Checks the form's name and password; `name` is the name as UTF-8.
  bool CheckFormUser(const std::string& userName, const std::string& password, std::string& name) const;
  bool CheckSecondFactor(const std::string& userName, const std::string& code);
  // The checks of each method; `reason` is for the error log.
  bool CheckPassword(const THTTPRequest& request, TLogin& login, std::string& reason);
  bool CheckPasskey(const THTTPRequest& request, TLogin& login, std::string& reason);
  // A passkey-only user who has a passkey: the password is refused.
  bool PasswordRetired(const std::string& name) const;
  // The error log's lines for a login left unchecked (the check queue was
  // full) and for a refused one.
  void LogNotChecked(const std::string& name, const std::string& peer);
  void LogNotAuthorized(const std::string& name, const std::string& peer, const std::string& reason);

  const TConfig& FConfig;
  TLog& FLog;
  const THTML& FHTML;
  TPasskeyLogin& FPasskeys;
  TLoginThrottle FThrottle;
  TTOTPVerifier FTOTP;
};

}  // namespace kelvane
