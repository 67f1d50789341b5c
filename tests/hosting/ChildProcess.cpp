/*
 * Starts a program as a child process with standard input from /dev/null and standard output and
 * error sent to numbered files in a given folder, and waits for it by polling. The child's
 * environment is the test's own with the given entries laid over it. TChildProcess keeps the pid
 * and, once the child is reaped, its status. Its destructor kills and reaps a child whose end was
 * never seen. RunChild wraps starting, waiting and reading both outputs. TNotifySocket binds a
 * datagram Unix socket at a path and takes one message with a timeout, and ServedInstanceNumbers
 * reads the instance channels of an ID from /proc/net/unix.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <cstring>
#include <stdexcept>

#include "TempDir.h"

extern char** environ;

namespace kelvane::testing {
namespace {

// The counter is shared by every child started in this process, so two children never write to the
// same output files; the first child writes child0.out and child0.err.
std::atomic<int> NextChild {0};

}  // namespace

TChildProcess::TChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                             const std::vector<std::string>& environment, const std::string& outputFolder) {
  // The folder is joined without a separator, so outputFolder must end with one.
  const std::string stem = outputFolder + "child" + std::to_string(NextChild++);
  FStdoutPath = stem + ".out";
  FStderrPath = stem + ".err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // These actions run in the child before the program starts; a child that reads standard input
  // gets end-of-file at once instead of waiting on the test's input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // O_TRUNC empties a file left in the folder from an earlier run with the same stem.
  posix_spawn_file_actions_addopen(&actions, 1, FStdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, FStderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

  std::vector<std::string> words {program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // The pointers point into words, so words must not change size and must outlive the posix_spawn
  // call.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  // An entry given replaces the test's own of the same name (a program reads
  // the first one it finds).
  const auto given = [&](std::string_view entry) {
    // The name keeps its '=', so that "PATH=" does not also match "PATHEXT=..."; "HOME=/root"
    // gives "HOME=".
    const std::string_view name = entry.substr(0, entry.find('=') + 1);
    return std::any_of(environment.begin(), environment.end(),
                       [&](const std::string& e) { return std::string_view(e).starts_with(name); });
  };
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!given(*entry)) variables.emplace_back(*entry);
  }
  // The given entries come after the test's kept entries.
  variables.insert(variables.end(), environment.begin(), environment.end());
  std::vector<char*> envp;
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);

  // posix_spawn returns an error number instead of setting errno; the program path is used as
  // given, with no search of PATH.
  const int error = posix_spawn(&FPid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The actions are destroyed before a possible throw, so they are released on both paths.
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("cannot start " + program);
}

TChildProcess::~TChildProcess() {
  // Only WaitFor sets FStatus, so an unreaped child is killed and waited for here, and no zombie
  // is left.
  if (!FStatus) {
    ::kill(FPid, SIGKILL);
    int status = 0;
    ::waitpid(FPid, &status, 0);
  }
}

// Polls without blocking every 5 ms until the child ends or the deadline passes; a zero timeout
// makes a single check, and once set the status is returned at once.
std::optional<int> TChildProcess::WaitFor(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!FStatus) {
    int status = 0;
    const pid_t done = ::waitpid(FPid, &status, WNOHANG);
    if (done == FPid) {
      // A normal exit gives its code and a signal gives 128 plus its number, so SIGKILL (9) gives
      // 137.
      FStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return FStatus;
}

void TChildProcess::Signal(int signalNumber) {
  // A reaped pid is never signalled, because the system may have given that number to another
  // process.
  if (!FStatus) ::kill(FPid, signalNumber);
}

bool TChildProcess::Running() { return !WaitFor(std::chrono::milliseconds(0)).has_value(); }

std::string TChildProcess::Stdout() const { return ReadFile(FStdoutPath); }

std::string TChildProcess::Stderr() const { return ReadFile(FStderrPath); }

TRunResult RunChild(const std::string& program, const std::vector<std::string>& arguments,
                    const std::vector<std::string>& environment, const std::string& outputFolder,
                    std::chrono::milliseconds timeout) {
  TChildProcess child(program, arguments, environment, outputFolder);
  TRunResult result;
  // The status is -1 when the child has not ended in time; such a child is killed by the
  // destructor when this function returns, after both outputs have been read.
  result.Status = child.WaitFor(timeout).value_or(-1);
  result.Stdout = child.Stdout();
  result.Stderr = child.Stderr();
  return result;
}

TNotifySocket::TNotifySocket(const std::string& path) : FPath(path) {
  // SOCK_CLOEXEC keeps the socket out of children started later.
  FFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address {};
  address.sun_family = AF_UNIX;
  // Copying at most size-1 bytes leaves the last byte as the zero from the {} initialiser, so a
  // long path is cut off and still terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (FFd < 0 || ::bind(FFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("cannot create notification socket " + path);
  }
}

TNotifySocket::~TNotifySocket() {
  // Unlinking frees the path so that a later socket can bind it again.
  if (FFd >= 0) ::close(FFd);
  ::unlink(FPath.c_str());
}

std::string TNotifySocket::Receive(std::chrono::milliseconds timeout) {
  pollfd wait {FFd, POLLIN, 0};
  // A timeout or an error gives an empty string, and so does a failed recv, so an empty result
  // means no message.
  if (::poll(&wait, 1, static_cast<int>(timeout.count())) <= 0) return {};
  char buffer[4096];
  const ssize_t got = ::recv(FFd, buffer, sizeof buffer, 0);
  return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
}

std::vector<int> ServedInstanceNumbers(const std::string& id) {
  // Abstract names appear as "@<name>" in the last column.
  const std::string prefix = "@\\\\.\\pipe\\AppRolePipe_" + id + "_";
  // The set drops repeated numbers and sorts them in ascending order.
  std::set<int> numbers;
  std::ifstream table("/proc/net/unix");
  std::string line;
  while (std::getline(table, line)) {
    const std::size_t at = line.find(prefix);
    if (at == std::string::npos) continue;
    const std::string rest = line.substr(at + prefix.size());
    // Only an all-digit remainder counts: for the ID "vardex", "..._vardex_12" gives 12, and the
    // channel "..._vardex_x_1" of the ID "vardex_x" leaves "x_1" and is skipped.
    if (!rest.empty() && rest.find_first_not_of("0123456789") == std::string::npos) numbers.insert(std::stoi(rest));
  }
  return {numbers.begin(), numbers.end()};
}

}  // namespace kelvane::testing
