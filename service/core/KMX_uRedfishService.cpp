/*
 * Turns one HTTP request under /redfish into a JSON answer, or XML for the schema list. Answer
 * reads the owner's state afresh for each request and builds a TCall holding the request, the
 * response, the facts the documents show and the normalised path. It then drops sessions whose
 * user is no longer permitted before Route runs. Route sorts the address to get its allowed
 * methods and whether a login is needed, checks the method, authenticates, and then builds the
 * document or hands off to PostReset, PostSession or SessionMember. Every refusal is written
 * through TCall::Error, so each step returns as soon as it has answered.
 */
#include "KMX_uRedfishService.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "KMX_uRedfishDocuments.h"
#include "ucBase64.h"
#include "ucAsciiText.h"
#include "ucText.h"

namespace kelvane {
namespace {

using nlohmann::json;

// The action name passed as an argument of the parameter error messages.
constexpr char ResetAction[] = "ComputerSystem.Reset";

// The security header fields every page has, for JSON: nothing of it may be
// framed, cached or taken for another type, and the client keeps to HTTPS.
const std::vector<std::pair<std::string, std::string>>& SecurityHeaders() {
  // Built once on first use, since a function-local static is initialised once even across
  // threads. Answer copies it into every response, so Allow, Retry-After and the other headers
  // added later come after these.
  static const std::vector<std::pair<std::string, std::string>> headers{
      {"OData-Version", "4.0"},
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Strict-Transport-Security", "max-age=31536000"},
      {"Referrer-Policy", "no-referrer"},
      {"Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'"}};
  return headers;
}

// The methods each kind of address takes; HEAD goes with GET.
enum class TAllow { Get, Post, GetPost, GetDelete };

// The text for the Allow header; the return after the switch runs only for a value outside the
// enum.
const char* AllowText(TAllow allow) {
  switch (allow) {
    case TAllow::Get: return "GET, HEAD";
    case TAllow::Post: return "POST";
    case TAllow::GetPost: return "GET, HEAD, POST";
    case TAllow::GetDelete: return "GET, HEAD, DELETE";
  }
  return "GET, HEAD";
}

// GET and HEAD are accepted by every kind except Post, POST only by Post and GetPost, and DELETE
// only by GetDelete. Any other method, such as PUT or PATCH, is refused by every kind, and Route
// answers that with 405.
bool Allows(TAllow allow, THTTPMethod method) {
  if (method == THTTPMethod::Get || method == THTTPMethod::Head) return allow != TAllow::Post;
  return (allow == TAllow::Post && method == THTTPMethod::Post) || (allow == TAllow::GetPost && method == THTTPMethod::Post) ||
         (allow == TAllow::GetDelete && method == THTTPMethod::Delete);
}

// The media type of a Content-Type value, without parameters.
std::string_view MediaType(std::string_view contentType) { return TrimBlanks(contentType.substr(0, contentType.find(';'))); }

// The two restarts are always offered and come first; the two power-off types follow only when
// shutdown is allowed. PostReset refuses any name missing from this list, so with shutdownAllowed
// false only ForceRestart and GracefulRestart pass.
std::vector<std::string> ResetTypes(bool shutdownAllowed) {
  std::vector<std::string> types{RedfishResetName(TRedfishReset::ForceRestart),
                                 RedfishResetName(TRedfishReset::GracefulRestart)};
  if (shutdownAllowed) {
    types.emplace_back(RedfishResetName(TRedfishReset::ForceOff));
    types.emplace_back(RedfishResetName(TRedfishReset::GracefulShutdown));
  }
  return types;
}

// Compares against RedfishResetName of each of the four types, so the match is case-sensitive:
// "forcerestart" gives nullopt.
std::optional<TRedfishReset> ResetByName(std::string_view name) {
  for (const TRedfishReset reset : {TRedfishReset::ForceRestart, TRedfishReset::GracefulRestart,
                                    TRedfishReset::ForceOff, TRedfishReset::GracefulShutdown}) {
    if (name == RedfishResetName(reset)) return reset;
  }
  return std::nullopt;
}

}  // namespace

// These are the exact ResetType strings clients send and the documents show; the return after the
// switch runs only for a value outside the enum.
const char* RedfishResetName(TRedfishReset reset) {
  switch (reset) {
    case TRedfishReset::ForceRestart: return "ForceRestart";
    case TRedfishReset::GracefulRestart: return "GracefulRestart";
    case TRedfishReset::ForceOff: return "ForceOff";
    case TRedfishReset::GracefulShutdown: return "GracefulShutdown";
  }
  return "ForceRestart";
}

// Per-request context. The request and response are referenced and outlive the call. State and
// Facts are copies taken at the start, so one request works with one configuration even if the
// owner's state changes meanwhile.
struct TRedfishService::TCall {
  const THTTPRequest& Request;
  THTTPResponse& Response;
  TRedfishState State;
  TRedfishFacts Facts;
  // The address without a trailing slash (the root keeps its own).
  std::string Path;
  // Empty until Authenticate or Admitted sets it; kept as the login or session gave it, not
  // folded.
  std::string UserName;
  // Filled only by ReadBody; stays null for requests whose body is never read.
  json Body;

