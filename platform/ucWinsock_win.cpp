/*
 * Keeps Winsock 2.2 started through one function-local static object. Its constructor starts
 * Winsock on the first call, and its destructor at exit cleans up only after a successful start.
 */
#include "ucWinsock_win.h"

#include <winsock2.h>

namespace kelvane {
namespace {

class TWinsock {
 public:
  TWinsock() { FStarted = ::WSAStartup(MAKEWORD(2, 2), &FData) == 0; }
  ~TWinsock() {
    if (FStarted) ::WSACleanup();
  }
  TWinsock(const TWinsock&) = delete;
  TWinsock& operator=(const TWinsock&) = delete;
  bool Started() const { return FStarted; }

 private:
  WSADATA FData{};
  bool FStarted = false;
};

}  // namespace

bool EnsureWinsock() {
  static const TWinsock winsock;
  return winsock.Started();
}

}  // namespace kelvane
