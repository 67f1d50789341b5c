#include "ucConsoleEcho.h"

#include <windows.h>

#include <cstring>

namespace kelvane {

static_assert(sizeof(DWORD) <= 64, "the saved settings must fit");

TConsoleEchoOff::TConsoleEchoOff() {
  HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  // GetConsoleMode fails for a pipe or a file: nothing to hide there.
  if (input == INVALID_HANDLE_VALUE || input == nullptr || !::GetConsoleMode(input, &mode)) return;
  std::memcpy(FSaved, &mode, sizeof mode);
  FOnTerminal = ::SetConsoleMode(input, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) != 0;
}

TConsoleEchoOff::~TConsoleEchoOff() {
  if (!FOnTerminal) return;
  DWORD mode = 0;
  std::memcpy(&mode, FSaved, sizeof mode);
  ::SetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), mode);
}

}  // namespace kelvane
