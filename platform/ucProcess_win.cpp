#include "ucProcess.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "ucProgramSearch.h"
#include "ucWindowsText.h"

namespace kelvane {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Bytes taken from the pipe per read.
constexpr DWORD ReadChunk = 64 * 1024;

// Time-outs beyond this wait without limit; the deadline would overflow the
// clock's range otherwise.
constexpr std::chrono::hours LongestTimeOut{24 * 365 * 100};

class THandle {
 public:
  explicit THandle(HANDLE handle = nullptr) : FHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  ~THandle() { Close(); }
  THandle(const THandle&) = delete;
  THandle& operator=(const THandle&) = delete;
  HANDLE Get() const { return FHandle; }
  HANDLE* Out() { return &FHandle; }
  void Close() {
    if (FHandle != nullptr) ::CloseHandle(FHandle);
    FHandle = nullptr;
  }

 private:
  HANDLE FHandle;
};

bool IsFile(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool HasPathSeparator(const std::string& name) { return name.find_first_of("\\/:") != std::string::npos; }

// The file to start for a program name, the way the system's own search goes:
// a name with a path as it stands, otherwise the program's folder, the
// current folder, the system folders and PATH; ".exe" is tried when the name
// has no extension. Empty when there is none.
std::wstring FindProgram(const std::string& name) {
  if (name.empty()) return {};
  const std::wstring wide = Utf8ToWide(name);
  if (HasPathSeparator(name)) {
    if (IsFile(wide)) return wide;
    return IsFile(wide + L".exe") ? wide + L".exe" : std::wstring();
  }
  wchar_t found[32768];
  const DWORD length = ::SearchPathW(nullptr, wide.c_str(), L".exe", 32768, found, nullptr);
  if (length == 0 || length >= 32768) return {};
  return std::wstring(found, length);
}

// One argument quoted so that the C runtime's splitting (ucCommandLine.h)
// hands it back unchanged.
void AppendQuoted(std::wstring& line, const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// The child's output pipe: the read end stays here, the write end is the
// only handle the child inherits.
void CreateOutputPipe(THandle& readEnd, THandle& writeEnd) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  if (!::CreatePipe(readEnd.Out(), writeEnd.Out(), &inheritable, 0)) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "CreatePipe");
  }
  ::SetHandleInformation(readEnd.Get(), HANDLE_FLAG_INHERIT, 0);
}

// A list of the handles a child may inherit, so that it gets the pipe and
// the null device and none of this process's other inheritable handles.
class TInheritList {
 public:
  explicit TInheritList(HANDLE* handles, std::size_t count) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    FBuffer.resize(size);
    FList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(FBuffer.data());
    FReady = ::InitializeProcThreadAttributeList(FList, 1, 0, &size) &&
             ::UpdateProcThreadAttribute(FList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                         count * sizeof(HANDLE), nullptr, nullptr);
  }
  ~TInheritList() {
    if (FReady) ::DeleteProcThreadAttributeList(FList);
  }
  TInheritList(const TInheritList&) = delete;
  TInheritList& operator=(const TInheritList&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST Get() const { return FReady ? FList : nullptr; }

 private:
  std::vector<unsigned char> FBuffer;
  LPPROC_THREAD_ATTRIBUTE_LIST FList = nullptr;
  bool FReady = false;
};

struct TPipeReader {
  HANDLE Pipe;
  std::string Output;

  static DWORD WINAPI Run(void* self) {
    auto* reader = static_cast<TPipeReader*>(self);
    std::vector<char> buffer(ReadChunk);
    DWORD got = 0;
    // A failed read is the end of the output (the last write end closed, or
    // the read cancelled); what was read stays.
    while (::ReadFile(reader->Pipe, buffer.data(), ReadChunk, &got, nullptr) && got > 0) {
      reader->Output.append(buffer.data(), got);
    }
    return 0;
  }
};

}  // namespace

bool ProgramExists(const std::string& Program) { return !FindProgram(Program).empty(); }

