#include "ucAppRoleChannel.h"

// Channels are Windows named pipes in message mode. A name that is not a
// pipe path ("\\.\pipe\...") is taken as the pipe's name below that folder.
// The server keeps one pipe instance for its whole life and puts it back to
// listening as soon as a client is done, so the name is never free while its
// owner runs and a client may hand over its message while the server is busy
// elsewhere; the pipe goes with the process, however that ends. A second
// client waits until the first one's message has been read.

#include <windows.h>

#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "ucOpenSecurity_win.h"
#include "ucWindowsText.h"

namespace kelvane {
namespace {

// How long a connected client may take to send its message.
constexpr DWORD ClientSendTimeoutMs = 1000;
// How often a send retries while every instance of the pipe is busy, and how
// long each wait for a free one lasts.
constexpr int BusyRetries = 100;
constexpr DWORD BusyWaitMs = 10;
// The pipe's buffers: a message is 36 bytes; room for a few.
constexpr DWORD PipeBufferSize = 4096;

std::wstring PipePath(const std::string& name) {
  return Utf8ToWide(name.rfind("\\\\.\\pipe\\", 0) == 0 ? name : "\\\\.\\pipe\\" + name);
}

class THandle {
 public:
  explicit THandle(HANDLE handle = nullptr) : FHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  ~THandle() { Reset(); }
  THandle(const THandle&) = delete;
  THandle& operator=(const THandle&) = delete;
  HANDLE Get() const { return FHandle; }
  void Reset(HANDLE handle = nullptr) {
    if (FHandle != nullptr) ::CloseHandle(FHandle);
    FHandle = handle == INVALID_HANDLE_VALUE ? nullptr : handle;
  }

 private:
  HANDLE FHandle;
};

[[noreturn]] void ThrowChannelError(const std::string& name) {
  throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "cannot create channel " + name);
}

}  // namespace

struct TChannelServer::Impl {
  THandle Pipe;
  THandle Stop;
  THandle ConnectDone;
  THandle ReadDone;
  std::atomic<bool> Stopped{false};
  // The instance's wait for its next client, started by Listen. Lives here,
  // not on a stack: the system writes to it when a client comes.
  OVERLAPPED Connect{};
  bool Listening = false;  // Connect is under way or a client is there
  bool ConnectedAtOnce = false;  // the client was there before Connect began

  ~Impl() {
    if (Listening && !ConnectedAtOnce) {
      ::CancelIoEx(Pipe.Get(), &Connect);
      DWORD ignored = 0;
      ::GetOverlappedResult(Pipe.Get(), &Connect, &ignored, TRUE);
    }
  }

  // Waits for an overlapped operation or the stop; false when stopped (the
  // operation is then cancelled) or the wait timed out.
  bool Await(OVERLAPPED& io, DWORD timeoutMs, bool& stopped) {
    HANDLE waits[2] = {io.hEvent, Stop.Get()};
    const DWORD woke = ::WaitForMultipleObjects(2, waits, FALSE, timeoutMs);
    if (woke == WAIT_OBJECT_0) return true;
    stopped = woke == WAIT_OBJECT_0 + 1;
    ::CancelIoEx(Pipe.Get(), &io);
    DWORD ignored = 0;
    ::GetOverlappedResult(Pipe.Get(), &io, &ignored, TRUE);
    return false;
  }

  // Puts the instance to waiting for the next client.
  void Listen() {
    for (;;) {
      Connect = OVERLAPPED{};
      Connect.hEvent = ConnectDone.Get();
      ::ResetEvent(Connect.hEvent);
      const DWORD error = ::ConnectNamedPipe(Pipe.Get(), &Connect) ? ERROR_PIPE_CONNECTED : ::GetLastError();
      if (error == ERROR_IO_PENDING) {
        Listening = true;
        ConnectedAtOnce = false;
        return;
      }
      if (error == ERROR_PIPE_CONNECTED) {
        // A client came between the last disconnect and this call.
        Listening = true;
        ConnectedAtOnce = true;
        ::SetEvent(Connect.hEvent);
        return;
      }
      if (error != ERROR_NO_DATA) {
        // ReceiveOne tries again.
        Listening = false;
        return;
      }
      // A client that came and went before the wait began.
      ::DisconnectNamedPipe(Pipe.Get());
    }
  }

  // Ends the current client's visit and listens for the next one.
  void NextClient() {
    ::DisconnectNamedPipe(Pipe.Get());
    Listening = false;
    Listen();
  }
};

