/*
 * Exercises TdmMain end to end over HTTPS on loopback: login-page routing, the status and script
 * endpoints, each page's content security policy, checks on where a submission comes from, logging
 * of refused logins, the throttle's ticket, confirmed and delayed reboots and shutdowns, scheduled
 * actions, configuration reloads and start-up failures. Each test's service is built and destroyed
 * on an event loop thread, while the test thread acts as the browser through HttpsExchange. Power
 * backends are swapped in to gate, refuse or record actions; the dry-run one writes each action it
 * carries out to a record file that tests poll. Schedule tests shorten the schedule's minute to
 * 200 ms through an environment variable set before the service starts.
 */
#include "KMX_dmMain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "TestHttpsClient.h"
#include "TestServiceFolder.h"
#include "ucAsciiText.h"
#include "ucPlatformConventions.h"
#include "ucPower.h"
#include "ucVersionInfo.h"

namespace kelvane {
namespace {

using namespace std::chrono_literals;
using testing::FreeLoopbackPort;
using testing::HttpsExchange;
using testing::MakeRequest;
using testing::ReadFile;
using testing::TestConfiguration;
using testing::THttpsReply;
using testing::TTestServiceFolder;

// A power backend whose first step waits until the test lets it go, so a
// test can hold one action in progress.
class TGatedPower final : public IPowerBackend {
 public:
  // Called by the service when an action starts: marks that it was entered, wakes a waiting test,
  // then blocks the service's thread until Open.
  bool EnableShutdownRight() override {
    std::unique_lock lock(FMutex);
    FEntered = true;
    FChanged.notify_all();
    // One condition variable serves both flags, which is why every change calls notify_all.
    FChanged.wait(lock, [this] { return FOpen; });
    return true;
  }
  void NotifySessions(TPowerAction) override {}
  void Force(TPowerAction) override {}

  // Blocks the test until the service has reached the backend, so the action is known to be in
  // progress.
  void WaitUntilEntered() {
    std::unique_lock lock(FMutex);
    FChanged.wait(lock, [this] { return FEntered; });
  }
  // Releases the blocked EnableShutdownRight; after this, calls return true at once.
  void Open() {
    std::lock_guard lock(FMutex);
    FOpen = true;
    FChanged.notify_all();
  }

 private:
  std::mutex FMutex;
  std::condition_variable FChanged;
  bool FEntered = false;
  bool FOpen = false;
};

// A power backend without the right to reboot; it records any action it is
// asked to force all the same, so a test sees one that should not happen.
class TRefusingPower final : public IPowerBackend {
 public:
  explicit TRefusingPower(std::string recordFile) : FDryRun(CreateDryRunPowerBackend(std::move(recordFile))) {}
  // Denies the right, so every action should fail before anything is forced.
  bool EnableShutdownRight() override { return false; }
  // Forwarded to the dry run, so a call that gets through anyway leaves a line in the record file.
  void NotifySessions(TPowerAction action) override { FDryRun->NotifySessions(action); }
  void Force(TPowerAction action) override { FDryRun->Force(action); }

 private:
  std::unique_ptr<IPowerBackend> FDryRun;
};

class TdmMainTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterVersionResource(MakeVersionResource({{"ProductName", "Kelvane"}})); }

  void SetUp() override {
    Port = FreeLoopbackPort();
    // Shutdown is allowed so the login page shows its button; tests may overwrite the file before
    // starting.
    Folder.WriteConfiguration(TestConfiguration(Port, "AllowShutdown=True\r\n"));
    LoopThread = std::thread([this] { Loop.Run(); });
  }

  void TearDown() override {
    Loop.PostAndWait([this] { Main.reset(); });
    Loop.Quit();
    LoopThread.join();
  }

  bool Start(std::string& errorText, std::unique_ptr<IPowerBackend> power = nullptr) {
    // With no backend given, the dry run writing to RecordFile is used.
    if (!power) power = CreateDryRunPowerBackend(RecordFile());
    bool started = false;
    // Built and started on the loop thread; PostAndWait returns once both have run, so started and
    // errorText are set when read.
    Loop.PostAndWait([&] {
      Main = std::make_unique<TdmMain>(Loop, std::move(power), Folder.Path());
      Main->AttemptServiceStart(started, errorText);
    });
    return started;
  }

  void StartOrFail() {
    std::string errorText;
    ASSERT_TRUE(Start(errorText)) << errorText << "\n" << Folder.ErrorLog();
    // A start must both succeed and report no error text.
    ASSERT_EQ(errorText, "");
  }

  THttpsReply Get(std::string_view target, std::uint16_t port = 0) {
    // A port of 0 means the fixture's port.
    return HttpsExchange(port ? port : Port, MakeRequest("GET", target));
  }

  THttpsReply Submit(std::string_view action, std::string_view user = "admin", std::string_view password = "secret",
                     std::uint16_t port = 0) {
    return HttpsExchange(port ? port : Port, MakeRequest("POST", "/Result_Vardex_Login", Form(action, user, password)));
  }

  static std::string Form(std::string_view action, std::string_view user, std::string_view password) {
    // Joins the fields without encoding, so callers pass text already URL-encoded where needed,
    // such as "%0D%0A" or "Reload+Configuration".
    return "UserName=" + std::string(user) + "&Password=" + std::string(password) + "&Action=" + std::string(action);
  }

  // A post from the loopback address `from`, with header lines of its own.
  THttpsReply SubmitFrom(const std::string& from, const std::string& body, const std::string& headers = {}) {
    std::string request = MakeRequest("POST", "/Result_Vardex_Login", body);
    // The header lines go right after the request line; each must end in CRLF.
    request.insert(request.find("\r\n") + 2, headers);
    testing::THttpsClientOptions options;
    options.SourceAddress = from;
    return HttpsExchange(Port, request, options);
  }

  // Submits once the action before has run: a confirmed reboot or shutdown
  // keeps the service busy until its timer has carried it out.
  THttpsReply SubmitWhenFree(std::string_view action) {
    THttpsReply reply;
    // Up to 60 tries 50 ms apart, about three seconds; the last reply is returned even if it is
    // still "busy".
    for (int i = 0; i < 60; ++i) {
      reply = Submit(action);
      if (reply.Body.find("Server is busy.") == std::string::npos) break;
      std::this_thread::sleep_for(50ms);
    }
    return reply;
  }

  // A folder in place of the confirmation template: it opens but cannot be read.
  void BreakConfirmationTemplate() const {
    // Removing the file first lets create_directory succeed at the same path.
    std::filesystem::remove(Folder.Path() + "Web/KMX_Confirm.html");
    std::filesystem::create_directory(Folder.Path() + "Web/KMX_Confirm.html");
  }
  // Puts an empty template back (the built-in page) and waits until the
  // renderer has looked at the file again.
  void RestoreConfirmationTemplate() const {
    std::filesystem::remove(Folder.Path() + "Web/KMX_Confirm.html");
    Folder.Dir().WriteFile("Web/KMX_Confirm.html", "");
    std::this_thread::sleep_for(1100ms);
  }