TProcessRun RunProgram(const std::string& Program, const std::vector<std::string>& Arguments,
                       const std::string& WorkingFolder, std::chrono::milliseconds TimeOut) {
  TProcessRun run;
  THandle readEnd;
  THandle writeEnd;
  CreateOutputPipe(readEnd, writeEnd);

  const std::wstring file = FindProgram(Program);
  if (file.empty()) {
    run.StartError = ERROR_FILE_NOT_FOUND;
    return run;
  }
  std::wstring commandLine;
  AppendQuoted(commandLine, Utf8ToWide(Program));
  for (const std::string& argument : Arguments) {
    commandLine += L' ';
    AppendQuoted(commandLine, Utf8ToWide(argument));
  }

  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  THandle nullInput(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                  OPEN_EXISTING, 0, nullptr));
  HANDLE inherited[2] = {writeEnd.Get(), nullInput.Get()};
  TInheritList inheritList(inherited, nullInput.Get() != nullptr ? 2 : 1);

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.StartupInfo.wShowWindow = SW_HIDE;
  startup.StartupInfo.hStdInput = nullInput.Get();
  startup.StartupInfo.hStdOutput = writeEnd.Get();
  startup.StartupInfo.hStdError = writeEnd.Get();
  startup.lpAttributeList = inheritList.Get();

  // A job holds the program and whatever it starts, so that a time-out ends
  // them all, and so does this process's end.
  THandle job(::CreateJobObjectW(nullptr, nullptr));
  if (job.Get() != nullptr) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(job.Get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }

  const std::wstring folder = Utf8ToWide(WorkingFolder);
  PROCESS_INFORMATION process{};
  const DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT |
                      (startup.lpAttributeList != nullptr ? EXTENDED_STARTUPINFO_PRESENT : 0);
  if (!::CreateProcessW(file.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags, nullptr,
                        folder.empty() ? nullptr : folder.c_str(), &startup.StartupInfo, &process)) {
    run.StartError = static_cast<int>(::GetLastError());
    return run;
  }
  THandle processHandle(process.hProcess);
  THandle threadHandle(process.hThread);
  if (job.Get() != nullptr) ::AssignProcessToJobObject(job.Get(), processHandle.Get());
  ::ResumeThread(threadHandle.Get());
  // Only the child holds the write end now, so the pipe reports its end once
  // the child (and whatever it passed the end on to) has closed it.
  writeEnd.Close();
  nullInput.Close();

  // Blocking reads on a thread of their own; this thread keeps the clock.
  TPipeReader reader{readEnd.Get(), {}};
  THandle readerThread(::CreateThread(nullptr, 0, &TPipeReader::Run, &reader, 0, nullptr));
  if (readerThread.Get() == nullptr) {
    ::TerminateJobObject(job.Get(), 1);
    ::TerminateProcess(processHandle.Get(), 1);
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "CreateThread");
  }

  const bool limited = TimeOut.count() > 0 && TimeOut < LongestTimeOut;
  const SteadyClock::time_point deadline = limited ? SteadyClock::now() + TimeOut : SteadyClock::time_point::max();
  const auto waitFor = [&](HANDLE handle) {
    if (!limited) return ::WaitForSingleObject(handle, INFINITE) == WAIT_OBJECT_0;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    return ::WaitForSingleObject(handle, static_cast<DWORD>(std::max<long long>(left, 0))) == WAIT_OBJECT_0;
  };
  const bool ended = waitFor(processHandle.Get()) && waitFor(readerThread.Get());
  if (!ended) {
    // Ending the job closes every write end, which ends the reader's read.
    if (job.Get() != nullptr) ::TerminateJobObject(job.Get(), 1);
    ::TerminateProcess(processHandle.Get(), 1);
    ::WaitForSingleObject(processHandle.Get(), INFINITE);
    // A process that left the job may still hold the write end.
    if (::WaitForSingleObject(readerThread.Get(), 1000) != WAIT_OBJECT_0) ::CancelSynchronousIo(readerThread.Get());
  }
  ::WaitForSingleObject(readerThread.Get(), INFINITE);
  run.Output = std::move(reader.Output);
  if (!ended) {
    run.Status.End = TProcessEnd::TimedOut;
    return run;
  }
  DWORD exitCode = 0;
  ::GetExitCodeProcess(processHandle.Get(), &exitCode);
  // Windows has no signals: a crash ends the program with an exception code
  // as its exit status, which is reported as it stands.
  run.Status.End = TProcessEnd::Exited;
  run.Status.ExitStatus = static_cast<int>(exitCode);
  return run;
}

}  // namespace kelvane
