// The reset API's answers, driven through TRedfishService::Answer with a fake
// owner: which addresses need a login, what the documents offer, how reset
// and session bodies are read and refused, sessions and their end.

#include "KMX_uRedfishService.h"
#include "KMX_uRedfishDocuments.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kelvane {
namespace {

using nlohmann::json;
using Clock = TRedfishSessions::Clock;

// One call the reset hook received, with the user and peer it was given.
struct TReset {
  TRedfishReset Reset;
  std::string UserName;
  std::string Peer;
};

class RedfishService : public ::testing::Test {
 protected:
  // Enabled, with admin as the only API user. HostName and UUID show up in the documents.
  RedfishService() {
    State.Settings.Enabled = true;
    State.Settings.Users = {"admin"};
    State.HostName = "web01";
    State.UUID = "0b5e2c4d-1111-5222-8333-444455556666";
  }

  // Built on first use, and the hooks read State, LoginOutcome, ResetOutcome and Now through this
  // on every call. A test can therefore change them at any point, and a changed State acts like a
  // reload.
  TRedfishService& Service() {
    if (!FService) {
      TRedfishService::THooks hooks;
      hooks.State = [this] { return State; };
      hooks.Login = [this](const std::string& peer, const std::string& user, const std::string& password,
                           const std::function<bool(const std::string&)>& permitted) {
        ++Logins;
        TApiLoginResult result;
        result.Outcome = LoginOutcome;
        result.RetryAfter = std::chrono::seconds(7);
        if (LoginOutcome == TApiLogin::Admitted) {
          const bool ok = peer == "192.0.2.7" && password == "secret" && permitted(user);
          result.Outcome = ok ? TApiLogin::Admitted : TApiLogin::NotAuthorized;
          result.Name = user;
        }
        return result;
      };
      // Records each reset and answers with ResetOutcome.
      hooks.Reset = [this](TRedfishReset reset, const std::string& user, const std::string& peer) {
        Resets.push_back({reset, user, peer});
        return ResetOutcome;
      };
      // The service's clock reads Now, so tests move time by adding to it.
      FService = std::make_unique<TRedfishService>(std::move(hooks), [this] { return Now; });
    }
    return *FService;
  }

  THTTPResponse Call(THTTPMethod method, const std::string& path, const std::string& body = {},
                     const std::string& authorization = "Basic YWRtaW46c2VjcmV0" /* admin:secret */) {
    THTTPRequest request;
    request.Method = method;
    request.Document = path;
    request.PeerAddress = "192.0.2.7";
    request.Authorization = authorization;
    request.Body = body;
    if (!body.empty()) request.ContentType = "application/json; charset=utf-8";
    return Call(request);
  }
  THTTPResponse Call(const THTTPRequest& request) {
    THTTPResponse response;
    // Every request sent this way must be claimed by the service.
    EXPECT_TRUE(Service().Answer(request, response));
    return response;
  }
  // Sends a session token in place of Basic credentials, with no body.
  THTTPResponse WithToken(THTTPMethod method, const std::string& path, const std::string& token) {
    THTTPRequest request;
    request.Method = method;
    request.Document = path;
    request.PeerAddress = "192.0.2.7";
    request.AuthToken = token;
    return Call(request);
  }

  // First header with exactly this name, compared case-sensitively, or an empty string when there
  // is none.
  static std::string Header(const THTTPResponse& response, const std::string& name) {
    for (const auto& [n, v] : response.Headers) {
      if (n == name) return v;
    }
    return {};
  }
  // The first extended message id of a Redfish error body. json::parse throws if the body is not
  // JSON.
  static std::string MessageId(const THTTPResponse& response) {
    return json::parse(response.Body)["error"]["@Message.ExtendedInfo"][0]["MessageId"];
  }