  // Waits until the login page answers at the port (a restarted listener).
  THttpsReply WaitForLoginPage(std::uint16_t port, std::string_view path = "/Vardex_Login") {
    THttpsReply reply;
    // Stops at the first 200; at most 60 tries, about three seconds.
    for (int i = 0; i < 60 && reply.Status != 200; ++i) {
      reply = Get(path, port);
      if (reply.Status != 200) std::this_thread::sleep_for(50ms);
    }
    return reply;
  }

  std::string RecordFile() const { return Folder.Path() + "power.record"; }

  // Waits for the dry-run backend to record an action.
  std::string WaitForRecord() const {
    // Polls every 50 ms up to 100 times, about five seconds; empty if nothing was recorded.
    for (int i = 0; i < 100; ++i) {
      std::string record = ReadFile(RecordFile());
      if (!record.empty()) return record;
      std::this_thread::sleep_for(50ms);
    }
    return {};
  }

  TTestServiceFolder Folder;
  std::uint16_t Port = 0;
  TEventLoop Loop;
  std::thread LoopThread;
  std::unique_ptr<TdmMain> Main;
};

TEST_F(TdmMainTest, ServesTheLoginPageAtTheLoginPathInAnyCase) {
  StartOrFail();
  // Path matching ignores the case of the login path and any query.
  for (const char* path : {"/Vardex_Login", "/VARDEX_LOGIN", "/vardex_login?x=1"}) {
    THttpsReply reply = Get(path);
    EXPECT_EQ(reply.Status, 200) << path;
    EXPECT_NE(reply.Body.find("Result_Vardex_Login"), std::string::npos) << path;
    EXPECT_NE(reply.Body.find("value=\"Shutdown\""), std::string::npos) << path;
    EXPECT_EQ(reply.Header("Content-Type"), "text/html; charset=ISO-8859-1");
  }
  // The icon request is answered empty; any other address (the icon's in
  // capitals too) is not found.
  EXPECT_EQ(Get("/favicon.ico").Status, 200);
  EXPECT_EQ(Get("/favicon.ico").Body, "");
  // A GET to the result path is 404 too: only a post there is a submission.
  for (const char* path : {"/FAVICON.ICO", "/anything", "/Result_Vardex_Login"}) {
    THttpsReply reply = Get(path);
    EXPECT_EQ(reply.Status, 404) << path;
    EXPECT_NE(reply.Body.find("Not found."), std::string::npos) << path;
  }
  // A clean run leaves the error log empty.
  EXPECT_EQ(Folder.ErrorLog(), "");
}

// The status beside the login page, read as JSON.
nlohmann::json StatusOf(const THttpsReply& reply) { return nlohmann::json::parse(reply.Body, nullptr, false); }

