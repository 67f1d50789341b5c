// The Windows side of the hosting suites' helpers: only the look at the
// instance channels. The program tests that start the service program as a
// child stay with Linux (tests/hosting/CMakeLists.txt says why).

#include <windows.h>

#include "ChildProcess.h"
#include "ucWindowsText.h"

namespace kelvane::testing {

// The numbers whose named pipe exists, asked of the system directly: a pipe
// exists unless waiting for it fails with "file not found".
std::vector<int> ServedInstanceNumbers(const std::string& id) {
  std::string name = id;
  for (char& c : name) {
    if (c == '\\') c = '?';
  }
  std::vector<int> numbers;
  for (int n = 1; n <= 255; ++n) {
    const std::wstring pipe = Utf8ToWide("\\\\.\\pipe\\AppRolePipe_" + name + "_" + std::to_string(n));
    if (::WaitNamedPipeW(pipe.c_str(), 1) || ::GetLastError() != ERROR_FILE_NOT_FOUND) numbers.push_back(n);
  }
  return numbers;
}

}  // namespace kelvane::testing