  // Opens a session as admin; answers its token and Location.
  std::pair<std::string, std::string> OpenSession(const std::string& user = "admin") {
    // A session is opened with the credentials in the JSON body and no Authorization header.
    const THTTPResponse r = Call(THTTPMethod::Post, "/redfish/v1/SessionService/Sessions",
                                 json{{"UserName", user}, {"Password", "secret"}}.dump(), "");
    EXPECT_EQ(r.StatusCode, 201) << r.Body;
    return {Header(r, "X-Auth-Token"), Header(r, "Location")};
  }

  TRedfishState State;
  TApiLogin LoginOutcome = TApiLogin::Admitted;
  TRedfishResetOutcome ResetOutcome = TRedfishResetOutcome::Started;
  int Logins = 0;
  std::vector<TReset> Resets;
  Clock::time_point Now = Clock::time_point{} + std::chrono::hours(1);
  std::unique_ptr<TRedfishService> FService;
};

TEST_F(RedfishService, WhileOffTheAddressesAreLeftToThePage) {
  // Answer returns false and leaves the response untouched, so the request falls through to the
  // page.
  State.Settings.Enabled = false;
  THTTPRequest request;
  request.Document = "/redfish/v1/";
  THTTPResponse response;
  response.Body = "untouched";
  EXPECT_FALSE(Service().Answer(request, response));
  EXPECT_EQ(response.Body, "untouched");
}

TEST_F(RedfishService, OnlyTheServiceRootAndItsDescriptionsAreOpenWithoutALogin) {
  struct TCase {
    std::string Path;
    int Status;
  };
  // Paths with and without a trailing slash are the same document. Systems other than 1 and
  // versions other than v1 are missing.
  for (const TCase& c : std::vector<TCase>{{"/redfish", 200},
                                           {"/redfish/v1", 200},
                                           {"/redfish/v1/", 200},
                                           {"/redfish/v1/odata", 200},
                                           {"/redfish/v1/$metadata", 200},
                                           {"/redfish/v1/Systems", 401},
                                           {"/redfish/v1/Systems/1/", 401},
                                           {"/redfish/v1/SessionService", 401},
                                           {"/redfish/v1/SessionService/Sessions", 401},
                                           {"/redfish/v1/Chassis", 401},
                                           {"/redfish/v1/Managers", 401},
                                           {"/redfish/v1/Systems/2", 404},
                                           {"/redfish/v2/", 404}}) {
    // No credentials at all.
    const THTTPResponse r = Call(THTTPMethod::Get, c.Path, {}, "");
    EXPECT_EQ(r.StatusCode, c.Status) << c.Path;
    // Every answer keeps the page's security header fields.
    EXPECT_EQ(Header(r, "OData-Version"), "4.0") << c.Path;
    EXPECT_EQ(Header(r, "X-Frame-Options"), "DENY") << c.Path;
    EXPECT_EQ(Header(r, "Cache-Control"), "no-store") << c.Path;
    if (c.Status == 401) { EXPECT_EQ(MessageId(r), "Base.1.16.0.NoValidSession") << c.Path; }
    if (c.Status == 404) { EXPECT_EQ(MessageId(r), "Base.1.16.0.ResourceMissingAtURI") << c.Path; }
  }
  // None of these requests reached the login hook, not even the 401s.
  EXPECT_EQ(Logins, 0);

  const json root = json::parse(Call(THTTPMethod::Get, "/redfish/v1/", {}, "").Body);
  EXPECT_EQ(root["@odata.id"], "/redfish/v1/");
  EXPECT_EQ(root["@odata.type"], "#ServiceRoot.v1_15_0.ServiceRoot");
  EXPECT_EQ(root["UUID"], State.UUID);
  EXPECT_EQ(root["Systems"]["@odata.id"], "/redfish/v1/Systems");
  EXPECT_EQ(root["Links"]["Sessions"]["@odata.id"], "/redfish/v1/SessionService/Sessions");
  // /redfish lists the versions it offers.
  EXPECT_EQ(json::parse(Call(THTTPMethod::Get, "/redfish", {}, "").Body), json({{"v1", "/redfish/v1/"}}));
}

TEST_F(RedfishService, TheSystemOffersShutdownTypesOnlyWhereShutdownIsAllowed) {
  for (const bool allowed : {false, true}) {
    State.ShutdownAllowed = allowed;
    // Uses the default Basic login. ShutdownAllowed is read from State on each request.
    const THTTPResponse r = Call(THTTPMethod::Get, "/redfish/v1/Systems/1");
    ASSERT_EQ(r.StatusCode, 200) << r.Body;
    EXPECT_EQ(r.ContentType, "application/json");
    const json system = json::parse(r.Body);
    EXPECT_EQ(system["Id"], "1");
    EXPECT_EQ(system["Name"], "web01");
    EXPECT_EQ(system["PowerState"], "On");
    const json reset = system["Actions"]["#ComputerSystem.Reset"];
    EXPECT_EQ(reset["target"], "/redfish/v1/Systems/1/Actions/ComputerSystem.Reset");
    // The two shutdown types appear only when shutdown is allowed.
    const json expected = allowed ? json{"ForceRestart", "GracefulRestart", "ForceOff", "GracefulShutdown"}
                                  : json{"ForceRestart", "GracefulRestart"};
    EXPECT_EQ(reset["ResetType@Redfish.AllowableValues"], expected);
  }
  const json systems = json::parse(Call(THTTPMethod::Get, "/redfish/v1/Systems").Body);
  EXPECT_EQ(systems["Members"], json::array({{{"@odata.id", "/redfish/v1/Systems/1"}}}));
}

TEST_F(RedfishService, ResetBodiesAreReadOrRefusedWithTheirMessage) {
  struct TCase {
    std::string Body;
    std::string ContentType;
    int Status;
    std::string Message;  // empty for a reset that ran
  };
  const std::string reset = "/redfish/v1/Systems/1/Actions/ComputerSystem.Reset";
  // The media type is compared regardless of case and extra properties are ignored. The reset
  // type, by contrast, must match exactly, case included. ForceOff is refused because shutdown is
  // not allowed yet. A body of about five thousand bytes draws GeneralError even though its JSON
  // is well formed.
  for (const TCase& c : std::vector<TCase>{
           {R"({"ResetType":"ForceRestart"})", "application/json", 204, ""},
           {R"({"ResetType":"GracefulRestart","Other":1})", "Application/JSON", 204, ""},
           {R"({})", "application/json", 400, "ActionParameterMissing"},
           {"", "", 400, "ActionParameterMissing"},
           {R"({"ResetType":5})", "application/json", 400, "ActionParameterValueTypeError"},
           {R"({"ResetType":"ForceOff"})", "application/json", 400, "ActionParameterValueNotInList"},
           {R"({"ResetType":"forcerestart"})", "application/json", 400, "ActionParameterValueNotInList"},
           {R"({"ResetType":"PowerCycle"})", "application/json", 400, "ActionParameterValueNotInList"},
           {R"({"ResetType":"ForceRestart")", "application/json", 400, "MalformedJSON"},
           {R"(["ResetType"])", "application/json", 400, "MalformedJSON"},
           {"ResetType=ForceRestart", "text/plain", 415, "UnrecognizedRequestBody"},
           {R"({"ResetType":"ForceRestart"})", "", 415, "UnrecognizedRequestBody"},
           {"", "application/x-www-form-urlencoded", 415, "UnrecognizedRequestBody"},
           {R"({"ResetType":"ForceRestart","Pad":")" + std::string(5000, 'x') + "\"}", "application/json", 400,
            "GeneralError"},
       }) {
    // Cleared for each case, so a refused body shows as no reset.
    Resets.clear();
    THTTPRequest request;
    request.Method = THTTPMethod::Post;
    request.Document = reset;
    request.PeerAddress = "192.0.2.7";
    request.Authorization = "Basic YWRtaW46c2VjcmV0";
    request.Body = c.Body;
    request.ContentType = c.ContentType;
    const THTTPResponse r = Call(request);
    EXPECT_EQ(r.StatusCode, c.Status) << c.Body.substr(0, 60) << ": " << r.Body;
    if (c.Message.empty()) {
      ASSERT_EQ(Resets.size(), 1u) << c.Body;
      EXPECT_EQ(Resets[0].UserName, "admin");
      EXPECT_EQ(Resets[0].Peer, "192.0.2.7");
      // A reset that ran is answered 204 with no body.
      EXPECT_TRUE(r.Body.empty());
    } else {
      EXPECT_TRUE(Resets.empty()) << c.Body;
      EXPECT_EQ(MessageId(r), "Base.1.16.0." + c.Message) << c.Body.substr(0, 60);
    }
  }
  // Once shutdown is allowed, GracefulShutdown passes and reaches the hook as that enum value.
  State.ShutdownAllowed = true;
  Resets.clear();
  EXPECT_EQ(Call(THTTPMethod::Post, reset, R"({"ResetType":"GracefulShutdown"})").StatusCode, 204);
  ASSERT_EQ(Resets.size(), 1u);
  EXPECT_EQ(Resets[0].Reset, TRedfishReset::GracefulShutdown);
}