  // Taken from this call's copy of the settings, so every session operation within one request
  // uses the same time-out.
  std::chrono::seconds Timeout() const { return std::chrono::seconds(State.Settings.SessionTimeout); }

  // Overwrites status, type and body but keeps the headers already added.
  void Json(int status, std::string body) {
    Response.StatusCode = status;
    Response.ContentType = "application/json";
    Response.Body = std::move(body);
  }
  // Headers added before, such as Allow or Retry-After, stay on the error answer.
  void Error(int status, std::string id, std::vector<std::string> args = {}) {
    Json(status, RedfishErrorDocument({std::move(id), std::move(args)}));
  }
  // Used for a started reset and a deleted session; only the status and body are set.
  void NoContent() {
    Response.StatusCode = 204;
    Response.Body.clear();
  }
  // Appends, so adding the same name twice gives two header fields.
  void Header(std::string name, std::string value) { Response.Headers.emplace_back(std::move(name), std::move(value)); }
};

// The clock function goes to the session store, which uses it for every time-out check.
TRedfishService::TRedfishService(THooks hooks, std::function<TRedfishSessions::Clock::time_point()> now)
    : FHooks(std::move(hooks)), FSessions(std::move(now)) {}

// Matches only a whole first segment. "/redfish", "/redfish/v1" and "/redfish?x" match, because
// the character at index 8 (the prefix length) is the end, '/' or '?'. "/redfishx" does not match.
bool TRedfishService::IsRedfishAddress(std::string_view target) {
  constexpr std::string_view prefix = "/redfish";
  if (!target.starts_with(prefix)) return false;
  return target.size() == prefix.size() || target[prefix.size()] == '/' || target[prefix.size()] == '?';
}

bool TRedfishService::Answer(const THTTPRequest& request, THTTPResponse& response) {
  TRedfishState state = FHooks.State();
  // With the API off, the response is left exactly as the caller gave it.
  if (!state.Settings.Enabled) return false;
  // Starts from a fresh response so nothing the caller had set survives, then lays down the
  // security headers.
  response = THTTPResponse{};
  response.Headers = SecurityHeaders();
  TRedfishFacts facts{.UUID = state.UUID,
                      .HostName = state.HostName,
                      .ResetTypes = ResetTypes(state.ShutdownAllowed),
                      .SessionTimeout = state.Settings.SessionTimeout};
  TCall call{.Request = request,
             .Response = response,
             .State = std::move(state),
             .Facts = std::move(facts),
             .Path = request.Document,
             .UserName = {},
             .Body = {}};
  while (call.Path.size() > 1 && call.Path.back() == '/') call.Path.pop_back();
  // The loop above strips trailing slashes but keeps a lone "/". That turns the root into
  // "/redfish/v1", so this restores its slash. Example: "/redfish/v1//" becomes "/redfish/v1" and
  // then "/redfish/v1/", which equals RedfishPath::Root.
  if (call.Path == "/redfish/v1") call.Path = RedfishPath::Root;
  // A session whose user lost the right in a reload ends with it.
  FSessions.CloseUnless([&](const std::string& name) { return call.State.Settings.Permits(FoldCase(name)); });
  // Route always writes an answer, so once the API is enabled Answer reports true.
  Route(call);
  return true;
}

void TRedfishService::Route(TCall& call) {
  const std::string& path = call.Path;
  const THTTPMethod method = call.Request.Method;
  // A member address is this prefix followed by one more segment, the session id.
  const std::string sessionsPrefix = std::string(RedfishPath::Sessions) + "/";

  TAllow allow = TAllow::Get;
  // Versions, Root, OData and Metadata are answered to anyone.
  bool open = false;  // answered without authentication
  if (path == RedfishPath::Versions || path == RedfishPath::Root || path == RedfishPath::OData ||
      path == RedfishPath::Metadata) {
    open = true;
  } else if (path == RedfishPath::Reset) {
    allow = TAllow::Post;
  } else if (path == RedfishPath::Sessions) {
    allow = TAllow::GetPost;
    // The login itself: the name and password are in the body.
    open = method == THTTPMethod::Post;
  } else if (path.starts_with(sessionsPrefix) && path.find('/', sessionsPrefix.size()) == std::string::npos) {
    // Exactly one segment after "Sessions/" is a member id; a deeper path such as "Sessions/a/b"
    // falls through to the 404 below.
    allow = TAllow::GetDelete;
  } else if (path != RedfishPath::Systems && path != RedfishPath::System && path != RedfishPath::SessionService &&
             path != RedfishPath::Chassis && path != RedfishPath::Managers) {
    // Unknown addresses get 404 before any Allow header, quoting the address as the client sent
    // it.
    return call.Error(404, "ResourceMissingAtURI", {call.Request.Document});
  }
  // Added before the method check so a 405 carries it; it also stays on every later answer.
  call.Header("Allow", AllowText(allow));
  if (!Allows(allow, method)) return call.Error(405, "OperationNotAllowed");
  // Authentication comes after the method check, so a wrong method is refused even without
  // credentials.
  if (!open && !Authenticate(call)) return;

  // HEAD takes the same branch as GET.
  const bool get = method == THTTPMethod::Get || method == THTTPMethod::Head;
  if (path == RedfishPath::Versions) return call.Json(200, RedfishVersionsDocument());
  if (path == RedfishPath::Root) return call.Json(200, RedfishRootDocument(call.Facts));
  if (path == RedfishPath::OData) return call.Json(200, RedfishODataDocument());
  if (path == RedfishPath::Metadata) {
    call.Json(200, RedfishMetadataDocument());
    // Json set application/json, so the type is corrected here for the XML schema list.
    call.Response.ContentType = "application/xml";
    return;
  }
  if (path == RedfishPath::Systems) return call.Json(200, RedfishSystemsDocument());
  if (path == RedfishPath::System) return call.Json(200, RedfishSystemDocument(call.Facts));
  if (path == RedfishPath::Reset) return PostReset(call);
  if (path == RedfishPath::SessionService) return call.Json(200, RedfishSessionServiceDocument(call.Facts));
  if (path == RedfishPath::Sessions) {
    if (!get) return PostSession(call);
    std::vector<std::string> ids;
    // Lists only the caller's own sessions, matched without regard to case, after expired ones are
    // dropped.
    for (const auto& session : FSessions.OfUser(call.UserName, call.Timeout())) ids.push_back(session.Id);
    return call.Json(200, RedfishSessionsDocument(ids));
  }
  if (path == RedfishPath::Chassis) {
    return call.Json(200, RedfishEmptyCollection(path, "#ChassisCollection.ChassisCollection", "Chassis Collection"));
  }
  if (path == RedfishPath::Managers) {
    return call.Json(200, RedfishEmptyCollection(path, "#ManagerCollection.ManagerCollection", "Manager Collection"));
  }
  // Only a session member address reaches this line, because every other accepted path has
  // returned above; the id is the text after "Sessions/".
  return SessionMember(call, path.substr(sessionsPrefix.size()));
}

bool TRedfishService::Authenticate(TCall& call) {
  const THTTPRequest& request = call.Request;
  const std::string_view authorization = TrimBlanks(request.Authorization);
  // The "Basic " prefix is compared without regard to case, and at least one character must follow
  // it.
  const bool basic = authorization.size() > 6 && EqualsIgnoringAsciiCase(authorization.substr(0, 6), "Basic ");
  // A browser that holds a cookie sends it to any site's request: such a
  // request, and one without credentials of its own, must come from the
  // service's own pages. A client's Basic or token header is not sent for it
  // by another site.
  if ((request.HasCookie || (request.AuthToken.empty() && !basic)) && IsCrossSiteRequest(request)) {
    // The cross-site check is made for any request with a cookie, and for one with neither a token
    // nor a Basic header. A request with a token or Basic header and no cookie skips it.
    call.Error(403, "InsufficientPrivilege");
    return false;
  }
  // A token, when sent, wins over any Basic header. An unknown or expired token gets no Basic
  // fallback: it goes straight to Admitted with an empty login result.
  if (!request.AuthToken.empty()) {
    TRedfishSessions::TSession session;
    // Use also restarts the session's time-out.
    if (!FSessions.Use(request.AuthToken, call.Timeout(), session)) return Admitted(call, {});
    call.UserName = session.UserName;
    return true;
  }
  std::string pair;
  // colon stays npos when the header is not Basic, the base64 does not decode, or the decoded text
  // has no ':'. Only the first colon splits, so the password may contain colons: "alice:pa:ss"
  // gives the name alice and the password pa:ss.
  const size_t colon = basic && DecodeBase64(TrimBlanks(authorization.substr(6)), pair) ? pair.find(':')
                                                                                        : std::string::npos;
  if (colon == std::string::npos) return Admitted(call, {});
  return Admitted(call, Login(call, pair.substr(0, colon), pair.substr(colon + 1)));
}

// The permission predicate reads this call's copy of the settings; the peer address goes to the
// owner's check with the name and password.
TApiLoginResult TRedfishService::Login(const TCall& call, const std::string& userName, const std::string& password) {
  return FHooks.Login(call.Request.PeerAddress, userName, password,
                      [&](const std::string& folded) { return call.State.Settings.Permits(folded); });
}

bool TRedfishService::Admitted(TCall& call, const TApiLoginResult& login) {
  // Formatted up front because both the throttle answer and the full-queue answer use it.
  const std::string retryAfter = std::to_string(login.RetryAfter.count());
  switch (login.Outcome) {
    case TApiLogin::Admitted:
      call.UserName = login.Name;
      return true;
    case TApiLogin::NotAuthorized:
      // Leaves the switch for the 401 below, as does any outcome not listed.
      break;
    case TApiLogin::Throttled:
      call.Header("Retry-After", retryAfter);
      call.Error(429, "GeneralError",
                 {"Too many failed logins from this address. Try again in " + retryAfter + " seconds."});
      return false;
    case TApiLogin::QueueFull:
      call.Header("Retry-After", retryAfter);
      call.Error(503, "ServiceTemporarilyUnavailable", {retryAfter});
      return false;
  }
  // Asks the client for Basic credentials encoded as UTF-8.
  call.Header("WWW-Authenticate", "Basic realm=\"Redfish\", charset=\"UTF-8\"");
  call.Error(401, "NoValidSession");
  return false;
}

bool TRedfishService::ReadBody(TCall& call) {
  const THTTPRequest& request = call.Request;
  // Only a body declared JSON is read: a page of another site can post a
  // form, text or an untyped body without asking first, a JSON one not.
  const bool declaredJson = EqualsIgnoringAsciiCase(MediaType(request.ContentType), "application/json");
  // An empty body with no Content-Type passes. A body or Content-Type that is not application/json
  // gives 415; parameters are ignored. Example: "application/json; charset=utf-8" passes,
  // "text/plain" does not.
  if ((!request.Body.empty() || !request.ContentType.empty()) && !declaredJson) {
    call.Error(415, "UnrecognizedRequestBody");
    return false;
  }
  // The size is checked after the type and before any parsing.
  if (request.Body.size() > MaxBody) {
    call.Error(400, "GeneralError",
               {"The request body is larger than " + std::to_string(MaxBody) + " bytes, the most the service reads."});
    return false;
  }
  // An empty body parses as an empty object. Parsing is called with exceptions off, so bad JSON
  // yields a discarded value instead of throwing.
  call.Body = json::parse(request.Body.empty() ? std::string_view("{}") : std::string_view(request.Body), nullptr,
                          false);
  // Well-formed JSON that is not an object, such as an array or a string, is refused as well.
  if (call.Body.is_discarded() || !call.Body.is_object()) {
    call.Error(400, "MalformedJSON");
    return false;
  }
  return true;
}

void TRedfishService::PostReset(TCall& call) {
  if (!ReadBody(call)) return;
  const auto found = call.Body.find("ResetType");
  if (found == call.Body.end()) return call.Error(400, "ActionParameterMissing", {ResetAction, "ResetType"});
  // A non-string value is echoed back as compact JSON, with invalid UTF-8 replaced so the dump
  // cannot throw.
  if (!found->is_string()) {
    return call.Error(400, "ActionParameterValueTypeError",
                      {found->dump(-1, ' ', false, json::error_handler_t::replace), "ResetType", ResetAction});
  }
  const std::string name = found->get<std::string>();
  const std::optional<TRedfishReset> reset = ResetByName(name);
  const auto& offered = call.Facts.ResetTypes;
  // A name that is no reset at all and a known one that is not offered, such as ForceOff while
  // shutdown is not allowed, get the same not-in-list error.
  if (!reset || std::find(offered.begin(), offered.end(), name) == offered.end()) {
    return call.Error(400, "ActionParameterValueNotInList", {name, "ResetType", ResetAction});
  }
  // The owner runs the reset for the authenticated user and peer; its outcome becomes 204, 503
  // with Retry-After, 400 or 500.
  switch (FHooks.Reset(*reset, call.UserName, call.Request.PeerAddress)) {
    case TRedfishResetOutcome::Started:
      return call.NoContent();
    case TRedfishResetOutcome::Busy:
      call.Header("Retry-After", std::to_string(BusyRetrySeconds));
      return call.Error(503, "ServiceTemporarilyUnavailable", {std::to_string(BusyRetrySeconds)});
    case TRedfishResetOutcome::NotAllowed:
      // A refusal from the owner is reported like a type that was never offered.
      return call.Error(400, "ActionParameterValueNotInList", {name, "ResetType", ResetAction});
    case TRedfishResetOutcome::Failed:
      return call.Error(500, "GeneralError",
                        {*reset == TRedfishReset::ForceOff || *reset == TRedfishReset::GracefulShutdown
                             ? "Failed to shutdown the server."
                             : "Failed to reboot the server."});
  }
}

void TRedfishService::PostSession(TCall& call) {
  if (!ReadBody(call)) return;
  // Both fields must be present and be strings; the first one that fails is named in the error.
  for (const char* property : {"UserName", "Password"}) {
    const auto found = call.Body.find(property);
    if (found == call.Body.end() || !found->is_string()) return call.Error(400, "PropertyMissing", {property});
  }
  // Not a cross-site request either: the body is JSON, which no page of
  // another site can post without asking first.
  if (!Admitted(call, Login(call, call.Body["UserName"].get<std::string>(), call.Body["Password"].get<std::string>()))) {
    return;
  }
  TRedfishSessions::TSession session;
  // Admitted has set call.UserName from the login result, and the session keeps that name.
  if (!FSessions.Open(call.UserName, call.Timeout(), session)) {
    // Reached when the store already holds its maximum of live sessions.
    return call.Error(503, "SessionLimitExceeded");
  }
  // The token is handed out only here; later requests send it back as X-Auth-Token, and
  // Authenticate looks it up.
  call.Header("X-Auth-Token", session.Token);
  call.Header("Location", std::string(RedfishPath::Sessions) + "/" + session.Id);
  call.Json(201, RedfishSessionDocument(session.Id, session.UserName));
}

void TRedfishService::SessionMember(TCall& call, const std::string& id) {
  TRedfishSessions::TSession session;
  // Lookup by id, unlike Use, does not restart the session's time-out.
  if (!FSessions.Find(id, call.Timeout(), session)) return call.Error(404, "ResourceMissingAtURI", {call.Request.Document});
  // A user sees and ends only sessions of its own.
  if (FoldCase(session.UserName) != FoldCase(call.UserName)) return call.Error(403, "InsufficientPrivilege");
  // Any other method that reaches here is GET or HEAD, because Route allowed only those and DELETE
  // for a member.
  if (call.Request.Method == THTTPMethod::Delete) {
    FSessions.Close(id);
    return call.NoContent();
  }
  call.Json(200, RedfishSessionDocument(session.Id, session.UserName));
}

}  // namespace kelvane
