/*
 * Runs pebble, a test ACME server, as a child process for tests. The constructor writes a test PKI
 * into the folder and picks two free loopback ports. Start then writes a JSON configuration naming
 * those ports, that certificate and key and the caller's validation ports, and forks and execs the
 * program with its output appended to pebble.log. It polls the directory and the management root
 * until both answer 200, then saves pebble's issuing root alone and after the HTTPS root. Stop
 * kills and reaps the child, and the destructor calls Stop.
 */
#include "Pebble.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "AcmeTestServers.h"
#include "KMX_uAcmeHttps.h"
#include "TempDir.h"
#include "TestServiceFolder.h"
#include "TestPki.h"

namespace kelvane::testing {

namespace {

// Installed checks that this path is executable, so tests can skip when the program is absent.
constexpr char PebbleProgram[] = "/usr/bin/pebble";

// Used both for the addresses pebble listens on and for the URLs the test requests.
std::string Loopback(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

}  // namespace

TPebble::TPebble(const std::string& folder) : FFolder(folder) {
  TTestPkiOptions options;
  // The key is written without a passphrase, since the configuration gives pebble only the key's
  // path.
  options.KeyPassphrase = "";
  const TTestPkiFiles files = WriteTestPki(FFolder, options);
  FHttpsRoot = files.RootCertificate;
  FRootsFile = FFolder + "roots.pem";
  FIssuingRoot = FFolder + "issuing-root.pem";
  // Both ports are chosen once here, so DirectoryUrl stays the same across a Stop and a later
  // Start.
  FPort = FreeLoopbackPort();
  FManagementPort = FreeLoopbackPort();
  FCertificate = files.Certificate;
  FKey = files.Key;
}

TPebble::~TPebble() { Stop(); }

bool TPebble::Installed() { return ::access(PebbleProgram, X_OK) == 0; }

std::string TPebble::DirectoryUrl() const { return "https://" + Loopback(FPort) + "/dir"; }

std::string TPebble::Output() const { return ReadFile(FFolder + "pebble.log"); }

bool TPebble::Start(std::uint16_t tlsAlpnPort, std::uint16_t httpPort, std::string& error) {
  const std::string config = FFolder + "pebble-config.json";
  std::ofstream(config) << "{\"pebble\": {\"listenAddress\": \"" << Loopback(FPort)
                        << "\", \"managementListenAddress\": \"" << Loopback(FManagementPort)
                        << "\", \"certificate\": \"" << FCertificate << "\", \"privateKey\": \"" << FKey
                        << "\", \"httpPort\": " << httpPort << ", \"tlsPort\": " << tlsAlpnPort
                        << ", \"ocspResponderURL\": \"\", \"externalAccountBindingRequired\": false}}\n";
  const std::string log = FFolder + "pebble.log";
  FPid = ::fork();
  if (FPid == 0) {
    // O_APPEND keeps the output of earlier starts, so Output after a restart shows every run.
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    ::setenv("PEBBLE_VA_NOSLEEP", "1", 1);
    // Every order must be validated, so each test sees its own challenge.
    ::setenv("PEBBLE_AUTHZREUSE", "0", 1);
    ::execl(PebbleProgram, PebbleProgram, "-config", config.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Pebble makes a new root at every start; the test trusts the current one.
  const TAcmeHttps https(FHttpsRoot, std::chrono::seconds(5));
  // Up to 30 s of polling, each request limited to 5 s, with 100 ms between tries.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  TAcmeHttpReply reply;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string ignored;
    // The second request reuses reply, so after both succeed reply.Body holds the management
    // interface's root, not the directory.
    if (https.Request(THttpMethod::Get, DirectoryUrl(), {}, reply, ignored) && reply.Status == 200 &&
        https.Request(THttpMethod::Get, "https://" + Loopback(FManagementPort) + "/roots/0", {}, reply, ignored) &&
        reply.Status == 200) {
      std::ofstream(FIssuingRoot) << reply.Body;
      // The roots file is the HTTPS root followed by the issuing root, as RootsFile promises.
      std::ofstream(FRootsFile) << ReadFile(FHttpsRoot) << reply.Body;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  error = "pebble did not come up:\n" + Output();
  return false;
}

void TPebble::Stop() {
  // FPid is -1 before Start and after Stop, so repeated Stop calls and the destructor do nothing
  // then.
  if (FPid <= 0) return;
  ::kill(FPid, SIGKILL);
  ::waitpid(FPid, nullptr, 0);
  FPid = -1;
}

}  // namespace kelvane::testing