TChannelServer::TChannelServer(const std::string& name) : FImpl(std::make_unique<Impl>()) {
  static TOpenSecurity open;
  // The first instance of the name only: a name already served is refused.
  FImpl->Pipe.Reset(::CreateNamedPipeW(PipePath(name).c_str(),
                                       PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                       PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, PipeBufferSize,
                                       PipeBufferSize, 30, &open.Attributes));
  if (FImpl->Pipe.Get() == nullptr) ThrowChannelError(name);
  FImpl->Stop.Reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  FImpl->ConnectDone.Reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  FImpl->ReadDone.Reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (FImpl->Stop.Get() == nullptr || FImpl->ConnectDone.Get() == nullptr || FImpl->ReadDone.Get() == nullptr) {
    ThrowChannelError(name);
  }
  FImpl->Listen();
}

TChannelServer::~TChannelServer() = default;

TChannelServer::TReceiveResult TChannelServer::ReceiveOne(std::string& message, std::size_t maxSize) {
  message.clear();
  if (FImpl->Stopped) return TReceiveResult::Stopped;
  HANDLE pipe = FImpl->Pipe.Get();
  bool stopped = false;

  if (!FImpl->Listening) {
    FImpl->Listen();
    if (!FImpl->Listening) return TReceiveResult::NoMessage;
  }
  if (!FImpl->Await(FImpl->Connect, INFINITE, stopped)) {
    // The wait was cancelled: the instance listens again on the next call.
    FImpl->Listening = false;
    return stopped ? TReceiveResult::Stopped : TReceiveResult::NoMessage;
  }
  DWORD ignored = 0;
  if (!FImpl->ConnectedAtOnce && !::GetOverlappedResult(pipe, &FImpl->Connect, &ignored, FALSE)) {
    FImpl->NextClient();
    return TReceiveResult::NoMessage;
  }
  if (FImpl->Stopped) {
    FImpl->NextClient();
    return TReceiveResult::Stopped;
  }

  std::vector<char> buffer(maxSize > 0 ? maxSize : 1);
  OVERLAPPED read{};
  read.hEvent = FImpl->ReadDone.Get();
  ::ResetEvent(read.hEvent);
  DWORD got = 0;
  DWORD error = ::ReadFile(pipe, buffer.data(), static_cast<DWORD>(maxSize), nullptr, &read) ? 0 : ::GetLastError();
  // A client that connects and stays silent must not block the channel.
  if (error == ERROR_IO_PENDING && !FImpl->Await(read, ClientSendTimeoutMs, stopped)) {
    error = ERROR_TIMEOUT;
  } else if (error == 0 || error == ERROR_MORE_DATA || error == ERROR_IO_PENDING) {
    // The count of a read that ended, at once or later (a cut message ends
    // with ERROR_MORE_DATA), is in its OVERLAPPED.
    error = ::GetOverlappedResult(pipe, &read, &got, FALSE) ? 0 : ::GetLastError();
  }
  FImpl->NextClient();
  if (stopped) return TReceiveResult::Stopped;
  // A longer message is cut and still counts as received.
  if ((error == 0 || error == ERROR_MORE_DATA) && got > 0) {
    message.assign(buffer.data(), got);
    return TReceiveResult::Message;
  }
  return TReceiveResult::NoMessage;
}

void TChannelServer::Stop() {
  FImpl->Stopped = true;
  ::SetEvent(FImpl->Stop.Get());
}

bool ChannelExists(const std::string& name) {
  // A visit that sends nothing, as on Linux: the server sees a client come
  // and go. Any answer but "no such pipe" counts as a taken name (a busy
  // pipe exists): it is safer to skip a name than to share one.
  HANDLE pipe = ::CreateFileW(PipePath(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                              nullptr);
  if (pipe != INVALID_HANDLE_VALUE) {
    ::CloseHandle(pipe);
    return true;
  }
  return ::GetLastError() != ERROR_FILE_NOT_FOUND;
}

bool SendChannelMessage(const std::string& name, const std::string& message) {
  const std::wstring path = PipePath(name);
  THandle pipe;
  for (int attempt = 0;; ++attempt) {
    pipe.Reset(::CreateFileW(path.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0,
                             nullptr));
    if (pipe.Get() != nullptr) break;
    if (::GetLastError() != ERROR_PIPE_BUSY || attempt >= BusyRetries) return false;
    ::WaitNamedPipeW(path.c_str(), BusyWaitMs);
  }
  DWORD written = 0;
  return ::WriteFile(pipe.Get(), message.data(), static_cast<DWORD>(message.size()), &written, nullptr) &&
         written == message.size();
}

}  // namespace kelvane