TEST_F(RedfishService, AResetTheOwnerCannotRunIsAnsweredAsTheStandardSays) {
  const std::string reset = "/redfish/v1/Systems/1/Actions/ComputerSystem.Reset";
  // Busy becomes 503 with a fixed Retry-After of 10, not the login hook's 7.
  ResetOutcome = TRedfishResetOutcome::Busy;
  THTTPResponse r = Call(THTTPMethod::Post, reset, R"({"ResetType":"ForceRestart"})");
  EXPECT_EQ(r.StatusCode, 503);
  EXPECT_EQ(Header(r, "Retry-After"), "10");
  EXPECT_EQ(MessageId(r), "Base.1.16.0.ServiceTemporarilyUnavailable");
  ResetOutcome = TRedfishResetOutcome::Failed;
  r = Call(THTTPMethod::Post, reset, R"({"ResetType":"ForceRestart"})");
  EXPECT_EQ(r.StatusCode, 500);
  EXPECT_NE(r.Body.find("Failed to reboot the server."), std::string::npos);
}

TEST_F(RedfishService, BasicLoginsGoThroughTheOwnersCheckWithTheApisUserList) {
  struct TCase {
    std::string Authorization;
    TApiLogin Outcome;
    int Status;
  };
  // With the Admitted outcome, wrong or unlisted credentials, a bad encoding or another scheme
  // give 401. Throttled and QueueFull give 429 and 503 even with good credentials.
  for (const TCase& c : std::vector<TCase>{
           {"Basic YWRtaW46c2VjcmV0", TApiLogin::Admitted, 200},           // admin:secret
           {"basic  YWRtaW46c2VjcmV0 ", TApiLogin::Admitted, 200},         // the scheme in any case
           {"Basic YWRtaW46d3Jvbmc=", TApiLogin::Admitted, 401},           // admin:wrong
           {"Basic b3BlcmF0b3I6c2VjcmV0", TApiLogin::Admitted, 401},       // operator:secret, not listed
           {"Basic YWRtaW5zZWNyZXQ=", TApiLogin::Admitted, 401},           // no colon
           {"Basic not base64!", TApiLogin::Admitted, 401},
           {"Bearer YWRtaW46c2VjcmV0", TApiLogin::Admitted, 401},
           {"Basic YWRtaW46c2VjcmV0", TApiLogin::Throttled, 429},
           {"Basic YWRtaW46c2VjcmV0", TApiLogin::QueueFull, 503},
       }) {
    LoginOutcome = c.Outcome;
    const THTTPResponse r = Call(THTTPMethod::Get, "/redfish/v1/Systems", {}, c.Authorization);
    EXPECT_EQ(r.StatusCode, c.Status) << c.Authorization;
    if (c.Status == 401) { EXPECT_EQ(Header(r, "WWW-Authenticate"), "Basic realm=\"Redfish\", charset=\"UTF-8\""); }
    // The Retry-After value comes from the login result's RetryAfter of 7s.
    if (c.Status == 429 || c.Status == 503) { EXPECT_EQ(Header(r, "Retry-After"), "7"); }
  }
}