// Milliseconds since the system clock's epoch, the unit the status's times are compared in.
std::int64_t NowMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST_F(TdmMainTest, TheStatusTellsThatTheServiceRunsSinceWhenAndWhichProcessAnswers) {
  // Taken before the start, so the reported start time cannot be earlier.
  const std::int64_t beforeStart = NowMilliseconds();
  StartOrFail();
  const THttpsReply reply = Get("/Vardex_Login/status");
  ASSERT_EQ(reply.Status, 200) << reply.Body;
  EXPECT_EQ(reply.Header("Content-Type"), "application/json");
  EXPECT_EQ(reply.Header("Cache-Control"), "no-store");
  EXPECT_EQ(reply.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(reply.Header("Cross-Origin-Resource-Policy"), "same-origin");
  const nlohmann::json status = StatusOf(reply);
  ASSERT_TRUE(status.is_object()) << reply.Body;
  // Whoever knows the login path learns no more than the login page shows:
  // that the service runs, since when, and the server's time; the boot time
  // and the instance only tell a new start from the old one.
  std::set<std::string> keys;
  for (const auto& item : status.items()) keys.insert(item.key());
  // Exactly these five keys; a new field must be added to this list.
  EXPECT_EQ(keys, (std::set<std::string>{"service", "started", "booted", "instance", "now"}));
  EXPECT_EQ(status["service"], "running");
  const std::int64_t started = status["started"];
  EXPECT_GE(started, beforeStart);
  EXPECT_LE(started, status["now"].get<std::int64_t>());
  EXPECT_LE(status["now"].get<std::int64_t>(), NowMilliseconds());
  ASSERT_TRUE(status["booted"].is_number_integer());
  EXPECT_LT(status["booted"].get<std::int64_t>(), started);
  const std::string instance = status["instance"];
  // The instance is 16 lowercase hex digits.
  EXPECT_TRUE(std::regex_match(instance, std::regex("[0-9a-f]{16}"))) << instance;

  // The login path in any case, as for the login page; HEAD as GET without
  // the body. The process answers the same each time.
  EXPECT_EQ(StatusOf(Get("/VARDEX_LOGIN/status"))["instance"], instance);
  // HEAD answers like GET but with no body.
  const THttpsReply head = HttpsExchange(Port, MakeRequest("HEAD", "/Vardex_Login/status"));
  EXPECT_EQ(head.Status, 200);
  EXPECT_EQ(head.Body, "");

  // Another process on the same address: a new instance and a new start, the
  // same boot.
  Loop.PostAndWait([this] { Main.reset(); });
  StartOrFail();
  const nlohmann::json again = StatusOf(Get("/Vardex_Login/status"));
  EXPECT_NE(again["instance"], instance);
  EXPECT_GT(again["started"].get<std::int64_t>(), started);
  // The machine's boot is the same, so booted is unchanged while the instance and start time
  // change.
  EXPECT_EQ(again["booted"], status["booted"]);
  EXPECT_EQ(Folder.ErrorLog(), "");
}

TEST_F(TdmMainTest, OnlyTheStatusAndTheScriptBesideTheLoginPageAnswerAndAPostThereIsASubmission) {
  StartOrFail();
  const THttpsReply script = Get("/Vardex_Login/follow.js");
  EXPECT_EQ(script.Status, 200);
  EXPECT_EQ(script.Header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(script.Header("Cache-Control"), "no-store");
  EXPECT_NE(script.Body.find("AbortController"), std::string::npos);
  // Without the login path there is nothing to see.
  for (const char* path : {"/status", "/follow.js", "/status.json", "/Vardex_Login/Status", "/Vardex_Login/status/",
                           "/Vardex_Login/status.json", "/Vardex_Loginx/status", "/Result_Vardex_Login/status",
                           "/x/Vardex_Login/status", "//Vardex_Login/status"}) {
    // Anything but the exact names under the login path is 404 with no status text: other case in
    // the last segment, a trailing slash, a suffix, another prefix or a doubled slash.
    const THttpsReply reply = Get(path);
    EXPECT_EQ(reply.Status, 404) << path;
    EXPECT_EQ(reply.Body.find("running"), std::string::npos) << path;
  }
  // A post there is what a post anywhere is: a submission, and without an
  // action an empty answer.
  const THttpsReply empty = HttpsExchange(Port, MakeRequest("POST", "/Vardex_Login/status", "x=1"));
  EXPECT_EQ(empty.Status, 200);
  EXPECT_EQ(empty.Body, "");
  const THttpsReply reboot =
      HttpsExchange(Port, MakeRequest("POST", "/Vardex_Login/status", Form("Reboot", "admin", "secret")));
  EXPECT_NE(reboot.Body.find("Server reboot initiated."), std::string::npos) << reboot.Body;
  EXPECT_EQ(WaitForRecord(), "reboot\n");
}

TEST_F(TdmMainTest, OnlyARebootOrShutdownConfirmationLoadsTheFollowScriptAndMayRunIt) {
  StartOrFail();
  const nlohmann::json status = StatusOf(Get("/Vardex_Login/status"));
  // The element a confirmation must carry, with the instance and boot time taken from the status
  // just read; "%s" is filled in per action.
  const std::string expected = "<script src=\"/Vardex_Login/follow.js\" data-action=\"%s\" data-instance=\"" +
                               status["instance"].get<std::string>() + "\" data-booted=\"" +
                               std::to_string(status["booted"].get<std::int64_t>()) + "\" defer></script>";
  const auto policyOf = [](const THttpsReply& reply) { return reply.Header("Content-Security-Policy"); };
  const std::string ownScript = "script-src 'self'; connect-src 'self'";
  for (const char* action : {"Reboot", "Shutdown"}) {
    SCOPED_TRACE(action);
    // SubmitWhenFree is needed because the previous confirmation keeps the service busy until its
    // action has run.
    const THttpsReply reply = SubmitWhenFree(action);
    std::string element = expected;
    // "%s" becomes "reboot" or "shutdown".
    element.replace(element.find("%s"), 2, LowerCaseAscii(action));
    EXPECT_NE(reply.Body.find(element), std::string::npos) << reply.Body;
    // The policy allows scripts and fetches only from the service's own origin, denies everything
    // else by default, and never allows eval.
    EXPECT_NE(policyOf(reply).find(ownScript), std::string::npos) << policyOf(reply);
    EXPECT_NE(policyOf(reply).find("default-src 'none'"), std::string::npos);
    EXPECT_EQ(policyOf(reply).find("unsafe-eval"), std::string::npos);
  }
  // No other page may run a script but the login page, which loads only the
  // passkey script.
  const THttpsReply login = Get("/Vardex_Login");
  // The login page loads only the passkey script.
  EXPECT_NE(login.Body.find("<script src=\"/Vardex_Login/passkey.js\" defer></script>"), std::string::npos);
  EXPECT_EQ(login.Body.find("follow.js"), std::string::npos);
  EXPECT_NE(policyOf(login).find(ownScript), std::string::npos) << policyOf(login);
  const THttpsReply reload = SubmitWhenFree("Reload Configuration");
  EXPECT_NE(reload.Body.find("Server configuration reloaded."), std::string::npos);
  // A reload confirmation and a refusal carry no script, and their policies have no script-src or
  // connect-src.
  for (const THttpsReply& page : {reload, Submit("Reboot", "admin", "wrong")}) {
    EXPECT_EQ(page.Body.find("<script"), std::string::npos) << page.Body;
    EXPECT_EQ(policyOf(page).find("script-src"), std::string::npos) << policyOf(page);
    EXPECT_EQ(policyOf(page).find("connect-src"), std::string::npos) << policyOf(page);
  }
  // A template of the administrator's own without the macro: today's page,
  // and no script allowed.
  Folder.Dir().WriteFile("Web/KMX_Confirm.html", "<p>$ActionTaken</p>");
  std::this_thread::sleep_for(1100ms);
  const THttpsReply custom = SubmitWhenFree("Reboot");
  EXPECT_EQ(custom.Body, "<p>Server reboot initiated. (dry run: recorded, not done)</p>");
  EXPECT_EQ(policyOf(custom).find("script-src"), std::string::npos) << policyOf(custom);
}

TEST_F(TdmMainTest, AFetchWithTheFormInItsAddressActsOnNothing) {
  StartOrFail();
  // The full form, credentials included, in a query string.
  const std::string query = "?UserName=admin&Password=secret&Action=";
  for (const char* method : {"GET", "HEAD"}) {
    for (const char* action : {"Reboot", "Reload+Configuration", "Shutdown"}) {
      // GET and HEAD to any other address are 404, whatever the query.
      const THttpsReply reply = HttpsExchange(Port, MakeRequest(method, "/anything" + query + action));
      EXPECT_EQ(reply.Status, 404) << method << " " << action;
    }
  }
  // The login page's address with the form in it is only the login page.
  EXPECT_NE(Get("/Vardex_Login" + query + "Reboot").Body.find("Result_Vardex_Login"), std::string::npos);
  std::this_thread::sleep_for(2500ms);  // past the reboot delay
  // Past the delay nothing was recorded, and neither log was written.
  EXPECT_EQ(ReadFile(RecordFile()), "");
  EXPECT_EQ(Folder.HistoryLog(), "");
  EXPECT_EQ(Folder.ErrorLog(), "");
  // A post to any address is a submission.
  EXPECT_NE(HttpsExchange(Port, MakeRequest("POST", "/elsewhere", Form("Reboot", "admin", "secret"))).Body.find(
                "Server reboot initiated."),
            std::string::npos);
}

TEST_F(TdmMainTest, LinesThatNeverEndAreRefusedAtOnce) {
  StartOrFail();
  // A chunked post whose body never ends a line.
  const std::string head = "POST /Result_Vardex_Login HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The client gives up long before the service's 10 s read deadline.
  testing::THttpsClientOptions options;
  options.TimeOut = 5s;
  // A chunk extension of 1 << 20 = 1,048,576 bytes without CRLF is refused with 413, and a trailer
  // line of that length with 431, both within the client's 5 s time-out.
  EXPECT_EQ(HttpsExchange(Port, head + "5;" + std::string(1 << 20, 'e'), options).Status, 413);
  EXPECT_EQ(HttpsExchange(Port, head + "0\r\nX-Trailer: " + std::string(1 << 20, 't'), options).Status, 431);
}

TEST_F(TdmMainTest, OnlyTheServicesOwnPagesMaySubmit) {
  StartOrFail();
  struct TCase {
    const char* Headers;
    bool Refused;
  };
  const std::string own = "Origin: https://localhost:" + std::to_string(Port) + "\r\n";
  // Origin null passes only with Sec-Fetch-Site same-origin or none; a post with neither header
  // passes; any other site is refused.
  const TCase cases[] = {
      {"Origin: null\r\nSec-Fetch-Site: same-origin\r\n", false},  // the page's post under no-referrer
      {"Origin: null\r\nSec-Fetch-Site: none\r\n", false},
      {"Origin: null\r\nSec-Fetch-Site: same-site\r\n", true},  // a sibling host, another port
      {"Origin: null\r\n", true},
      {"Origin: null\r\nSec-Fetch-Site: cross-site\r\n", true},
      {"Origin: https://evil.example\r\nSec-Fetch-Site: same-origin\r\n", true},
      {"Sec-Fetch-Site: same-site\r\n", true},
      {"", false},  // a script
  };
  int source = 1;
  for (const TCase& c : cases) {
    // From an address of its own, so each refusal has a line of its own.
    const THttpsReply reply =
        SubmitFrom("127.0.3." + std::to_string(source++), Form("Reload+Configuration", "admin", "secret"), c.Headers);
    EXPECT_EQ(reply.Status, c.Refused ? 403 : 200) << c.Headers;
    // A refused post never reaches the action.
    EXPECT_EQ(reply.Body.find("Server configuration reloaded.") == std::string::npos, c.Refused) << c.Headers;
  }
  EXPECT_NE(Folder.ErrorLog().find("A submission from another site (origin 'null') at ip 127.0.3.3 was refused."),
            std::string::npos)
      << Folder.ErrorLog();
}

TEST_F(TdmMainTest, RefusesWrongCredentialsAndLogsTheAttemptSafely) {
  StartOrFail();
  // Names as a browser sends them from the ISO-8859-1 page, each from an
  // address of its own (a second refusal of one address within a minute is
  // only counted), with what reaches the log.
  const std::pair<std::string, std::string> cases[] = {
      {"admin", "admin"},
      {"evil%0D%0Aforged", "evil\\r\\nforged"},
      {"", ""},
      // Code page 1252 leaves 0x90 and 0x9D undefined: they arrive as the
      // C1 controls DCS and OSC, which a terminal would obey.
      {"a%9D0;title%07%90", "a\\u009D0;title\\x07\\u0090"},
      {"%C2%9D", "\xC3\x82\\u009D"},
      {std::string(60 * 1024, 'n'), std::string(128, 'n') + "...[cut]"},
  };
  // Each case gets its own address, counted from 1.
  int source = 1;
  for (const auto& [typed, logged] : cases) {
    const std::string from = "127.0.4." + std::to_string(source++);
    // The password "Secret" differs in case from the "secret" the other tests log in with, so
    // every case is refused.
    const THttpsReply reply = SubmitFrom(from, Form("Reboot", typed, "Secret"));
    EXPECT_NE(reply.Body.find("You are not authorized."), std::string::npos) << logged;
    const std::string log = Folder.ErrorLog();
    EXPECT_NE(log.find("\tUser '" + logged + "' at ip " + from + " was not authorized.\r\n"), std::string::npos)
        << logged << "\n" << log.substr(0, 2000);
  }
  // No case set off an action.
  EXPECT_EQ(ReadFile(RecordFile()), "");
}

// A submission is judged once, when the listener first looks at it: the
// throttle's ticket it gets there travels with it to the password check, so
// another submission from the address is refused meanwhile, and the check is
// not refused by the submission's own ticket.
TEST_F(TdmMainTest, ASubmissionIsJudgedOnceAndItsTicketTravelsWithIt) {
  StartOrFail();
  // Built by hand so the service's two handlers can be called directly, without the listener.
  THTTPRequest first;
  first.Method = THTTPMethod::Post;
  first.Document = "/Result_Vardex_Login";
  first.PeerAddress = "127.0.5.1";
  first.Fields = {{"UserName", "admin"}, {"Password", "secret"}, {"Action", "Reload Configuration"}};
  // Copied before the first call, so second carries no ticket.
  THTTPRequest second = first;
  THTTPResponse response;
  // false means it is not answered at once but left for the command handler, with a ticket
  // attached.
  ASSERT_FALSE(Main->HTTPServerAnswerAtOnce(first, response));
  ASSERT_TRUE(first.LoginTicket);

  THTTPResponse refused;
  // The same address while the first submission holds its ticket: answered at once with 429.
  EXPECT_TRUE(Main->HTTPServerAnswerAtOnce(second, refused));
  EXPECT_EQ(refused.StatusCode, 429);

  // The first submission's own ticket does not block its check.
  Main->HTTPServerCommandGet(first, response);
  EXPECT_EQ(response.StatusCode, 200);
  EXPECT_NE(response.Body.find("Server configuration reloaded."), std::string::npos) << response.Body;
  // The check has given its ticket back: the address may submit again.
  THTTPResponse again;
  EXPECT_FALSE(Main->HTTPServerAnswerAtOnce(second, again));
}

TEST_F(TdmMainTest, RebootIsConfirmedWithTheSecurityNoteAndCarriedOutLater) {
  StartOrFail();
  // The name in capitals is accepted, and the page names the user as typed.
  THttpsReply reply = Submit("Reboot", "ADMIN");
  EXPECT_NE(reply.Body.find("Server reboot initiated. (dry run: recorded, not done)"), std::string::npos) << reply.Body;
  EXPECT_NE(reply.Body.find("It was the first usage by ADMIN"), std::string::npos) << reply.Body;
  // The confirmation comes first; the machine goes down about two seconds later.
  EXPECT_EQ(ReadFile(RecordFile()), "");
  EXPECT_EQ(WaitForRecord(), "reboot\n");
  // History lines are tab-separated: user as typed, address, action.
  EXPECT_NE(Folder.HistoryLog().find("\tADMIN\tat ip 127.0.0.1\tReboot\r\n"), std::string::npos);

  // The service is busy until the first reboot has run; the second use reports the prior one.
  reply = SubmitWhenFree("Reboot");
  EXPECT_NE(reply.Body.find("Prior usage was on "), std::string::npos) << reply.Body;
}

TEST_F(TdmMainTest, ActionsOtherThanTheThreeDoNothing) {
  StartOrFail();
  // Action names must match exactly: other case, unknown names and a NUL get 200 with an empty
  // body and no error-log line.
  for (const char* action : {"reboot", "REBOOT", "Format", "%00"}) {
    THttpsReply reply = Submit(action);
    EXPECT_EQ(reply.Status, 200);
    EXPECT_EQ(reply.Body, "") << action;
  }
  EXPECT_EQ(Folder.ErrorLog(), "");
}

TEST_F(TdmMainTest, ShutdownNeedsItToBeAllowed) {
  // With "true" in lower case the page has no Shutdown button, shutdown fails, and the log tells
  // that it was prevented.
  Folder.WriteConfiguration(TestConfiguration(Port, "AllowShutdown=true\r\n"));
  StartOrFail();
  EXPECT_EQ(Get("/Vardex_Login").Body.find("value=\"Shutdown\""), std::string::npos) << "no Shutdown button";
  THttpsReply reply = Submit("Shutdown");
  EXPECT_NE(reply.Body.find("Failed to shutdown the server."), std::string::npos);
  EXPECT_NE(Folder.ErrorLog().find("The Shutdown feature has been prevented by \"False\" in vardex.cfg file."),
            std::string::npos);
}

TEST_F(TdmMainTest, OnlyOneActionRunsAtATime) {
  auto power = std::make_unique<TGatedPower>();
  // The reference stays usable while the service owns the backend.
  TGatedPower& gate = *power;
  std::string errorText;
  ASSERT_TRUE(Start(errorText, std::move(power))) << Folder.ErrorLog();
  // The first reboot runs on another thread and blocks inside the backend.
  auto first = std::async(std::launch::async, [this] { return Submit("Reboot"); });
  gate.WaitUntilEntered();
  // While it is held, any other action is refused as busy, and the refusal is logged.
  THttpsReply second = Submit("Reload Configuration");
  EXPECT_NE(second.Body.find("Server is busy. Try to login later."), std::string::npos) << second.Body;
  gate.Open();
  // A backend that really reboots gets the confirmation without the dry run's note.
  const std::string confirmation = first.get().Body;
  EXPECT_NE(confirmation.find("Server reboot initiated."), std::string::npos);
  EXPECT_EQ(confirmation.find("dry run"), std::string::npos);
  EXPECT_NE(Folder.ErrorLog().find("\tUser 'admin' was not accepted. Server is busy.\r\n"), std::string::npos);
  // The flag is free again once the confirmed reboot has run.
  EXPECT_NE(SubmitWhenFree("Reload Configuration").Body.find("Server configuration reloaded."), std::string::npos);
}

TEST_F(TdmMainTest, WhatRunsIsWhatWasConfirmedAndNothingElseUntilItRan) {
  StartOrFail();
  // Shutdown is confirmed; the service stays busy until its timer has run it.
  EXPECT_NE(Submit("Shutdown").Body.find("Server shutdown initiated."), std::string::npos);
  // From the confirmation until the action has run, the service is busy: no
  // second action is added and none turns the first into another.
  EXPECT_NE(Submit("Reboot").Body.find("Server is busy. Try to login later."), std::string::npos);
  EXPECT_EQ(WaitForRecord(), "shutdown\n");
  // A reboot after a shutdown is a reboot.
  EXPECT_NE(SubmitWhenFree("Reboot").Body.find("Server reboot initiated."), std::string::npos);
  // Waits up to five seconds for the reboot line to follow the shutdown line.
  for (int i = 0; i < 100 && ReadFile(RecordFile()) == "shutdown\n"; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ReadFile(RecordFile()), "shutdown\nreboot\n");
  const std::string history = Folder.HistoryLog();
  EXPECT_NE(history.find("\tShutdown\r\n"), std::string::npos);
  // Exactly two history lines: the refused reboot left none.
  EXPECT_EQ(std::count(history.begin(), history.end(), '\n'), 2) << history;
}

TEST_F(TdmMainTest, NoActionHappensWithoutItsConfirmation) {
  std::string errorText;
  // With the right denied, both actions fail, and nothing may be recorded.
  ASSERT_TRUE(Start(errorText, std::make_unique<TRefusingPower>(RecordFile()))) << Folder.ErrorLog();
  EXPECT_NE(Submit("Reboot").Body.find("Failed to reboot the server."), std::string::npos);
  EXPECT_NE(Submit("Shutdown").Body.find("Failed to shutdown the server."), std::string::npos);
  // This service is stopped before the template is broken for the next one.
  Loop.PostAndWait([this] { Main.reset(); });

  // A confirmation page that cannot be made: the browser gets a plain 500
  // without the server's paths, the error log the detail, and nothing runs.
  BreakConfirmationTemplate();
  StartOrFail();
  const THttpsReply reply = Submit("Reboot");
  // The page shows a plain text with no paths; the error log keeps the full path.
  EXPECT_EQ(reply.Status, 500);
  EXPECT_EQ(reply.Body, "Internal server error.");
  EXPECT_NE(Folder.ErrorLog().find("Cannot open file \"" + Folder.Path() + "Web/KMX_Confirm.html\""),
            std::string::npos)
      << Folder.ErrorLog();
  // Past the delay an action would run after, nothing was recorded or written to history.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(ReadFile(RecordFile()), "");
  EXPECT_EQ(Folder.HistoryLog(), "");
  // The service is free for the next action.
  RestoreConfirmationTemplate();
  // A reboot is confirmed again, so the failure did not leave the service busy.
  EXPECT_NE(Submit("Reboot").Body.find("Server reboot initiated."), std::string::npos);
}

// What the schedule tells the users' terminals, in order.
struct TToldSessions {
  // Guards Texts: the service's thread appends while the test thread reads.
  std::mutex Lock;
  std::vector<std::string> Texts;
  // Returns a copy made under the lock, so the test compares a list that no longer changes.
  std::vector<std::string> Snapshot() {
    std::lock_guard guard(Lock);
    return Texts;
  }
};

// The dry run, and every text for the terminals kept for the test.
class TTellingPower final : public IPowerBackend {
 public:
  TTellingPower(std::string recordFile, std::shared_ptr<TToldSessions> told)
      : FDryRun(CreateDryRunPowerBackend(std::move(recordFile))), FTold(std::move(told)) {}
  // Everything but TellSessions goes to the dry run.
  bool EnableShutdownRight() override { return FDryRun->EnableShutdownRight(); }
  void NotifySessions(TPowerAction action) override { FDryRun->NotifySessions(action); }
  // Each text is kept in the order it arrives.
  void TellSessions(const std::string& text) override {
    std::lock_guard guard(FTold->Lock);
    FTold->Texts.push_back(text);
  }
  void Force(TPowerAction action) override { FDryRun->Force(action); }
  // Reports a dry run, so pages carry the "(dry run" note that Schedule's pattern expects.
  bool IsDryRun() const override { return true; }

 private:
  std::unique_ptr<IPowerBackend> FDryRun;
  std::shared_ptr<TToldSessions> FTold;
};

// A minute of the schedule lasts 200 ms here.
class TdmMainScheduleTest : public TdmMainTest {
 protected:
  void SetUp() override {
    ::setenv("KELVANE_TEST_MINUTE_MS", "200", 1);
    TdmMainTest::SetUp();
  }
  void TearDown() override {
    TdmMainTest::TearDown();
    ::unsetenv("KELVANE_TEST_MINUTE_MS");
  }

  void StartTelling() {
    std::string errorText;
    ASSERT_TRUE(Start(errorText, std::make_unique<TTellingPower>(RecordFile(), Told))) << errorText;
  }

  THttpsReply SubmitWith(std::string_view action, std::string_view fields) {
    // Extra fields are appended as given, so they start with "&" and must already be encoded.
    return HttpsExchange(Port, MakeRequest("POST", "/Result_Vardex_Login",
                                           Form(action, "admin", "secret") + std::string(fields)));
  }

  // Schedules the action and answers the wall time shown ("16:00").
  std::string Schedule(std::string_view action, std::string_view fields, std::string_view minutesLeft) {
    const THttpsReply reply = SubmitWith(action, fields);
    // Captures the HH:MM shown; minutesLeft goes into the pattern unescaped. Returns empty when
    // the page does not match.
    const std::regex shown("Server (reboot|shutdown) scheduled for (\\d\\d:\\d\\d) \\(" + std::string(minutesLeft) +
                           "\\)\\. \\(dry run");
    std::smatch match;
    EXPECT_TRUE(std::regex_search(reply.Body, match, shown)) << reply.Body;
    return match.empty() ? std::string() : match[2].str();
  }

  // Holds a pending schedule as "<action> HH:MM", as the checks below read it.
  std::string MarkerFile() const { return Folder.Path() + "Logs/ScheduledAction.txt"; }

  std::shared_ptr<TToldSessions> Told = std::make_shared<TToldSessions>();
};

TEST_F(TdmMainScheduleTest, AScheduledRebootWarnsTheUsersRunsOnceAtItsTimeAndIsLogged) {
  StartTelling();
  // 15 minutes at 200 ms each makes three seconds; the message is URL-encoded.
  const std::string due = Schedule("Reboot", "&When=15&Message=Back%20at%20ten", "in 15 minutes");
  EXPECT_EQ(ReadFile(MarkerFile()), "reboot " + due + "\n");
  // Until it runs, any other action is refused with its time.
  const std::string busy = "Server is busy. Try to login later. A reboot is scheduled for " + due + ".";
  EXPECT_NE(Submit("Reload Configuration").Body.find(busy), std::string::npos);
  EXPECT_NE(SubmitWith("Shutdown", "&When=1").Body.find(busy), std::string::npos);
  EXPECT_NE(Get("/Vardex_Login").Body.find("A reboot is scheduled for " + due + "."), std::string::npos);
  EXPECT_EQ(ReadFile(RecordFile()), "");

  // Three seconds from the scheduling; a loaded machine gets a few more.
  for (int i = 0; i < 200 && ReadFile(RecordFile()).empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ReadFile(RecordFile()), "reboot\n");
  const std::string at = "The system will reboot at " + due;
  // Four warnings, 15, 10, 5 and 1 minutes before, each followed by CRLF and the message.
  EXPECT_EQ(Told->Snapshot(), (std::vector<std::string>{at + " (in 15 minutes).\r\nBack at ten",
                                                        at + " (in 10 minutes).\r\nBack at ten",
                                                        at + " (in 5 minutes).\r\nBack at ten",
                                                        at + " (in 1 minute).\r\nBack at ten"}));
  const std::string history = Folder.HistoryLog();
  EXPECT_NE(history.find("\tadmin\tat ip 127.0.0.1\tReboot scheduled for " + due +
                         " (in 15 minutes). Message: Back at ten\r\n"),
            std::string::npos) << history;
  EXPECT_NE(history.find("\tadmin\tat ip 127.0.0.1\tScheduled reboot for " + due + " runs\r\n"), std::string::npos)
      << history;
  // After the run the marker file is gone and the login page no longer mentions a schedule.
  EXPECT_FALSE(std::filesystem::exists(MarkerFile()));
  EXPECT_EQ(Get("/Vardex_Login").Body.find("is scheduled for"), std::string::npos);
  // The run cleared the busy flag, and ran once.
  EXPECT_NE(SubmitWhenFree("Reload Configuration").Body.find("Server configuration reloaded."), std::string::npos);
  // Still one line: the reboot ran once.
  EXPECT_EQ(ReadFile(RecordFile()), "reboot\n");
}

TEST_F(TdmMainScheduleTest, CancelTakesTheScheduledActionBackAndTellsTheUsers) {
  StartTelling();
  EXPECT_NE(Submit("Cancel scheduled action").Body.find("Nothing is scheduled: there is no action to cancel."),
            std::string::npos);
  // 5 minutes is one second here.
  const std::string due = Schedule("Shutdown", "&When=5", "in 5 minutes");
  const THttpsReply cancel = Submit("Cancel scheduled action");
  EXPECT_NE(cancel.Body.find("The scheduled shutdown for " + due + " was cancelled."), std::string::npos) << cancel.Body;
  // Telling the users of the cancellation is the last text they get.
  EXPECT_EQ(Told->Snapshot().back(), "The scheduled shutdown was cancelled.");
  EXPECT_NE(Folder.HistoryLog().find("\tadmin\tat ip 127.0.0.1\tCancel scheduled action: the shutdown for " + due +
                                     " (scheduled by admin) was cancelled\r\n"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(MarkerFile()));
  EXPECT_NE(Submit("Cancel scheduled action").Body.find("Nothing is scheduled"), std::string::npos);
  // The service is free at once, and the time passes without an action.
  EXPECT_NE(Submit("Reload Configuration").Body.find("Server configuration reloaded."), std::string::npos);
  // 1.5 s is past the one second the shutdown was due in, and nothing ran.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(ReadFile(RecordFile()), "");
  EXPECT_EQ(Folder.HistoryLog().find(" runs\r\n"), std::string::npos);
}

TEST_F(TdmMainScheduleTest, AChoiceThatCannotBeTakenIsRefusedAndLeavesTheServiceFree) {
  StartTelling();
  const std::string tooLong = "&When=5&Message=" + std::string(201, 'x');
  // A time already past today, a time not in HH:MM form, an unknown When value, and a message of
  // 201 characters, one over the limit.
  const std::pair<std::string, std::string> cases[] = {
      {"&When=at&At=00:00", "00:00 has already passed today."},
      {"&When=at&At=4pm", "Enter the time as HH:MM"},
      {"&When=7", "Unknown choice for \"When\"."},
      {tooLong, "The message to users is too long: at most 200 characters."}};
  for (const auto& [fields, refusal] : cases) {
    SCOPED_TRACE(fields);
    const THttpsReply reply = SubmitWith("Reboot", fields);
    EXPECT_NE(reply.Body.find(refusal), std::string::npos) << reply.Body;
  }
  // Now is today's action, the message notwithstanding.
  const THttpsReply now = SubmitWith("Reboot", "&When=now&Message=" + std::string(201, 'x'));
  EXPECT_NE(now.Body.find("Server reboot initiated."), std::string::npos) << now.Body;
  EXPECT_EQ(WaitForRecord(), "reboot\n");
  EXPECT_TRUE(Told->Snapshot().empty());
}

TEST_F(TdmMainScheduleTest, AStopDropsTheScheduleAndTheNextStartSaysSo) {
  StartTelling();
  // 5 minutes is one second here.
  const std::string due = Schedule("Reboot", "&When=5", "in 5 minutes");
  Loop.PostAndWait([this] { Main.reset(); });
  // Stopping the service leaves the marker file in place, and 1.5 s passes the due time with
  // nothing recorded.
  EXPECT_EQ(ReadFile(MarkerFile()), "reboot " + due + "\n");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(ReadFile(RecordFile()), "");

  StartOrFail();
  // The next start logs the drop, removes the marker, and leaves nothing to cancel.
  EXPECT_NE(Folder.ErrorLog().find("Scheduled reboot for " + due + " was dropped: the service stopped before it ran."),
            std::string::npos) << Folder.ErrorLog();
  EXPECT_FALSE(std::filesystem::exists(MarkerFile()));
  EXPECT_NE(Submit("Cancel scheduled action").Body.find("Nothing is scheduled"), std::string::npos);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ReadFile(RecordFile()), "");
}

TEST_F(TdmMainTest, AStopWhileAReloadMovesTheListenerEndsCleanly) {
  // Each round stops the service right after a reload that moves the listener; three rounds with
  // fresh ports must each stop without hanging.
  for (int round = 0; round < 3; ++round) {
    Port = FreeLoopbackPort();
    Folder.WriteConfiguration(TestConfiguration(Port));
    StartOrFail();
    Folder.WriteConfiguration(TestConfiguration(FreeLoopbackPort()));
    EXPECT_NE(Submit("Reload Configuration").Body.find("Server configuration reloaded."), std::string::npos);
    // The restart runs on the request's thread right after the answer.
    Loop.PostAndWait([this] { Main.reset(); });
  }
}

TEST_F(TdmMainTest, AReloadToAPortThatIsTakenKeepsTheListenerInForce) {
  StartOrFail();
  const std::uint16_t taken = FreeLoopbackPort();
  // The port is held by an acceptor of its own for as long as that acceptor lives.
  auto blocker = std::make_unique<boost::asio::io_context>();
  auto acceptor = std::make_unique<boost::asio::ip::tcp::acceptor>(
      *blocker, boost::asio::ip::tcp::endpoint{boost::asio::ip::make_address("127.0.0.1"), taken});
  Folder.WriteConfiguration(TestConfiguration(taken));
  // The reload is answered as a success; the new port is taken after the answer, so its failure
  // reaches only the error log.
  EXPECT_NE(Submit("Reload Configuration").Body.find("Server configuration reloaded."), std::string::npos);
  std::string log;
  // Polls the error log up to 60 times, about three seconds.
  for (int i = 0; i < 60 && log.find("could not be taken") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    log = Folder.ErrorLog();
  }
  EXPECT_NE(log.find("\tCannot start HTTPS server. Address already in use\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\tThe new listener address 127.0.0.1:" + std::to_string(taken) +
                     " could not be taken; the HTTPS server goes on listening on 127.0.0.1:" + std::to_string(Port) +
                     ".\r\n"),
            std::string::npos)
      << log;
  // The old listener still answers.
  EXPECT_EQ(WaitForLoginPage(Port).Status, 200);

  // Once the port is free, the same file moves the listener on the next reload.
  acceptor.reset();
  EXPECT_NE(Submit("Reload Configuration").Body.find("Server configuration reloaded."), std::string::npos);
  EXPECT_EQ(WaitForLoginPage(taken).Status, 200);
}

TEST_F(TdmMainTest, AReloadThatFailsHalfwayChangesNothing) {
  StartOrFail();
  // With the confirmation template unreadable, a reload that also changes the port and login path
  // fails midway.
  BreakConfirmationTemplate();
  const std::uint16_t newPort = FreeLoopbackPort();
  Folder.WriteConfiguration(TestConfiguration(newPort, "LoginRequest=Other\r\n"));
  const THttpsReply reply = Submit("Reload Configuration");
  EXPECT_NE(reply.Body.find("Failed to reload configuration file."), std::string::npos) << reply.Body;
  EXPECT_NE(Folder.ErrorLog().find("\tUser 'admin' at ip 127.0.0.1 failed to reload configuration file. Cannot open "
                                   "file \""),
            std::string::npos)
      << Folder.ErrorLog();
  // Nothing reaches the history, the old path is still served, and the new one is not.
  EXPECT_EQ(Folder.HistoryLog(), "");
  EXPECT_EQ(Get("/Vardex_Login").Status, 200);
  EXPECT_EQ(Get("/Other").Status, 404);

  // With the page back, the same file is taken whole.
  RestoreConfirmationTemplate();
  EXPECT_NE(Submit("Reload Configuration").Body.find("Server configuration reloaded."), std::string::npos);
  EXPECT_NE(WaitForLoginPage(newPort, "/Other").Body.find("Result_Other"), std::string::npos);
}

TEST_F(TdmMainTest, NamesAndPasswordsBeyondAsciiLogInFromABrowserAndFromAScript) {
  // Raw UTF-8 in the user list: the name Jürgen with the password Paß€.
  Folder.WriteConfiguration("[Configuration]\r\nThisServerIPNumber=127.0.0.1\r\nVardexPort=" + std::to_string(Port) +
                            "\r\nCommonName=localhost\r\n[UserList]\r\nJ\xC3\xBCrgen=Pa\xC3\x9F\xE2\x82\xAC\r\n");
  StartOrFail();
  // An ISO-8859-1 page's form as browsers send it (code page 1252; "\xDF\x80"
  // happens to be well-formed UTF-8 too), UTF-8 from a script, the name in
  // capitals.
  const std::pair<const char*, const char*> forms[] = {
      {"J%FCrgen", "Pa%DF%80"}, {"J%DCRGEN", "Pa%DF%80"}, {"J%C3%BCrgen", "Pa%C3%9F%E2%82%AC"},
      {"J%C3%9CRGEN", "Pa%C3%9F%E2%82%AC"}};
  // Each form sends code page 1252 bytes (ü as %FC, Ü as %DC, ß as %DF, € as %80) or UTF-8, with
  // the name in either case; all four log in.
  for (const auto& [user, password] : forms) {
    const std::string body = Submit("Reload Configuration", user, password).Body;
    EXPECT_NE(body.find("Server configuration reloaded."), std::string::npos) << user << " " << password << body;
  }
  // Without the euro sign the password is wrong.
  EXPECT_NE(Submit("Reload Configuration", "J%FCrgen", "Pa%DF").Body.find("You are not authorized."),
            std::string::npos);
}

TEST_F(TdmMainTest, ReloadAppliesChangesAndMovesTheListenerAfterAnswering) {
  StartOrFail();
  THttpsReply reply = Submit("Reload Configuration");
  EXPECT_NE(reply.Body.find("Server configuration reloaded."), std::string::npos);

  const std::uint16_t newPort = FreeLoopbackPort();
  // LoginRequest moves the login path to Other, and a second VardexPort line with a bad value
  // follows.
  Folder.WriteConfiguration(TestConfiguration(newPort, "LoginRequest=Other\r\nVardexPort=bad\r\n"));
  reply = Submit("Reload Configuration");
  EXPECT_NE(reply.Body.find("Server configuration reloaded."), std::string::npos) << reply.Body;
  EXPECT_NE(reply.Body.find("Prior usage was on "), std::string::npos);
  // The first VardexPort counts; the second is ignored.
  THttpsReply moved;
  // Polls the moved listener up to 50 times; /other matches Other in any case.
  for (int i = 0; i < 50 && moved.Status != 200; ++i) {
    moved = Get("/other", newPort);
    if (moved.Status != 200) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(moved.Status, 200) << moved.Error;
  EXPECT_NE(moved.Body.find("Result_Other"), std::string::npos);
  // The old port no longer accepts connections.
  EXPECT_FALSE(Get("/other").Connected);

  // A reload that fails keeps everything as it was.
  Folder.WriteConfiguration("[Configuration]\r\nVardexPort=1\r\n");
  // A POST to any path on the new port is a submission.
  reply = HttpsExchange(newPort, MakeRequest("POST", "/x", "UserName=admin&Password=secret&Action=Reload+Configuration"));
  EXPECT_NE(reply.Body.find("Failed to reload configuration file."), std::string::npos) << reply.Body;
  EXPECT_NE(Folder.ErrorLog().find("User 'admin' at ip 127.0.0.1 failed to reload configuration file. Error(s) in "
                                   "configuration file '"),
            std::string::npos);
  EXPECT_EQ(Get("/other", newPort).Status, 200);
}

// Start-up failures: each leaves the listener closed and says why.
struct StartFailure {
  // Used as the test's name.
  const char* Name;
  // Changes the folder before the start; it gets the fixture's port.
  std::function<void(TTestServiceFolder&, std::uint16_t)> Break;
  // Expected error text; "<folder>" stands for the folder path.
  const char* ErrorText;
  // Expected error-log lines, in this order.
  std::vector<std::string> LogLines;
};

// Lets gtest print a case by its name.
void PrintTo(const StartFailure& failure, std::ostream* out) { *out << failure.Name; }

class TdmMainStartFailure : public TdmMainTest, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(TdmMainStartFailure, IsLoggedAndRefused) {
  const StartFailure& failure = GetParam();
  failure.Break(Folder, Port);
  std::string errorText;
  EXPECT_FALSE(Start(errorText));
  std::string expected = failure.ErrorText;
  // Only the first "<folder>" is replaced; 8 is its length.
  if (auto at = expected.find("<folder>"); at != std::string::npos) expected.replace(at, 8, Folder.Path());
  EXPECT_EQ(errorText, expected);
  const std::string log = Folder.ErrorLog();
  size_t from = 0;
  for (std::string line : failure.LogLines) {
    if (auto at = line.find("<folder>"); at != std::string::npos) line.replace(at, 8, Folder.Path());
    // Each line must match whole, with a tab before it and CRLF after, searching on from where the
    // previous line was found.
    const size_t found = log.find("\t" + line + "\r\n", from);
    ASSERT_NE(found, std::string::npos) << "missing in order: " << line << "\n" << log;
    from = found;
  }
  // A failed start leaves no listener.
  EXPECT_FALSE(Get("/Vardex_Login").Connected);
}

void Remove(const TTestServiceFolder& folder, const char* name) { std::filesystem::remove(folder.Path() + name); }

INSTANTIATE_TEST_SUITE_P(
    Cases, TdmMainStartFailure,
    ::testing::Values(
        StartFailure{"NoConfiguration", [](TTestServiceFolder& f, std::uint16_t) { Remove(f, "Vardex.cfg"); }, "",
                     {"Server start cancelled. Configuration file '<folder>Vardex.cfg' was not found."}},
        StartFailure{"NoOpenSSL", [](TTestServiceFolder& f, std::uint16_t) { Remove(f, "openssl"); },
                     "Fatal error: openssl.exe or it's libraries not found in (<folder>).",
                     {"Fatal error: openssl.exe or it's libraries not found in (<folder>)."}},
        StartFailure{"NoCertificateNorKey",
                     [](TTestServiceFolder& f, std::uint16_t) {
                       // With both files gone, the log reports the certificate and then the key.
                       Remove(f, "Cert/WSScert.pem");
                       Remove(f, "Cert/WSSkey.pem");
                     },
                     "Cert not loaded",
                     {"INFO: Cert\\WSScert.pem", "Fatal SSL certificate error: cannot load Server Certificate.",
                      "Reference: Cert\\WSScert.pem", "INFO: Cert\\WSSkey.pem",
                      "Fatal SSL certificate error: cannot load RSA Key."}},
        StartFailure{"EmptyRoot", [](TTestServiceFolder& f, std::uint16_t) { f.Dir().WriteFile("Cert/CAcert.pem", ""); },
                     "Cert not loaded",
                     {"INFO: Cert\\CAcert.pem", "Fatal SSL certificate error: cannot load Root Certificate."}},
        StartFailure{"KeyWithAnotherPassphrase",
                     [](TTestServiceFolder& f, std::uint16_t) {
                       // A key protected by another passphrase, from a second test PKI.
                       auto other = testing::WriteTestPki(f.Path() + "Other/", {.KeyPassphrase = "other"});
                       std::filesystem::copy_file(other.Key, f.Path() + "Cert/WSSkey.pem",
                                                  std::filesystem::copy_options::overwrite_existing);
                     },
                     "Cert not loaded",
                     {"INFO: Cert\\WSSkey.pem", "Fatal SSL certificate error: cannot load RSA Key."}},
        StartFailure{"ForeignAuthority",
                     [](TTestServiceFolder& f, std::uint16_t) {
                       // A certificate and key from an authority other than the root the service
                       // trusts.
                       auto other = testing::WriteTestPki(f.Path() + "Other/", {.ForeignAuthority = true});
                       std::filesystem::copy_file(other.Certificate, f.Path() + "Cert/WSScert.pem",
                                                  std::filesystem::copy_options::overwrite_existing);
                       std::filesystem::copy_file(other.Key, f.Path() + "Cert/WSSkey.pem",
                                                  std::filesystem::copy_options::overwrite_existing);
                     },
                     "Cert not loaded",
                     {"INFO: validating cert signer",
                      "Fatal Error: The server certificate was not signed by the Root certificate."}},
        StartFailure{"MistypedListenerAddress",
                     [](TTestServiceFolder& f, std::uint16_t port) {
                       std::string config = TestConfiguration(port);
                       config.replace(config.find("127.0.0.1"), 9, "127.0.0.256");
                       f.WriteConfiguration(config);
                     },
                     "",
                     {"Server start cancelled. Error(s) in configuration file '<folder>Vardex.cfg'. Wrong parameter "
                      "'ThisServerIPNumber': '127.0.0.256' is not an IPv4 address."}},
        StartFailure{"CommonNameMismatch",
                     [](TTestServiceFolder& f, std::uint16_t port) {
                       std::string config = TestConfiguration(port);
                       // 20 is the length of "CommonName=localhost".
                       config.replace(config.find("CommonName=localhost"), 20, "CommonName=server.example");
                       f.WriteConfiguration(config);
                     },
                     "Fatal error: Common Name in WSScert.pem (\"localhost\") does not match Common Name in vardex.cfg "
                     "(\"server.example\").",
                     {"Fatal error: Common Name in WSScert.pem (\"localhost\") does not match Common Name in "
                      "vardex.cfg (\"server.example\")."}}),
    [](const ::testing::TestParamInfo<StartFailure>& param) { return param.param.Name; });

TEST_F(TdmMainTest, ACertificateNearItsEndIsReportedOnce) {
  // A test PKI valid for only 5 days, written over the folder's own.
  testing::WriteTestPki(Folder.Path() + "Cert/", {.Days = 5});
  StartOrFail();
  const std::string log = Folder.ErrorLog();
  EXPECT_NE(log.find("\tWARNING: the server certificate Cert\\WSScert.pem expires on "), std::string::npos) << log;
  EXPECT_NE(log.find(" (in 5 days); the service cannot start with it after that.\r\n"), std::string::npos) << log;
  // One newline in the whole log: the warning alone.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

TEST_F(TdmMainTest, CommonNameComparisonIgnoresCase) {
  std::string config = TestConfiguration(Port);
  // The same replacement with the name in capitals; the start must still succeed.
  config.replace(config.find("CommonName=localhost"), 20, "CommonName=LOCALHOST");
  Folder.WriteConfiguration(config);
  StartOrFail();
}

TEST_F(TdmMainTest, PortInUseIsLoggedAndTheStartFails) {
  boost::asio::io_context io;
  // The port is held before the start.
  boost::asio::ip::tcp::acceptor blocker(io, {boost::asio::ip::make_address("127.0.0.1"), Port});
  std::string errorText;
  EXPECT_FALSE(Start(errorText));
  // The caller gets a short text; the log gets the system's reason and the names of the OpenSSL
  // libraries.
  EXPECT_EQ(errorText, "Cannot start HTTPS server.");
  const std::string log = Folder.ErrorLog();
  EXPECT_NE(log.find("\tCannot start HTTPS server. Address already in use\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find(std::string("\tssl: ") + OpensslSslLibraryName + "\t"), std::string::npos) << log;
  EXPECT_NE(log.find(std::string("\tcrypto: ") + OpensslCryptoLibraryName + "\t"), std::string::npos) << log;
  EXPECT_NE(log.find("\tOpenSSL/Indy incompatibility list: \r\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace kelvane
