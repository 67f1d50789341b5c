/*
 * Drives the service end to end over HTTPS on loopback to check passkey sign-in. It covers
 * enrolment after a password login, a passkey login that reboots through the dry-run power
 * backend, replay of a spent challenge, the PasskeyOnly switch, failure throttling, the request
 * rules of the script and the challenge, and an unreadable passkey file. The fixture runs an event
 * loop on its own thread and builds TdmMain there, so StartOrFail must run before any request, and
 * TearDown destroys the service on that thread before the loop quits. Enrol and PasskeyLogin play
 * the browser: they read the challenge the service hands out, have SimulatedAuthenticator build
 * and sign the answer, and post it back as form fields. Outcomes are read from reply bodies, the
 * history and error logs, and the dry-run backend's record file.
 */
#include "KMX_dmMain.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "SimulatedAuthenticator.h"
#include "TestHttpsClient.h"
#include "TestServiceFolder.h"
#include "ucBase64.h"
#include "ucPasskeyStore.h"
#include "ucPower.h"
#include "ucURLEncoding.h"
#include "ucVersionInfo.h"

namespace kelvane {
namespace {

using namespace std::chrono_literals;
using testing::ClientDataJSON;
using testing::FreeLoopbackPort;
using testing::HttpsExchange;
using testing::MakeRequest;
using testing::ReadFile;
using testing::SimulatedAuthenticator;
using testing::TestConfiguration;
using testing::THttpsReply;
using testing::TTestServiceFolder;

// Authenticator-data flags for a user both present and verified, as every ceremony in these tests
// sends them.
constexpr std::uint8_t PresentAndVerified = FlagUserPresent | FlagUserVerified;

// Returns the value of the first name="..." attribute in the page, or an empty string when none
// matches, so a missing attribute surfaces as a failed decode or comparison; for example "data-rp"
// on a page holding data-rp="localhost" gives "localhost". The name goes into the pattern as it
// stands.
std::string Attribute(const std::string& page, const std::string& name) {
  std::smatch match;
  return std::regex_search(page, match, std::regex(name + "=\"([^\"]*)\"")) ? match[1].str() : std::string();
}

// Builds a form body from the pairs in order, with "&" only between pairs; each value goes through
// EncodeURLComponent while names go in unchanged, and an empty list gives an empty body.
std::string FormBody(const TFormFields& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    body += (body.empty() ? "" : "&") + name + "=" + EncodeURLComponent(value);
  }
  return body;
}

// The service over HTTPS on loopback with the dry-run power backend, and a
// browser's part of the passkey ceremonies played by a simulated
// authenticator.
class PasskeyServiceTest : public ::testing::Test {
 protected:
  // Registered once for the suite, before any service is built, so each service can read the
  // product name from it.
  static void SetUpTestSuite() { RegisterVersionResource(MakeVersionResource({{"ProductName", "Kelvane"}})); }

  void SetUp() override {
    // A fresh loopback port per test; Origin is derived from it because each ceremony's client
    // data must carry the origin the client really talks to.
    Port = FreeLoopbackPort();
    Origin = "https://localhost:" + std::to_string(Port);
    // Every call into TdmMain is posted to this loop, which runs for the whole test.
    LoopThread = std::thread([this] { Loop.Run(); });
  }

  void TearDown() override {
    // The service is destroyed on the loop's own thread while the loop still runs; only then is
    // the loop stopped and its thread joined.
    Loop.PostAndWait([this] { Main.reset(); });
    Loop.Quit();
    LoopThread.join();
  }

  void StartOrFail(std::string_view extra = {}) {
    // The extra text goes into the test configuration, and a second user, bob with password other,
    // is appended for steps that need a user without a passkey.
    Folder.WriteConfiguration(TestConfiguration(Port, extra) + "bob=other\r\n");
    bool started = false;
    std::string errorText;
    // PostAndWait returns only once the lambda has run, so started and errorText, captured by
    // reference, hold the outcome when read below.
    Loop.PostAndWait([&] {
      Main = std::make_unique<TdmMain>(Loop, CreateDryRunPowerBackend(Folder.Path() + "power.record"), Folder.Path());
      Main->AttemptServiceStart(started, errorText);
    });
    ASSERT_TRUE(started) << errorText << "\n" << Folder.ErrorLog();
  }

