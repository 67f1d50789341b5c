// The reset API of the real vardex program, started as a service with the
// dry-run power backend, driven by the fleet tools administrators run:
// redfishtool, the sushy library and Ansible's redfish_command, each action
// recorded once in the dry-run file and the history; and the README's
// playbook rebooting three services on three loopback addresses in turn.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ChildProcess.h"
#include "TestServiceFolder.h"

namespace kelvane {
namespace {

using namespace std::chrono_literals;
using testing::FreeLoopbackPort;
using testing::ReadFile;
using testing::RunChild;
using testing::TChildProcess;
using testing::TNotifySocket;
using testing::TRunResult;
using testing::TTestServiceFolder;
using testing::WaitUntil;

constexpr char Python[] = "/usr/bin/python3";

bool Installed(const char* program) { return std::filesystem::exists(program); }

int CountLines(const std::string& text, const std::string& line) {
  std::istringstream lines(text);
  int count = 0;
  for (std::string l; std::getline(lines, l);) count += l == line ? 1 : 0;
  return count;
}

// One service of the fleet: its folder, address and dry-run record.
struct TServer {
  TTestServiceFolder Folder;
  std::string Address;
  std::uint16_t Port = 0;
  std::unique_ptr<TChildProcess> Process;

  std::string BaseUri() const { return Address + ":" + std::to_string(Port); }
  std::string RecordFile() const { return Folder.Path() + "power.record"; }
  std::string Record() const { return std::filesystem::exists(RecordFile()) ? ReadFile(RecordFile()) : ""; }
  // Waits until the record holds `count` lines: the armed action has run and
  // the service takes the next one.
  bool WaitForRecord(int count) const {
    return WaitUntil(
        [&] {
          const std::string record = Record();
          return std::count(record.begin(), record.end(), '\n') >= count;
        },
        15s);
  }
};

class VardexRedfish : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"/usr/bin/redfishtool", "/usr/bin/ansible-playbook", "/usr/bin/curl"}) {
      if (!Installed(program)) GTEST_SKIP() << program << " is not installed (scripts/setup.sh installs it)";
    }
    if (RunChild(Python, {"-c", "import sushy"}, {}, Work.Path()).Status != 0) {
      GTEST_SKIP() << "python3-sushy is not installed (scripts/setup.sh installs it)";
    }
  }

  void TearDown() override {
    for (auto& server : Servers) {
      if (!server->Process) continue;
      server->Process->Signal(SIGTERM);
      server->Process->WaitFor(10s);
    }
  }

  // Starts a service on `address`: "admin" may use the API, "operator" only
  // the page, "coder" has a one-time code.
  TServer& Start(const std::string& address, bool allowShutdown, const std::string& security = {}) {
    auto server = std::make_unique<TServer>();
    server->Address = address;
    server->Port = FreeLoopbackPort();
    std::filesystem::copy_file(VARDEX_PROGRAM_PATH, server->Folder.Path() + "vardex");
    server->Folder.WriteConfiguration(
        "[Configuration]\r\nThisServerIPNumber=" + address + "\r\nVardexPort=" + std::to_string(server->Port) +
        "\r\nCommonName=localhost\r\nAllowShutdown=" + (allowShutdown ? "True" : "False") +
        "\r\n[UserList]\r\nadmin=secret\r\noperator=secret2\r\ncoder=secret3\r\n"
        "[TOTP]\r\ncoder=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ\r\n[Redfish]\r\nUsers=admin, coder\r\n" + security);
    TNotifySocket notify(server->Folder.Path() + "notify.sock");
    server->Process = std::make_unique<TChildProcess>(
        server->Folder.Path() + "vardex", std::vector<std::string>{"/SERVICE", "/DRYRUN=" + server->RecordFile()},
        std::vector<std::string>{"NOTIFY_SOCKET=" + notify.Path()}, server->Folder.Path());
    EXPECT_NE(notify.Receive(30s).find("READY=1"), std::string::npos) << server->Process->Stderr();
    Servers.push_back(std::move(server));
    return *Servers.back();
  }

  TRunResult Run(const std::string& program, const std::vector<std::string>& arguments,
                 std::vector<std::string> environment = {}) {
    // Ansible keeps its temporary files under HOME.
    environment.insert(environment.end(), {"HOME=" + Work.Path(), "ANSIBLE_NOCOLOR=1"});
    return RunChild(program, arguments, environment, Work.Path(), 120s);
  }

  // curl's status code and body for a request to the API.
  std::string Curl(const TServer& server, const std::vector<std::string>& arguments, const std::string& path) {
    std::vector<std::string> all{"-sk", "--max-time", "20", "-o", "-", "-w", "\n%{http_code}"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    all.push_back("https://" + server.BaseUri() + path);
    return Run("/usr/bin/curl", all).Stdout;
  }

  std::string WriteFile(const std::string& name, const std::string& text) {
    Work.WriteFile(name, text);
    return Work.Path() + name;
  }

  testing::TempDir Work;
  std::vector<std::unique_ptr<TServer>> Servers;
};