TEST_F(RedfishService, ASessionsTokenAuthenticatesUntilItIsDeletedOrTimesOut) {
  auto [token, location] = OpenSession();
  // The token is 64 characters long.
  ASSERT_EQ(token.size(), 64u);
  ASSERT_TRUE(location.starts_with("/redfish/v1/SessionService/Sessions/"));
  const int loginsForSession = Logins;
  EXPECT_EQ(WithToken(THTTPMethod::Get, "/redfish/v1/Systems/1", token).StatusCode, 200);
  EXPECT_EQ(Logins, loginsForSession) << "a token needs no password check";
  const json sessions = json::parse(WithToken(THTTPMethod::Get, "/redfish/v1/SessionService/Sessions", token).Body);
  EXPECT_EQ(sessions["Members"], json::array({{{"@odata.id", location}}}));
  EXPECT_EQ(json::parse(WithToken(THTTPMethod::Get, location, token).Body)["UserName"], "admin");

  // Deleting the session ends its token.
  EXPECT_EQ(WithToken(THTTPMethod::Delete, location, token).StatusCode, 204);
  EXPECT_EQ(WithToken(THTTPMethod::Get, "/redfish/v1/Systems", token).StatusCode, 401);
  EXPECT_EQ(WithToken(THTTPMethod::Get, "/redfish/v1/Systems", "").StatusCode, 401);

  // Each use starts the time-out again; a session left alone that long ends.
  std::tie(token, location) = OpenSession();
  // SessionTimeout is in seconds. Two uses, each just under it, keep the session alive, and then a
  // full timeout with no use ends it.
  Now += std::chrono::seconds(State.Settings.SessionTimeout - 1);
  EXPECT_EQ(WithToken(THTTPMethod::Get, "/redfish/v1/Systems", token).StatusCode, 200);
  Now += std::chrono::seconds(State.Settings.SessionTimeout - 1);
  EXPECT_EQ(WithToken(THTTPMethod::Get, "/redfish/v1/Systems", token).StatusCode, 200);
  Now += std::chrono::seconds(State.Settings.SessionTimeout);
  EXPECT_EQ(WithToken(THTTPMethod::Get, "/redfish/v1/Systems", token).StatusCode, 401);
}

