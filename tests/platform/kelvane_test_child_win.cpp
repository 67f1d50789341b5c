// A console program for the Windows tests of the process runner: it does
// what its arguments say, in order, so a test can script a child without a
// shell.
//   print TEXT | stderr TEXT   write TEXT to standard output / error
//   sleep MS                   wait
//   exit N                     end with exit status N
//   cwd                        print the current folder
//   spawn                      start "sleep 60000" as a child of its own,
//                              sharing this program's output; print its id
//   args ARG...                print each further argument followed by "|"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string Utf8(const wchar_t* text) {
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string result(static_cast<std::size_t>(length > 0 ? length - 1 : 0), '\0');
  if (length > 1) ::WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), length, nullptr, nullptr);
  return result;
}

void Write(FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

int main() {
  int count = 0;
  wchar_t** words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  for (int i = 1; i < count; ++i) {
    const std::wstring word = words[i];
    const bool hasValue = i + 1 < count;
    if (word == L"print" && hasValue) {
      Write(stdout, Utf8(words[++i]));
    } else if (word == L"stderr" && hasValue) {
      Write(stderr, Utf8(words[++i]));
    } else if (word == L"sleep" && hasValue) {
      ::Sleep(static_cast<DWORD>(std::wcstoul(words[++i], nullptr, 10)));
    } else if (word == L"exit" && hasValue) {
      return static_cast<int>(std::wcstol(words[++i], nullptr, 10));
    } else if (word == L"cwd") {
      wchar_t folder[MAX_PATH];
      ::GetCurrentDirectoryW(MAX_PATH, folder);
      Write(stdout, Utf8(folder));
    } else if (word == L"spawn") {
      wchar_t self[MAX_PATH];
      ::GetModuleFileNameW(nullptr, self, MAX_PATH);
      std::wstring line = L"\"" + std::wstring(self) + L"\" sleep 60000";
      STARTUPINFOW startup{};
      startup.cb = sizeof startup;
      PROCESS_INFORMATION process{};
      if (!::CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
        return 99;
      }
      Write(stdout, std::to_string(process.dwProcessId) + "\n");
      ::CloseHandle(process.hThread);
      ::CloseHandle(process.hProcess);
    } else if (word == L"args") {
      for (++i; i < count; ++i) Write(stdout, Utf8(words[i]) + "|");
    } else {
      Write(stderr, "unknown step: " + Utf8(word.c_str()) + "\n");
      return 98;
    }
  }
  return 0;
}
