#include "ucOpenFiles.h"

#include <windows.h>

namespace kelvane {

// Files, sockets, threads, events: on Windows they are all handles, and the
// handle count is what grows when something leaks.
std::size_t CountOpenFiles() {
  DWORD count = 0;
  return ::GetProcessHandleCount(::GetCurrentProcess(), &count) ? count : 0;
}

}  // namespace kelvane