TEST_F(VardexRedfish, RedfishtoolForceAndGracefulRestartEachRecordedOnce) {
  TServer& server = Start("127.0.0.1", false);
  // Basic authentication for the first, a session (made and deleted by the
  // tool) for the second.
  const std::vector<std::string> common{"-r", server.BaseUri(), "-S", "Always", "-u", "admin", "-p", "secret"};
  auto args = common;
  args.insert(args.end(), {"Systems", "reset", "ForceRestart"});
  TRunResult run = Run("/usr/bin/redfishtool", args);
  ASSERT_EQ(run.Status, 0) << run.Stdout << run.Stderr;
  ASSERT_TRUE(server.WaitForRecord(1));
  args = common;
  args.insert(args.end(), {"-A", "Session", "Systems", "reset", "GracefulRestart"});
  run = Run("/usr/bin/redfishtool", args);
  ASSERT_EQ(run.Status, 0) << run.Stdout << run.Stderr;
  ASSERT_TRUE(server.WaitForRecord(2));

  EXPECT_EQ(server.Record(), "reboot\ngraceful reboot\n");
  const std::string history = server.Folder.HistoryLog();
  EXPECT_EQ(CountLines(history, ""), 0);
  EXPECT_NE(history.find("admin\tat ip 127.0.0.1\tReboot (Redfish ForceRestart)"), std::string::npos) << history;
  EXPECT_NE(history.find("admin\tat ip 127.0.0.1\tReboot (Redfish GracefulRestart)"), std::string::npos) << history;

  // Where shutdown is not allowed, the tool is told so before it acts.
  args = common;
  args.insert(args.end(), {"Systems", "reset", "ForceOff"});
  run = Run("/usr/bin/redfishtool", args);
  EXPECT_NE(run.Status, 0);
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(server.Record(), "reboot\ngraceful reboot\n");
}

TEST_F(VardexRedfish, SushyReadsPowerStateAndAllowedValuesAndResets) {
  TServer& server = Start("127.0.0.1", true);
  const std::string script = WriteFile("sushy_reset.py", R"(
import sys, warnings
warnings.filterwarnings("ignore")
import sushy
root = sushy.Sushy("https://localhost:" + sys.argv[1] + "/redfish/v1", username="admin", password="secret",
                   verify=sys.argv[2])
system = root.get_system()
print(system.power_state.value)
print(" ".join(sorted(v.value for v in system.get_allowed_reset_system_values())))
print(root.uuid)
system.reset_system(sushy.ResetType.FORCE_RESTART)
)");
  // The certificate is checked against the test's root. The requests library
  // takes REQUESTS_CA_BUNDLE over the session's own setting when it is set.
  const std::string root = server.Folder.Path() + "Cert/CAcert.pem";
  const TRunResult run = Run(Python, {script, std::to_string(server.Port), root}, {"REQUESTS_CA_BUNDLE=" + root});
  ASSERT_EQ(run.Status, 0) << run.Stdout << run.Stderr;
  std::istringstream lines(run.Stdout);
  std::string power, allowed, uuid;
  std::getline(lines, power);
  std::getline(lines, allowed);
  std::getline(lines, uuid);
  EXPECT_EQ(power, "On");
  EXPECT_EQ(allowed, "ForceOff ForceRestart GracefulRestart GracefulShutdown");
  EXPECT_EQ(uuid.size(), 36u) << uuid;
  ASSERT_TRUE(server.WaitForRecord(1));
  EXPECT_EQ(server.Record(), "reboot\n");

  // The UUID stays across a restart.
  server.Process->Signal(SIGTERM);
  server.Process->WaitFor(10s);
  TNotifySocket notify(server.Folder.Path() + "notify.sock");
  server.Process = std::make_unique<TChildProcess>(
      server.Folder.Path() + "vardex", std::vector<std::string>{"/SERVICE", "/DRYRUN=" + server.RecordFile()},
      std::vector<std::string>{"NOTIFY_SOCKET=" + notify.Path()}, server.Folder.Path());
  ASSERT_NE(notify.Receive(30s).find("READY=1"), std::string::npos) << server.Process->Stderr();
  EXPECT_NE(Curl(server, {}, "/redfish/v1/").find("\"UUID\":\"" + uuid + "\""), std::string::npos);
}