  THttpsReply Post(std::string_view target, const TFormFields& fields, const std::string& headers = {},
                   const std::string& from = "127.0.0.1") {
    std::string request = MakeRequest("POST", target, FormBody(fields));
    // The header lines go right after the request line, so each must end in CRLF.
    request.insert(request.find("\r\n") + 2, headers);
    testing::THttpsClientOptions options;
    // The loopback source address lets a step appear as a different client, so refusals counted
    // per address do not spill between steps.
    options.SourceAddress = from;
    return HttpsExchange(Port, request, options);
  }

  // The reset API's system, fetched with HTTP Basic.
  int ApiStatus(const std::string& basicCredentials, const std::string& from) {
    std::string request = MakeRequest("GET", "/redfish/v1/Systems/1", "");
    // HTTP Basic: the "user:password" text Base64-encoded; only the status code is handed back.
    request.insert(request.find("\r\n") + 2, "Authorization: Basic " + Base64(basicCredentials) + "\r\n");
    testing::THttpsClientOptions options;
    options.SourceAddress = from;
    return HttpsExchange(Port, request, options).Status;
  }

  THttpsReply Submit(const TFormFields& fields, const std::string& from = "127.0.0.1") {
    return Post("/Result_Vardex_Login", fields, {}, from);
  }

  // "Add a passkey" after a password login, then the browser's answer.
  THttpsReply Enrol(const SimulatedAuthenticator& authenticator, const std::string& user, const std::string& password) {
    // A password login with this action answers with the enrolment page, whose data-* attributes
    // carry what its script needs.
    const THttpsReply page = Submit({{"UserName", user}, {"Password", password}, {"Action", "Add a passkey"}});
    EXPECT_NE(page.Header("Content-Security-Policy").find("script-src 'self'"), std::string::npos);
    std::string challenge;
    // The challenge travels base64url-encoded in data-enrol; a missing attribute fails the decode
    // and the page is printed.
    EXPECT_TRUE(DecodeBase64Url(Attribute(page.Body, "data-enrol"), challenge)) << page.Body;
    EXPECT_EQ(Attribute(page.Body, "data-rp"), "localhost");
    EXPECT_EQ(DecodeURLComponent(Attribute(page.Body, "data-user"), false), user);
    // The client data binds the challenge to the test's origin under the creation type; the
    // authenticator data carries signature count 0, and the attestation format is "none".
    const std::string clientData = ClientDataJSON("webauthn.create", challenge, Origin);
    const std::string authData = authenticator.AuthData("localhost", PresentAndVerified, 0, true);
    // The answer goes to whatever address the page names in data-post.
    return Post(Attribute(page.Body, "data-post"),
                {{"Action", "Save passkey"},
                 {"PasskeyName", "phone"},
                 {"PasskeyClientData", Base64Url(clientData)},
                 {"PasskeyAttestation", Base64Url(authenticator.AttestationObject("none", authData, clientData))}});
  }

  // A login's form as the page's script fills it for `action`.
  TFormFields PasskeyLogin(const SimulatedAuthenticator& authenticator, std::uint32_t count, const std::string& action) {
    // A challenge is fetched by a POST; a GET there is refused, as
    // TheScriptAndTheChallengeObeyTheServicesRules checks.
    const THttpsReply answer = Post("/Vardex_Login/passkey-challenge", {});
    EXPECT_EQ(answer.Status, 200) << answer.Body;
    // Parsed without exceptions: a body that is not JSON gives a value that is not an object,
    // which fails the check below instead of throwing.
    const nlohmann::json json = nlohmann::json::parse(answer.Body, nullptr, false);
    std::string challenge;
    EXPECT_TRUE(json.is_object() && DecodeBase64Url(json.value("challenge", ""), challenge)) << answer.Body;
    EXPECT_EQ(json.value("rpId", ""), "localhost");
    const std::string clientData = ClientDataJSON("webauthn.get", challenge, Origin);
    // The signature count comes from the caller; tests pass counts above the 0 sent at enrolment.
    const std::string authData = authenticator.AuthData("localhost", PresentAndVerified, count, false);
    return {{"Action", action},
            {"PasskeyId", Base64Url(authenticator.CredentialId())},
            {"PasskeyClientData", Base64Url(clientData)},
            {"PasskeyAuthData", Base64Url(authData)},
            {"PasskeySignature", Base64Url(authenticator.Sign(authData, clientData))},
            {"PasskeyUserHandle", ""}};
  }