TEST_F(RedfishService, SessionsAreRefusedOrEndedForWhomTheApiIsNotOpen) {
  State.Settings.Users = {"admin", "ops"};
  const auto [adminToken, adminSession] = OpenSession();
  const auto [opsToken, opsSession] = OpenSession("ops");
  // A user sees and ends only its own sessions.
  EXPECT_EQ(WithToken(THTTPMethod::Delete, adminSession, opsToken).StatusCode, 403);
  EXPECT_EQ(WithToken(THTTPMethod::Get, adminSession, opsToken).StatusCode, 403);

  THTTPResponse r = Call(THTTPMethod::Post, "/redfish/v1/SessionService/Sessions",
                         json{{"UserName", "admin"}, {"Password", "wrong"}}.dump(), "");
  EXPECT_EQ(r.StatusCode, 401);
  // A missing password is a 400 with PropertyMissing, not a failed login.
  r = Call(THTTPMethod::Post, "/redfish/v1/SessionService/Sessions", json{{"UserName", "admin"}}.dump(), "");
  EXPECT_EQ(r.StatusCode, 400);
  EXPECT_EQ(MessageId(r), "Base.1.16.0.PropertyMissing");

  // A reload takes the right away: the user's sessions end with it.
  State.Settings.Users = {"admin"};
  // The next request gives the service the changed State, and the ops token is refused.
  EXPECT_EQ(WithToken(THTTPMethod::Get, "/redfish/v1/Systems", opsToken).StatusCode, 401);
  EXPECT_EQ(WithToken(THTTPMethod::Get, "/redfish/v1/Systems", adminToken).StatusCode, 200);
}