TEST_F(VardexRedfish, AnsibleForceRestartAndGracefulShutdown) {
  TServer& server = Start("127.0.0.1", true);
  const std::string inventory = WriteFile("inventory.ini", "server ansible_connection=local ansible_python_interpreter=" +
                                                               std::string(Python) + "\n");
  const std::string playbook = WriteFile("power.yml", R"(
- hosts: server
  gather_facts: false
  tasks:
    - community.general.redfish_command:
        category: Systems
        command: PowerForceRestart
        baseuri: ")" + server.BaseUri() + R"("
        username: admin
        password: secret
    - ansible.builtin.wait_for:
        timeout: 3
    - community.general.redfish_command:
        category: Systems
        command: PowerGracefulShutdown
        baseuri: ")" + server.BaseUri() + R"("
        username: admin
        password: secret
)");
  const TRunResult run = Run("/usr/bin/ansible-playbook", {"-i", inventory, playbook});
  ASSERT_EQ(run.Status, 0) << run.Stdout << run.Stderr;
  ASSERT_TRUE(server.WaitForRecord(2));
  EXPECT_EQ(server.Record(), "reboot\ngraceful shutdown\n");
  const std::string history = server.Folder.HistoryLog();
  EXPECT_NE(history.find("\tShutdown (Redfish GracefulShutdown)"), std::string::npos) << history;
}

// A wrong password, a user not listed for the API and a user with a one-time
// code are each refused and counted: the fourth login from the address, a
// right one, finds the address blocked. The unlisted user keeps the page.
TEST_F(VardexRedfish, RefusedLoginsAnswer401AndCountInTheThrottle) {
  TServer& server = Start("127.0.0.1", false, "[Security]\r\nMaxFailures=3\r\nBlockSeconds=60\r\n");
  for (const char* user : {"admin:wrong", "operator:secret2", "coder:secret3"}) {
    const std::string answer = Curl(server, {"-u", user}, "/redfish/v1/Systems/1");
    EXPECT_TRUE(answer.ends_with("\n401")) << user << ": " << answer;
    EXPECT_NE(answer.find("Base.1.16.0.NoValidSession"), std::string::npos) << answer;
  }
  EXPECT_TRUE(Curl(server, {"-u", "admin:secret"}, "/redfish/v1/Systems/1").ends_with("\n429"));
  const std::string errors = server.Folder.ErrorLog();
  EXPECT_NE(errors.find("Address 127.0.0.1 is blocked for 60 seconds after 3 failed login(s)."), std::string::npos)
      << errors;
  // From another address: this one is blocked for the page too.
  const std::string page = Curl(server, {"--interface", "127.0.0.2", "--data", "UserName=operator&Password=secret2&Action=Reload+Configuration"},
                                "/Result_Vardex_Login");
  EXPECT_NE(page.find("Server configuration reloaded."), std::string::npos) << page;
}

TEST_F(VardexRedfish, ForceOffWhereShutdownIsNotAllowedIsRefusedWithTheMessageId) {
  TServer& server = Start("127.0.0.1", false);
  const std::string answer =
      Curl(server, {"-u", "admin:secret", "-H", "Content-Type: application/json", "--data", R"({"ResetType":"ForceOff"})"},
           "/redfish/v1/Systems/1/Actions/ComputerSystem.Reset");
  EXPECT_TRUE(answer.ends_with("\n400")) << answer;
  EXPECT_NE(answer.find("Base.1.16.0.ActionParameterValueNotInList"), std::string::npos) << answer;
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(server.Record(), "");
}

// The README's fleet playbook, as the README writes it, against three
// services: each is rebooted once, one after another in the inventory's order.
TEST_F(VardexRedfish, FleetPlaybookRebootsThreeServicesOneAtATime) {
  std::string playbook;
  {
    std::ifstream readme(KELVANE_SOURCE_DIR "/README.md");
    bool inside = false;
    for (std::string line; std::getline(readme, line);) {
      if (line == "    - name: Reboot the servers one at a time") inside = true;
      if (!inside) continue;
      if (line.empty() || !line.starts_with("    ")) break;
      playbook += (line.empty() ? line : line.substr(4)) + "\n";
    }
  }
  ASSERT_NE(playbook.find("serial: 1"), std::string::npos) << playbook;
  std::string inventory = "[servers]\n";
  for (const char* address : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    const TServer& server = Start(address, false);
    inventory += std::string("server") + address[8] + " redfish_address=" + server.BaseUri() +
                 " ansible_connection=local ansible_python_interpreter=" + Python + "\n";
  }
  const TRunResult run = Run("/usr/bin/ansible-playbook",
                             {"-i", WriteFile("fleet.ini", inventory), "-e", "redfish_user=admin",
                              "-e", "redfish_password=secret", "-e", "reboot_wait=3", WriteFile("fleet.yml", playbook)});
  ASSERT_EQ(run.Status, 0) << run.Stdout << run.Stderr;
  auto previous = std::filesystem::file_time_type::min();
  for (const auto& server : Servers) {
    ASSERT_TRUE(server->WaitForRecord(1));
    EXPECT_EQ(server->Record(), "graceful reboot\n") << server->Address;
    const auto written = std::filesystem::last_write_time(server->RecordFile());
    EXPECT_LT(previous, written) << server->Address << " was rebooted before the one listed before it";
    previous = written;
  }
}

}  // namespace
}  // namespace kelvane