  std::string WaitForRecord() const {
    // Polls every 50 ms up to 100 times, about five seconds, and returns an empty string if
    // nothing was recorded by then.
    for (int i = 0; i < 100; ++i) {
      std::string record = ReadFile(Folder.Path() + "power.record");
      if (!record.empty()) return record;
      std::this_thread::sleep_for(50ms);
    }
    return {};
  }

  TTestServiceFolder Folder;
  std::uint16_t Port = 0;
  std::string Origin;
  TEventLoop Loop;
  std::thread LoopThread;
  std::unique_ptr<TdmMain> Main;
  const SimulatedAuthenticator Phone{TCoseAlgorithm::ES256, "phone"};
};

TEST_F(PasskeyServiceTest, APasskeyEnrolledAfterAPasswordLoginRebootsAloneAndOnlyOnce) {
  StartOrFail();
  const THttpsReply added = Enrol(Phone, "admin", "secret");
  EXPECT_NE(added.Body.find("Passkey added."), std::string::npos) << added.Body;
  EXPECT_NE(Folder.HistoryLog().find("admin\tat ip 127.0.0.1\tPasskey added: phone"), std::string::npos)
      << Folder.HistoryLog();

  // Count 1 follows the 0 sent at enrolment.
  const TFormFields login = PasskeyLogin(Phone, 1, "Reboot");
  const THttpsReply reboot = Submit(login);
  EXPECT_NE(reboot.Body.find("Server reboot initiated."), std::string::npos) << reboot.Body;
  EXPECT_EQ(WaitForRecord(), "reboot\n");
  EXPECT_NE(Folder.HistoryLog().find("admin\tat ip 127.0.0.1\tLogin with a passkey: Reboot"), std::string::npos)
      << Folder.HistoryLog();
  // The same answer sent again: its challenge is spent.
  EXPECT_NE(Submit(login, "127.0.0.2").Body.find("You are not authorized."), std::string::npos);
  // The page says only that the user is not authorized; the reason goes to the error log.
  EXPECT_NE(Folder.ErrorLog().find("no open challenge"), std::string::npos) << Folder.ErrorLog();
}

TEST_F(PasskeyServiceTest, PasskeyOnlyRetiresThePasswordOfAUserWithAPasskeyOnly) {
  // PasskeyOnly is on for both users, and both may use the reset API.
  StartOrFail("\r\n[PasskeyOnly]\r\nadmin=yes\r\nbob=yes\r\n[Redfish]\r\nUsers=admin, bob\r\n");
  const TFormFields adminPassword = {{"UserName", "admin"}, {"Password", "secret"}, {"Action", "Reload Configuration"}};
  // Nobody is locked out by the switch alone.
  EXPECT_NE(Submit(adminPassword).Body.find("Server configuration reloaded."), std::string::npos);
  ASSERT_NE(Enrol(Phone, "admin", "secret").Body.find("Passkey added."), std::string::npos);

  // Once admin has a passkey, his password is refused and the error log names the switch.
  EXPECT_NE(Submit(adminPassword).Body.find("You are not authorized."), std::string::npos);
  EXPECT_NE(Folder.ErrorLog().find("passkey only"), std::string::npos) << Folder.ErrorLog();
  // Nor does the password open the reset API.
  EXPECT_EQ(ApiStatus("admin:secret", "127.0.0.4"), 401);
  // Bob, who has no passkey, still gets in with Basic, from the same address where admin was just
  // refused.
  EXPECT_EQ(ApiStatus("bob:other", "127.0.0.4"), 200);
  // Bob has no passkey: his password goes on working.
  EXPECT_NE(Submit({{"UserName", "bob"}, {"Password", "other"}, {"Action", "Reload Configuration"}}, "127.0.0.3")
                .Body.find("Server configuration reloaded."),
            std::string::npos);
  EXPECT_NE(Submit(PasskeyLogin(Phone, 1, "Reload Configuration")).Body.find("Server configuration reloaded."),
            std::string::npos);

  // The tool removes the lost passkey: the password works again at once.
  TPasskeyList list;
  std::string error;
  // The passkey file is edited on disk through LoadPasskeyFile, RemovePasskeys and SavePasskeyFile
  // while the service keeps running.
  ASSERT_TRUE(LoadPasskeyFile(Folder.Path() + PasskeyFileName, list, error)) << error;
  RemovePasskeys(list, "admin", "");
  ASSERT_TRUE(SavePasskeyFile(Folder.Path() + PasskeyFileName, list, error)) << error;
  // Without a restart, admin's password is accepted again.
  EXPECT_NE(Submit(adminPassword).Body.find("Server configuration reloaded."), std::string::npos);
}

TEST_F(PasskeyServiceTest, FailedPasskeyLoginsCountLikeWrongPasswords) {
  StartOrFail("\r\n[Security]\r\nMaxFailures=3\r\n");
  ASSERT_NE(Enrol(Phone, "admin", "secret").Body.find("Passkey added."), std::string::npos);
  // Built with the same arguments as Phone; as the loop's comment says, its answers carry the
  // enrolled credential id but are signed by another key, so they do not verify.
  const SimulatedAuthenticator stranger(TCoseAlgorithm::ES256, "phone");
  for (int i = 0; i < 3; ++i) {
    // The right credential id, signed by another key.
    const THttpsReply refused = Submit(PasskeyLogin(stranger, 10 + i, "Reboot"), "127.0.6.1");
    EXPECT_NE(refused.Body.find("You are not authorized."), std::string::npos) << i;
  }
  // The fourth attempt, with the right key, is throttled with 429, and nothing is recorded.
  EXPECT_EQ(Submit(PasskeyLogin(Phone, 1, "Reboot"), "127.0.6.1").Status, 429);
  EXPECT_EQ(ReadFile(Folder.Path() + "power.record"), "");
}

TEST_F(PasskeyServiceTest, TheScriptAndTheChallengeObeyTheServicesRules) {
  StartOrFail();
  const THttpsReply script = HttpsExchange(Port, MakeRequest("GET", "/vardex_login/passkey.js"));
  EXPECT_EQ(script.Status, 200);
  EXPECT_EQ(script.Header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_NE(script.Body.find("navigator.credentials.get"), std::string::npos);
  // A challenge is state: only a post of the service's own page gets one.
  EXPECT_EQ(HttpsExchange(Port, MakeRequest("GET", "/Vardex_Login/passkey-challenge")).Status, 405);
  // A post whose Origin or Sec-Fetch-Site names another site gets 403 and no challenge.
  EXPECT_EQ(Post("/Vardex_Login/passkey-challenge", {}, "Origin: https://phish.example\r\n").Status, 403);
  EXPECT_EQ(Post("/Vardex_Login/passkey-challenge", {}, "Sec-Fetch-Site: cross-site\r\n").Status, 403);
  // An enrolment needs the password first.
  EXPECT_NE(Submit({{"UserName", "admin"}, {"Password", "wrong"}, {"Action", "Add a passkey"}}).Body.find(
                "You are not authorized."),
            std::string::npos);
}

TEST_F(PasskeyServiceTest, AFileThatCannotBeReadLeavesThePasswordLoginAsItWas) {
  // The passkey file holds malformed JSON before the service starts.
  Folder.Dir().WriteFile(PasskeyFileName, "{ not json");
  StartOrFail("\r\n[PasskeyOnly]\r\nadmin=yes\r\n");
  // The service starts anyway and logs that passkeys are off; the PasskeyOnly line for admin then
  // has no effect.
  EXPECT_NE(Folder.ErrorLog().find("Passkeys are off"), std::string::npos) << Folder.ErrorLog();
  const THttpsReply login = HttpsExchange(Port, MakeRequest("GET", "/Vardex_Login"));
  // The login page then has no script element and no script-src in its policy.
  EXPECT_EQ(login.Body.find("<script"), std::string::npos);
  EXPECT_EQ(login.Header("Content-Security-Policy").find("script-src"), std::string::npos);
  EXPECT_NE(Submit({{"UserName", "admin"}, {"Password", "secret"}, {"Action", "Reboot"}}).Body.find(
                "Server reboot initiated."),
            std::string::npos);
  // The unreadable file is left exactly as it was.
  EXPECT_EQ(ReadFile(Folder.Path() + PasskeyFileName), "{ not json");
}

}  // namespace
}  // namespace kelvane