TEST_F(RedfishService, MethodsAnAddressDoesNotTakeGet405WithAllow) {
  struct TCase {
    THTTPMethod Method;
    std::string Path;
    std::string Allow;
  };
  // Documents take GET and HEAD, the reset action takes POST, and the session collection also
  // takes POST.
  for (const TCase& c : std::vector<TCase>{
           {THTTPMethod::Patch, "/redfish/v1/Systems/1", "GET, HEAD"},
           {THTTPMethod::Delete, "/redfish/v1/", "GET, HEAD"},
           {THTTPMethod::Post, "/redfish/v1/Systems", "GET, HEAD"},
           {THTTPMethod::Get, "/redfish/v1/Systems/1/Actions/ComputerSystem.Reset", "POST"},
           {THTTPMethod::Put, "/redfish/v1/SessionService/Sessions", "GET, HEAD, POST"},
       }) {
    const THTTPResponse r = Call(c.Method, c.Path);
    EXPECT_EQ(r.StatusCode, 405) << c.Path;
    EXPECT_EQ(Header(r, "Allow"), c.Allow) << c.Path;
    EXPECT_EQ(MessageId(r), "Base.1.16.0.OperationNotAllowed") << c.Path;
  }
  // A refused method never reaches the reset hook.
  EXPECT_TRUE(Resets.empty());
}

// A browser sends its cookies and cached credentials with another site's
// request; a client's own Basic or token header comes only from the client.
TEST_F(RedfishService, TheCrossSiteRuleHoldsForRequestsWithCookiesOrWithoutCredentials) {
  THTTPRequest request;
  request.Document = "/redfish/v1/Systems";
  request.PeerAddress = "192.0.2.7";
  request.Host = "server.example";
  request.Origin = "https://evil.example";
  // Another origin with no credentials is refused.
  EXPECT_EQ(Call(request).StatusCode, 403);
  request.Authorization = "Basic YWRtaW46c2VjcmV0";
  request.HasCookie = true;
  // Basic with a cookie is still refused.
  EXPECT_EQ(Call(request).StatusCode, 403);
  request.HasCookie = false;
  // A Basic header without cookies is taken as the client's own, so the other origin is answered.
  EXPECT_EQ(Call(request).StatusCode, 200);
}

TEST(RedfishDocuments, TheServiceUuidIsAVersion5UuidOfTheHostAndFolder) {
  // The same host and folder give the same UUID, and changing either one changes it.
  const std::string uuid = RedfishServiceUUID("web01", "/opt/kelvane/");
  EXPECT_EQ(uuid, RedfishServiceUUID("web01", "/opt/kelvane/"));
  EXPECT_NE(uuid, RedfishServiceUUID("web02", "/opt/kelvane/"));
  EXPECT_NE(uuid, RedfishServiceUUID("web01", "/opt/other/"));
  ASSERT_EQ(uuid.size(), 36u);
  // In the standard UUID text form, index 14 holds the version digit and index 19 the variant,
  // which must be 8, 9, a or b.
  EXPECT_EQ(uuid[14], '5');
  EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos);
}

TEST(RedfishAddress, OnlyTheApisOwnPrefixIsTheApis) {
  // A query string right after the prefix still counts.
  for (const char* yes : {"/redfish", "/redfish/", "/redfish/v1/Systems", "/redfish?x=1"}) {
    EXPECT_TRUE(TRedfishService::IsRedfishAddress(yes)) << yes;
  }
  // Matching is case-sensitive and needs the leading slash and a boundary after redfish.
  for (const char* no : {"/redfishy", "/Redfish/v1", "/", "/Vardex_Login", "redfish"}) {
    EXPECT_FALSE(TRedfishService::IsRedfishAddress(no)) << no;
  }
}

}  // namespace
}  // namespace kelvane
