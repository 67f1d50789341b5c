#pragma once

// The service's busy flag, held by whoever runs an action (a reboot or
// shutdown, a reload, a listener restart): only one action runs at a time.

#include <atomic>

namespace kelvane {

// Clears the busy flag when its scope ends, however it ends, unless the flag
// was handed on: to a listener restart or to a pending reboot or shutdown,
// which clear it when they are done.
class TBusyGuard {
 public:
  explicit TBusyGuard(std::atomic<bool>& busy) : FBusy(busy) {}
  ~TBusyGuard() {
    if (!FHandedOn) FBusy.store(false);
  }
  TBusyGuard(const TBusyGuard&) = delete;
  TBusyGuard& operator=(const TBusyGuard&) = delete;
  void HandOn() { FHandedOn = true; }

 private:
  std::atomic<bool>& FBusy;
  bool FHandedOn = false;
};

}  // namespace kelvane
