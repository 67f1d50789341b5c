#include "KMX_uLoginGate.h"

#include <algorithm>
#include <chrono>

#include "KMX_uHTML.h"
#include "KMX_uLog.h"
#include "KMX_uPasskeyLogin.h"
#include "Vardex_uConfig.h"
#include "ucPasswordHash.h"
#include "ucText.h"

namespace kelvane {

TLoginGate::TLoginGate(const TConfig& config, TLog& log, const THTML& html, TPasskeyLogin& passkeys)
    : FConfig(config),
      FLog(log),
      FHTML(html),
      FPasskeys(passkeys),
      FThrottle([this](std::string_view line) { FLog.WriteError(line, TErrorLine::Important); }) {}

void TLoginGate::ApplySettings() {
  const std::shared_ptr<const TConfigValues> config = FConfig.Values();
  FThrottle.SetSettings({.MaxFailures = config->FMaxFailures,
                         .FailureWindow = std::chrono::seconds(config->FFailureWindow),
                         .BlockSeconds = std::chrono::seconds(config->FBlockSeconds)});
}

bool TLoginGate::Judge(const THTTPRequest& request, THTTPResponse& response, TLoginTicket& ticket) {
  const std::string& peer = request.PeerAddress;
  if (IsCrossSiteRequest(request)) {
    const std::string origin = LogField(request.Origin.empty() ? request.SecFetchSite : request.Origin);
    FLog.WriteRefusal(TRefusal::CrossSite, peer,
                      "A submission from another site (origin '" + origin + "') at ip " + peer + " was refused.");
    response.StatusCode = 403;
    response.Body = FHTML.GetErrorPage("Requests from other sites are refused.");
    return true;
  }
  // The ticket counts this check as running until its outcome is known, so
  // guesses sent at once from one address are checked one at a time.
  return AnswerThrottled(FThrottle.Admit(peer, request.Field("UserName"), ticket), response);
}

bool TLoginGate::AnswerThrottled(const TThrottleVerdict& verdict, THTTPResponse& response) const {
  const std::string wait = std::to_string(verdict.RetryAfter.count());
  std::string text;
  switch (verdict.Refusal) {
    case TThrottleRefusal::None:
      return false;
    case TThrottleRefusal::Blocked:
      text = "Too many failed logins. Try again in " + wait + " seconds.";
      break;
    case TThrottleRefusal::AddressBusy:
      text = "A login from your address is being checked. Wait for its answer, then try again.";
      break;
    case TThrottleRefusal::NamePaced:
      text = "This user name had many failed logins and is checked only once every " +
             std::to_string(UserCheckInterval.count()) + " seconds. Your turn comes in " + wait +
             " seconds: send the form again then.";
      break;
  }
  response.StatusCode = 429;
  response.Headers.emplace_back("Retry-After", wait);
  response.Body = FHTML.GetErrorPage(text);
  return true;
}

bool TLoginGate::Admit(const THTTPRequest& request, THTTPResponse& response, TLogin& login) {
  TLoginTicket ticket;
  if (request.LoginTicket) ticket = std::move(*request.LoginTicket);
  else if (Judge(request, response, ticket)) return false;
  const std::string& peer = request.PeerAddress;

  std::string& name = login.Name;
  std::string reason;
  bool authorized = false;
  try {
    if (request.Field("Action") == SavePasskeyAction) {
      login.Method = TLoginMethod::Enrolment;
      authorized = FPasskeys.CompleteEnrolment(request, name, login.PasskeyName, reason);
    } else if (TPasskeyLogin::IsPasskeyLogin(request)) {
      authorized = CheckPasskey(request, login, reason);
    } else {
      authorized = CheckPassword(request, login, reason);
    }
  } catch (const ECheckQueueFull&) {
    // Not checked, so nothing is counted against the address.
    LogNotChecked(name, peer);
    response.StatusCode = 503;
    response.Headers.emplace_back("Retry-After", "1");
    response.Body = FHTML.GetErrorPage("The server is busy checking other logins. Try again in a moment.");
    return false;
  }
  if (!authorized) {
    ticket.Failed();
    LogNotAuthorized(name, peer, reason);
    response.Body = FHTML.GetErrorPage("You are not authorized.");
    return false;
  }
  ticket.Succeeded();
  return true;
}

TApiLoginResult TLoginGate::AdmitApiUser(const std::string& peer, const std::string& userName,
                                         const std::string& password,
                                         const std::function<bool(const std::string& foldedName)>& permitted) {
  TApiLoginResult result;
  TLoginTicket ticket;
  const TThrottleVerdict verdict = FThrottle.Admit(peer, userName, ticket);
  if (verdict.Refusal != TThrottleRefusal::None) {
    result.Outcome = TApiLogin::Throttled;
    result.RetryAfter = verdict.RetryAfter;
    return result;
  }
  const std::string name = IsUtf8(userName) ? userName : Cp1252ToUtf8(userName);
  bool authorized = false;
  try {
    // The password is checked whoever asks, so the time taken does not tell a
    // refused name from a wrong password.
    authorized = FConfig.CheckUser(name, password);
  } catch (const ECheckQueueFull&) {
    LogNotChecked(name, peer);
    result.Outcome = TApiLogin::QueueFull;
    result.RetryAfter = std::chrono::seconds(1);
    return result;
  }
  // The API has no field for a code, and a user who retired the password
  // for a passkey has retired it here too.
  std::string secret;
  authorized = authorized && permitted(FoldCase(name)) && !FConfig.FindTOTPSecret(name, secret) &&
               !PasswordRetired(name);
  if (!authorized) {
    ticket.Failed();
    LogNotAuthorized(name, peer, {});
    return result;
  }
  ticket.Succeeded();
  result.Outcome = TApiLogin::Admitted;
  result.Name = name;
  return result;
}

bool TLoginGate::CheckPassword(const THTTPRequest& request, TLogin& login, std::string& reason) {
  login.Method = TLoginMethod::Password;
  if (!CheckFormUser(request.Field("UserName"), request.Field("Password"), login.Name) ||
      !CheckSecondFactor(login.Name, request.Field("Code"))) {
    return false;
  }
  // A user who retired the password keeps it only until the first passkey:
  // nobody is locked out by the switch alone.
  if (PasswordRetired(login.Name)) {
    reason = "The user logs in with a passkey only; the password is refused.";
    return false;
  }
  return true;
}

bool TLoginGate::CheckPasskey(const THTTPRequest& request, TLogin& login, std::string& reason) {
  login.Method = TLoginMethod::Passkey;
  const TAssertionFailure failure = FPasskeys.CheckLogin(request, login.Name, reason);
  if (failure == TAssertionFailure::Cloned) {
    FLog.WriteError("Passkey of user '" + LogField(login.Name) + "' at ip " + request.PeerAddress +
                        " refused: " + LogField(reason),
                    TErrorLine::Important);
  }
  if (failure != TAssertionFailure::None) {
    reason = "Passkey: " + reason;
    return false;
  }
  if (!reason.empty()) FLog.WriteError("Passkey: " + LogField(reason), TErrorLine::Important);
  reason.clear();
  // A user taken off the list loses the passkeys with the password.
  if (!FConfig.IsListedUser(login.Name)) {
    reason = "Passkey: the user is no longer in the user list.";
    return false;
  }
  return true;
}

bool TLoginGate::PasswordRetired(const std::string& name) const {
  return FConfig.IsPasskeyOnly(name) && FPasskeys.HasPasskey(name);
}

void TLoginGate::LogNotChecked(const std::string& name, const std::string& peer) {
  FLog.WriteError("The login of user '" + LogField(name) + "' at ip " + peer +
                      " was not checked: too many password checks are waiting.",
                  TErrorLine::Ordinary);
}

void TLoginGate::LogNotAuthorized(const std::string& name, const std::string& peer, const std::string& reason) {
  // A name typed by whoever is at the other end goes into the error log with
  // its control characters spelled out, so it cannot forge log lines.
  FLog.WriteRefusal(TRefusal::NotAuthorized, peer,
                    "User '" + LogField(name) + "' at ip " + peer + " was not authorized." +
                        (reason.empty() ? std::string() : " " + LogField(reason)));
}

bool TLoginGate::CheckFormUser(const std::string& userName, const std::string& password, std::string& name) const {
  // The login page is ISO-8859-1, so a browser sends the form in code page
  // 1252; scripts mostly send UTF-8. The configuration file is UTF-8, and
  // names are compared, logged and looked up in UTF-8: a form that is
  // well-formed UTF-8 beyond ASCII is also tried as it stands.
  name = Cp1252ToUtf8(userName);
  if (FConfig.CheckUser(name, Cp1252ToUtf8(password))) return true;
  const bool beyondAscii = std::any_of(userName.begin(), userName.end(), [](char c) { return (c & 0x80) != 0; }) ||
                           std::any_of(password.begin(), password.end(), [](char c) { return (c & 0x80) != 0; });
  if (beyondAscii && IsUtf8(userName) && IsUtf8(password) && FConfig.CheckUser(userName, password)) {
    name = userName;
    return true;
  }
  return false;
}

bool TLoginGate::CheckSecondFactor(const std::string& userName, const std::string& code) {
  std::string secret;
  if (!FConfig.FindTOTPSecret(userName, secret)) return true;
  // Used codes are remembered under the folded name, so any spelling of the
  // name finds them.
  return FTOTP.Verify(FoldCase(userName), secret, code);
}

}  // namespace kelvane
