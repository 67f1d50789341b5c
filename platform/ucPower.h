#pragma once

// Rebooting or powering off the machine, in three steps that the caller runs
// in order: make sure the process may do it, tell the logged-in sessions, and
// force it. The dry-run backend runs the same steps but records the last one
// instead of doing it; tests and demonstrations use it.

#include <memory>
#include <string>

namespace kelvane {

enum class TPowerAction { Reboot, Shutdown };

class IPowerBackend {
 public:
  virtual ~IPowerBackend() = default;

  // Step 1: enables the right to reboot for the calling thread. False when
  // the process does not hold that right at all.
  virtual bool EnableShutdownRight() = 0;

  // Step 2: tells the users logged in on terminals what is about to happen,
  // and flushes the file systems.
  virtual void NotifySessions(TPowerAction action) = 0;

  // Between the scheduling of a later action and its run: tells the users
  // logged in on terminals `text` (UTF-8, lines ended by CR LF), under the
  // same heading as the notice of step 2. A dry run writes to no terminal.
  virtual void TellSessions(const std::string& text) { (void)text; }

  // Step 3: reboots or powers off the machine without stopping the services
  // one by one. Returns only if that failed (or in a dry run).
  virtual void Force(TPowerAction action) = 0;

  // Step 3 the orderly way: asks the system to stop its services one by one
  // and then reboot or power off; when it has not gone down after a time-out
  // (or refused), Force. Returns only if that failed (or in a dry run, which
  // records "graceful reboot" or "graceful shutdown").
  virtual void Graceful(TPowerAction action) { Force(action); }

  // True when step 3 is recorded rather than done: the confirmation page
  // says so.
  virtual bool IsDryRun() const { return false; }

  // What step 3 does, in a few words, for the start-up check's report.
  virtual std::string Describe() const { return IsDryRun() ? "dry run" : "real"; }
};

// The real thing.
std::unique_ptr<IPowerBackend> CreateSystemPowerBackend();

// Runs steps 1 and 2 (without writing to anyone's terminal) and records step
// 3 as a line "reboot" or "shutdown": appended to `recordFile`, or written to
// stderr when that is empty.
std::unique_ptr<IPowerBackend> CreateDryRunPowerBackend(const std::string& recordFile);

// Writes `text` under the service's broadcast heading to the terminal of
// every user session, the way wall does: the sessions are read from the
// session list file `sessionList` (the system's own when empty). A terminal
// that does not take the text at once is skipped rather than waited for.
void BroadcastToSessions(const std::string& text, const std::string& sessionList = {});

// The word a dry run records for the action.
const char* PowerActionName(TPowerAction action);

}  // namespace kelvane
