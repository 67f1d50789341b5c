#include "KMX_dmMain.h"

// The passkey side of the main module: the passkey file read at start and on
// a reload, the page script and the login challenge beside the login page,
// and the enrolment a logged-in user starts with "Add a passkey". The checks
// themselves are TPasskeyLogin's; the login gate runs them.

#include "KMX_uBuiltInPages.h"
#include "KMX_uHTML.h"
#include "KMX_uLog.h"
#include "KMX_uLoginGate.h"
#include "KMX_uPasskeyLogin.h"
#include "KMX_uServerStatus.h"
#include "Vardex_uConfig.h"
#include "ucPaths.h"
#include "ucText.h"

namespace kelvane {

void TdmMain::LoadPasskeys() {
  if (!FPasskeys) FPasskeys = std::make_unique<TPasskeyLogin>(ResolvePath(ApplicationFolderPath + PasskeyFileName));
  std::string error;
  // A file that cannot be read costs the passkeys, never the start.
  if (!FPasskeys->Load(error)) {
    FLog->WriteError(FormatText("Passkeys are off: %s could not be read (%s). The password login works as before; "
                                "mend or remove the file and reload the configuration.",
                                PasskeyFileName, error),
                     TErrorLine::Important);
  }
}

std::string TdmMain::PasskeyLoginScript(const std::string& LoginRequest) const {
  if (!FPasskeys->Enabled()) return {};
  return "<script src=\"" + BesideLoginPage(LoginRequest, PasskeyScriptName) + "\" defer></script>";
}

bool TdmMain::AnswerPasskeyRequest(const THTTPRequest& Request, const std::string& LoginRequest,
                                   THTTPResponse& Response) const {
  const bool script = IsBesideLoginPage(Request.Document, LoginRequest, PasskeyScriptName);
  const bool challenge = IsBesideLoginPage(Request.Document, LoginRequest, PasskeyChallengeName);
  if (!script && !challenge) return false;
  Response.Headers = {{"Cache-Control", "no-store"},
                      {"X-Content-Type-Options", "nosniff"},
                      {"Cross-Origin-Resource-Policy", "same-origin"}};
  if (script) {
    Response.ContentType = "text/javascript; charset=utf-8";
    Response.Body = BuiltInPages::PasskeyScript;
    return true;
  }
  Response.ContentType = "text/plain; charset=utf-8";
  // A challenge is state on the server: it is posted, and only by the
  // service's own page.
  if (Request.Method != THTTPMethod::Post) {
    Response.StatusCode = 405;
    Response.Headers.emplace_back("Allow", "POST");
    Response.Body = "Method not allowed.";
  } else if (IsCrossSiteRequest(Request)) {
    Response.StatusCode = 403;
    Response.Body = "Requests from other sites are refused.";
  } else if (const std::string answer = FPasskeys->IssueLoginChallenge(); answer.empty()) {
    Response.StatusCode = 503;
    Response.Body = "Passkeys are off.";
  } else {
    Response.ContentType = "application/json";
    Response.Body = answer;
  }
  return true;
}

void TdmMain::BeginPasskeyEnrolment(const TLogin& Login, const std::string& PeerAddress, THTTPResponse& Response) {
  std::string element;
  std::string error;
  if (!FPasskeys->BeginEnrolment(Login.Name, Config->Values()->FLoginRequest, element, error)) {
    FLog->WriteError(FormatText("User '%s' at ip %s could not add a passkey. %s", LogField(Login.Name), PeerAddress,
                                error),
                     TErrorLine::Important);
    Response.Body = HTML->GetErrorPage("Passkeys are not available. See the error log.");
    return;
  }
  Response.Body = HTML->GetConfirmPage(
      "Add a passkey: give it a name and press Create passkey; your browser or security key asks you to confirm "
      "within two minutes. (This needs a browser with JavaScript and passkeys.)",
      FLog->GetSecurityNote(Login.Name), element);
  if (Response.Body.find(element) != std::string::npos) Response.Scripts = TPageScripts::Own;
}

void TdmMain::PasskeyEnrolled(const TLogin& Login, const std::string& PeerAddress, THTTPResponse& Response) {
  FLog->WriteHistory(Login.Name, PeerAddress, "Passkey added: " + LogField(Login.PasskeyName));
  Response.Body = HTML->GetConfirmPage("Passkey added. Sign in with it from the login page.",
                                       FLog->GetSecurityNote(Login.Name));
}

}  // namespace kelvane
