// The login defence of the real vardex program, started as a service with the
// dry-run power backend and driven over TLS from several loopback addresses.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>

#include "ChildProcess.h"
#include "ucPasswordHash.h"
#include "ucTOTP.h"
#include "ShellCommand.h"
#include "TestHttpsClient.h"
#include "TestServiceFolder.h"
#include "ucTime.h"

namespace kelvane {
namespace {

using namespace std::chrono_literals;
using testing::FreeLoopbackPort;
using testing::HttpsExchange;
using testing::MakeRequest;
using testing::ReadFile;
using testing::TChildProcess;
using testing::THttpsReply;
using testing::TNotifySocket;
using testing::TTestServiceFolder;
using testing::WaitUntil;

// The service is configured with TOTPSecretText while the test computes codes from TOTPKey; the
// second-factor test passes only if both give the same codes.
constexpr char TOTPSecretText[] = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
constexpr char TOTPKey[] = "12345678901234567890";

class VardexLoginDefence : public ::testing::Test {
 protected:
  // Each test gets a free loopback port of its own and its own copy of the built program in the
  // temporary folder.
  void SetUp() override {
    Port = FreeLoopbackPort();
    std::filesystem::copy_file(VARDEX_PROGRAM_PATH, Folder.Path() + "vardex");
  }

  // Starts the service with the users and sections given and waits until it listens.
  void Start(const std::string& users, const std::string& sections) {
    // Users and sections are appended as given after [UserList], so the user text must end in CRLF
    // before any section header.
    Folder.WriteConfiguration("[Configuration]\r\nThisServerIPNumber=127.0.0.1\r\nVardexPort=" + std::to_string(Port) +
                              "\r\nCommonName=localhost\r\nAllowShutdown=True\r\n[UserList]\r\n" + users + sections);
    // Start returns only after READY=1 arrives on the notify socket within 30 seconds; otherwise
    // the test fails with the service's stderr.
    TNotifySocket notify(Folder.Path() + "notify.sock");
    // /DRYRUN points the power backend at RecordFile, so a reboot request shows up as a line in
    // that file.
    Service = std::make_unique<TChildProcess>(Folder.Path() + "vardex",
                                              std::vector<std::string>{"/SERVICE", "/DRYRUN=" + RecordFile()},
                                              std::vector<std::string>{"NOTIFY_SOCKET=" + notify.Path()}, Folder.Path());
    ASSERT_NE(notify.Receive(30s).find("READY=1"), std::string::npos) << Service->Stderr();
  }

  void TearDown() override {
    if (Service) {
      // SIGTERM is the stop control, and waiting up to 10 seconds lets the service stop before the
      // fixture's folder is destroyed.
      Service->Signal(SIGTERM);
      Service->WaitFor(10s);
    }
  }

  THttpsReply Post(const std::string& body, const std::string& from = "127.0.0.1", const std::string& extraHeaders = {}) {
    std::string request = MakeRequest("POST", "/Result_Vardex_Login", body);
    // Extra headers go right after the request line, ahead of the headers MakeRequest wrote.
    request.insert(request.find("\r\n") + 2, extraHeaders);
    // Each exchange trusts the folder's CA certificate and binds to the given source address,
    // which is how the tests act as several clients on loopback.
    return HttpsExchange(Port, request, {.RootCertificateFile = Folder.Path() + "Cert/CAcert.pem", .SourceAddress = from});
  }

  // The fields go into the form body as they are, so callers URL-encode special characters
  // themselves, as the hashed-password test does.
  static std::string Login(const std::string& user, const std::string& password, const std::string& action = "Reboot") {
    return "UserName=" + user + "&Password=" + password + "&Action=" + action;
  }

  // Success is judged from the reload or reboot page text, because refusals also come back with
  // status 200.
  static bool Authorized(const THttpsReply& reply) {
    return reply.Status == 200 && (reply.Body.find("Server configuration reloaded.") != std::string::npos ||
                                   reply.Body.find("Server reboot initiated.") != std::string::npos);
  }

  int CountInLog(const std::string& text) const {
    const std::string log = Folder.ErrorLog();
    int count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }

  std::string RecordFile() const { return Folder.Path() + "power.record"; }

  TTestServiceFolder Folder;
  std::uint16_t Port = 0;
  std::unique_ptr<TChildProcess> Service;
};

TEST_F(VardexLoginDefence, GuessingBlocksOnlyTheGuessingAddressUntilTheBlockEnds) {
  Start("admin=secret\r\n", "[Security]\r\nMaxFailures=3\r\nBlockSeconds=3\r\n");
  for (int i = 0; i < 3; ++i) {
    const THttpsReply reply = Post(Login("admin", "guess" + std::to_string(i)), "127.0.0.2");
    EXPECT_EQ(reply.Status, 200) << reply.Error;
    EXPECT_NE(reply.Body.find("You are not authorized."), std::string::npos);
  }
  // During the block even the right password gets 429, with Retry-After equal to the block length;
  // this refusal is the 1 that the unblock log line reports.
  const THttpsReply blocked = Post(Login("admin", "secret"), "127.0.0.2");
  EXPECT_EQ(blocked.Status, 429) << blocked.Error;
  EXPECT_EQ(blocked.Header("Retry-After"), "3");
  EXPECT_NE(blocked.Body.find("Too many failed logins. Try again in 3 seconds."), std::string::npos) << blocked.Body;
  EXPECT_EQ(blocked.Header("X-Frame-Options"), "DENY");

  // Another address logs in at once, the real administrator is not locked out.
  EXPECT_TRUE(Authorized(Post(Login("admin", "secret", "Reload Configuration"), "127.0.0.3")));

  // Sleeping just past the 3 seconds ends the block.
  std::this_thread::sleep_for(3100ms);
  EXPECT_TRUE(Authorized(Post(Login("admin", "secret", "Reload Configuration"), "127.0.0.2")));
  const std::string log = Folder.ErrorLog();
  EXPECT_NE(log.find("Address 127.0.0.2 is blocked for 3 seconds after 3 failed login(s)."), std::string::npos) << log;
  EXPECT_NE(log.find("Address 127.0.0.2 is no longer blocked; 1 login attempt(s) were refused during the block."),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("User 'admin' at ip 127.0.0.2 was not authorized."), std::string::npos);
}

// Guesses sent at once: the sum of the error log's lines for the address is
// the number of passwords checked.
TEST_F(VardexLoginDefence, GuessesSentAllAtOnceAreCheckedNoMoreOftenThanTheLimit) {
  Start("admin=secret\r\n", "[Security]\r\nMaxFailures=5\r\n");
  std::vector<std::future<THttpsReply>> burst;
  // 200 concurrent guesses race the failure counter; the log check below allows at most
  // MaxFailures=5 passwords to be checked.
  for (int i = 0; i < 200; ++i) {
    burst.push_back(std::async(std::launch::async, [&, i] { return Post(Login("admin", "guess" + std::to_string(i)), "127.0.0.2"); }));
  }
  std::map<int, int> statuses;
  for (auto& reply : burst) ++statuses[reply.get().Status];
  std::string seen;
  for (const auto& [status, count] : statuses) seen += " " + std::to_string(status) + ": " + std::to_string(count);
  // A guess that is not checked must come back as 429, so only 200 and 429 may appear.
  EXPECT_EQ(statuses[200] + statuses[429], 200) << "every guess is answered, checked or refused; statuses" << seen;
  EXPECT_LE(CountInLog("User 'admin' at ip 127.0.0.2 was not authorized."), 5);
  EXPECT_NE(Folder.ErrorLog().find("Address 127.0.0.2 is blocked"), std::string::npos);
  // By now the address is blocked or its checks are still busy; either way a correct password gets
  // 429.
  const THttpsReply busyOrBlocked = Post(Login("admin", "secret"), "127.0.0.2");
  EXPECT_EQ(busyOrBlocked.Status, 429);
}

TEST_F(VardexLoginDefence, AMuchGuessedNameIsCheckedOncePerIntervalAndTheRightPasswordGetsItsTurn) {
  Start("admin=secret\r\n", "");
  // Each of twenty addresses fails only once, while the name admin collects 20 failures.
  for (int i = 0; i < 20; ++i) Post(Login("admin", "wrong"), "127.0.1." + std::to_string(i + 1));
  const int checkedBefore = CountInLog("was not authorized.");
  ASSERT_EQ(checkedBefore, 20);

  const auto start = std::chrono::steady_clock::now();
  std::vector<std::future<THttpsReply>> burst;
  for (int i = 0; i < 6; ++i) {
    // ADMIN is sent from six new addresses, and the paced replies show that it counts against the
    // same much-guessed name.
    burst.push_back(std::async(std::launch::async, [&, i] { return Post(Login("ADMIN", "guess"), "127.0.2." + std::to_string(i + 1)); }));
  }
  int paced = 0;
  for (auto& future : burst) {
    const THttpsReply reply = future.get();
    if (reply.Status != 429) continue;
    ++paced;
    EXPECT_NE(reply.Body.find("checked only once every 2 seconds"), std::string::npos) << reply.Body;
    EXPECT_GE(std::stoi(reply.Header("Retry-After")), 1);
  }
  const auto spent = std::chrono::steady_clock::now() - start;
  const int checked = CountInLog("was not authorized.") - checkedBefore;
  // Checks of the name are paced to one every 2 seconds. If the burst took 3.5 seconds, spent / 2s
  // is 1, so at most 2 were checked and the rest must have been paced with 429.
  EXPECT_LE(checked, 1 + static_cast<int>(spent / 2s));
  EXPECT_EQ(checked + paced, 6);

  // The administrator comes back when told and is let in.
  THttpsReply reply = Post(Login("admin", "secret", "Reload Configuration"), "127.0.3.1");
  // The administrator waits the Retry-After seconds given, up to three times, before the login has
  // to succeed.
  for (int tries = 0; reply.Status == 429 && tries < 3; ++tries) {
    std::this_thread::sleep_for(std::chrono::seconds(std::stoi(reply.Header("Retry-After"))));
    reply = Post(Login("admin", "secret", "Reload Configuration"), "127.0.3.1");
  }
  EXPECT_TRUE(Authorized(reply)) << reply.Status << reply.Body;
}

TEST_F(VardexLoginDefence, HashedAndClearTextPasswordsLogIn) {
  // The program's --hash-password mode hashes what it reads from stdin. The password y=pass;1
  // contains = and ;, which the login below sends URL-encoded as %3D and %3B.
  const std::string yescrypt = testing::ShellOutput("printf 'y=pass;1\\n' | '" + Folder.Path() + "vardex' --hash-password");
  ASSERT_TRUE(yescrypt.starts_with("$y$")) << yescrypt;
  // A SHA-512 crypt hash made by openssl passwd -6 works as a stored password too.
  const std::string sha512 = testing::ShellOutput("printf '%s' 'six-pass' | openssl passwd -6 -stdin");
  Start("yes=" + yescrypt + "\r\nsix=" + sha512 + "\r\nplain=clear\r\n", "");
  EXPECT_TRUE(Authorized(Post(Login("YES", "y%3Dpass%3B1", "Reload Configuration"))));
  EXPECT_TRUE(Authorized(Post(Login("six", "six-pass", "Reload Configuration"))));
  EXPECT_TRUE(Authorized(Post(Login("plain", "clear", "Reload Configuration"))));
  // Sending the stored hash itself as the password must fail.
  EXPECT_FALSE(Authorized(Post(Login("six", sha512, "Reload Configuration"))));
}

TEST_F(VardexLoginDefence, ASecondFactorUserNeedsAFreshCodeOthersDoNot) {
  // Only ADMIN has a TOTP secret, so bob logs in with his password alone.
  Start("admin=secret\r\nbob=pw\r\n", std::string("[TOTP]\r\nADMIN=") + TOTPSecretText + "\r\n[Security]\r\nMaxFailures=10\r\n");
  const std::int64_t step = TOTPStepOf(std::chrono::system_clock::now());
  const std::string code = TOTPCode(TOTPKey, step);
  const std::string wrong = code == "000000" ? "111111" : "000000";
  const std::string reload = Login("admin", "secret", "Reload Configuration");
  EXPECT_FALSE(Authorized(Post(reload)));
  EXPECT_FALSE(Authorized(Post(reload + "&Code=" + wrong)));
  // A right code with a wrong password still fails, so the code does not stand in for the
  // password.
  EXPECT_FALSE(Authorized(Post(Login("admin", "nope", "Reload Configuration") + "&Code=" + code)));
  EXPECT_TRUE(Authorized(Post(reload + "&Code=" + code)));
  // The same code is refused on replay, while the next step's code is still accepted.
  EXPECT_FALSE(Authorized(Post(reload + "&Code=" + code))) << "a used code is refused";
  EXPECT_TRUE(Authorized(Post(reload + "&Code=" + TOTPCode(TOTPKey, step + 1))));
  EXPECT_TRUE(Authorized(Post(Login("bob", "pw", "Reload Configuration"))));
}

TEST_F(VardexLoginDefence, EveryPageCarriesTheBrowserProtections) {
  Start("admin=secret\r\n", "");
  const testing::THttpsClientOptions options{.RootCertificateFile = Folder.Path() + "Cert/CAcert.pem"};
  const THttpsReply pages[] = {
      HttpsExchange(Port, MakeRequest("GET", "/Vardex_Login"), options),
      Post(Login("admin", "wrong")),
      Post(Login("admin", "secret", "Reload Configuration")),
  };
  for (const THttpsReply& page : pages) {
    SCOPED_TRACE(page.Body.substr(0, 80));
    EXPECT_EQ(page.Status, 200) << page.Error;
    EXPECT_EQ(page.Header("X-Frame-Options"), "DENY");
    EXPECT_EQ(page.Header("Strict-Transport-Security"), "max-age=31536000");
    EXPECT_EQ(page.Header("Cache-Control"), "no-store");
    EXPECT_EQ(page.Header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(page.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_NE(page.Header("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);
  }
}

TEST_F(VardexLoginDefence, ACrossSiteSubmissionIsRefusedLoggedAndDoesNothing) {
  Start("admin=secret\r\n", "");
  // Two kinds of cross-site mark are tried, a foreign Origin header and Sec-Fetch-Site:
  // cross-site, and each one is refused with 403.
  const THttpsReply foreign = Post(Login("admin", "secret"), "127.0.0.1", "Origin: https://evil.example\r\n");
  EXPECT_EQ(foreign.Status, 403) << foreign.Error;
  const THttpsReply fetched = Post(Login("admin", "secret"), "127.0.0.1", "Sec-Fetch-Site: cross-site\r\n");
  EXPECT_EQ(fetched.Status, 403);
  // In dry run a reboot would create RecordFile, so waiting past the delay shows that neither
  // refused post scheduled one.
  std::this_thread::sleep_for(2500ms);  // past the reboot delay
  EXPECT_FALSE(std::filesystem::exists(RecordFile())) << ReadFile(RecordFile());
  EXPECT_NE(Folder.ErrorLog().find("A submission from another site (origin 'https://evil.example') at ip 127.0.0.1 was refused."),
            std::string::npos)
      << Folder.ErrorLog();
  // The service's own page posting back is served.
  const THttpsReply own = Post(Login("admin", "secret"), "127.0.0.1", "Origin: https://localhost\r\nSec-Fetch-Site: same-origin\r\n");
  EXPECT_TRUE(Authorized(own)) << own.Status;
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(RecordFile()) == "reboot\n"; }, 10s));
}

TEST_F(VardexLoginDefence, AnErrorLogFilledByRefusalsStillRecordsABlock) {
  // The file name uses today's local date, matching the service's daily error log.
  const std::string date = FormatFileDate(ToLocalTime(std::chrono::system_clock::now()));
  const std::string path = Folder.Path() + "Logs/Errors/Errors_" + date + ".log";
  std::filesystem::create_directories(Folder.Path() + "Logs/Errors");
  // Refusals have filled the day's log up to the room kept for what matters.
  const std::size_t filled = 10 * 1024 * 1024 - 1024 * 1024 + 10;
  std::ofstream(path, std::ios::binary) << std::string(filled, 'x');
  Start("admin=secret\r\n", "[Security]\r\nMaxFailures=3\r\n");
  for (int i = 0; i < 3; ++i) Post(Login("admin", "guess" + std::to_string(i)), "127.0.0.2");
  EXPECT_EQ(Post(Login("admin", "secret"), "127.0.0.2").Status, 429);
  const std::string tail = ReadFile(path).substr(filled);
  // No BlockSeconds is configured, so this block lasts 60 seconds.
  EXPECT_NE(tail.find("Address 127.0.0.2 is blocked for 60 seconds after 3 failed login(s)."), std::string::npos)
      << tail;
  EXPECT_EQ(tail.find("not authorized"), std::string::npos) << tail;
}

TEST_F(VardexLoginDefence, AGuessingFloodLeavesACorrectLoginFromElsewhereServed) {
  Start("admin=secret\r\n", "");
  std::vector<std::future<int>> guessers;
  for (int c = 0; c < 20; ++c) {
    guessers.push_back(std::async(std::launch::async, [&, c] {
      int sent = 0;
      for (; sent < 50; ++sent) Post(Login("admin", "guess" + std::to_string(c * 50 + sent)), "127.0.0.2");
      return sent;
    }));
  }
  // Gives the flood time to build up before the correct login is sent.
  std::this_thread::sleep_for(300ms);
  const auto sent = std::chrono::steady_clock::now();
  const THttpsReply reply = Post(Login("admin", "secret", "Reload Configuration"), "127.0.0.3");
  EXPECT_TRUE(Authorized(reply)) << reply.Status << reply.Error;
  // A figure for the reader, not a pass mark: timing goals belong to the benchmarks.
  RecordProperty("correct_login_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - sent).count()));
  int total = 0;
  for (auto& guesser : guessers) total += guesser.get();
  // Each guesser returns only after its 50 posts, so this also waits for the flood to end before
  // TearDown stops the service.
  EXPECT_EQ(total, 1000);
}

}  // namespace
}  // namespace kelvane
