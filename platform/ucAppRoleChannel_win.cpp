#include "ucAppRoleChannel.h"

// Channels are Windows named pipes in message mode. A name that is not a
// pipe path ("\\.\pipe\...") is taken as the pipe's name below that folder.
// The server keeps one pipe instance for its whole life and reconnects it
// after each client, so the name is never free while its owner runs; the
// pipe goes with the process, however that ends.

#include <windows.h>

#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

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

// A descriptor with no access list: the service's system account and a
// desktop user's process reach each other's pipes.
struct TOpenSecurity {
  SECURITY_DESCRIPTOR Descriptor{};
  SECURITY_ATTRIBUTES Attributes{};
  TOpenSecurity() {
    ::InitializeSecurityDescriptor(&Descriptor, SECURITY_DESCRIPTOR_REVISION);
    ::SetSecurityDescriptorDacl(&Descriptor, TRUE, nullptr, FALSE);
    Attributes = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), &Descriptor, FALSE};
  }
};

[[noreturn]] void ThrowChannelError(const std::string& name) {
  throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "cannot create channel " + name);
}

}  // namespace

struct TChannelServer::Impl {
  THandle Pipe;
  THandle Stop;
  THandle IoDone;
  std::atomic<bool> Stopped{false};

  // Waits for an overlapped operation or the stop; false when stopped (the
  // operation is then cancelled) or the wait timed out.
  bool Await(OVERLAPPED& io, DWORD timeoutMs, bool& stopped) {
    HANDLE waits[2] = {IoDone.Get(), Stop.Get()};
    const DWORD woke = ::WaitForMultipleObjects(2, waits, FALSE, timeoutMs);
    if (woke == WAIT_OBJECT_0) return true;
    stopped = woke == WAIT_OBJECT_0 + 1;
    ::CancelIoEx(Pipe.Get(), &io);
    DWORD ignored = 0;
    ::GetOverlappedResult(Pipe.Get(), &io, &ignored, TRUE);
    return false;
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
  FImpl->IoDone.Reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (FImpl->Stop.Get() == nullptr || FImpl->IoDone.Get() == nullptr) ThrowChannelError(name);
}

TChannelServer::~TChannelServer() = default;

TChannelServer::TReceiveResult TChannelServer::ReceiveOne(std::string& message, std::size_t maxSize) {
  message.clear();
  if (FImpl->Stopped) return TReceiveResult::Stopped;
  HANDLE pipe = FImpl->Pipe.Get();
  bool stopped = false;

  OVERLAPPED connect{};
  connect.hEvent = FImpl->IoDone.Get();
  ::ResetEvent(connect.hEvent);
  if (!::ConnectNamedPipe(pipe, &connect)) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_IO_PENDING) {
      if (!FImpl->Await(connect, INFINITE, stopped)) return stopped ? TReceiveResult::Stopped : TReceiveResult::NoMessage;
      DWORD ignored = 0;
      if (!::GetOverlappedResult(pipe, &connect, &ignored, FALSE)) {
        ::DisconnectNamedPipe(pipe);
        return TReceiveResult::NoMessage;
      }
    } else if (error != ERROR_PIPE_CONNECTED) {
      // A client that came and went before the wait began.
      ::DisconnectNamedPipe(pipe);
      return TReceiveResult::NoMessage;
    }
  }
  if (FImpl->Stopped) {
    ::DisconnectNamedPipe(pipe);
    return TReceiveResult::Stopped;
  }

  std::vector<char> buffer(maxSize > 0 ? maxSize : 1);
  OVERLAPPED read{};
  read.hEvent = FImpl->IoDone.Get();
  ::ResetEvent(read.hEvent);
  DWORD got = 0;
  bool ok = ::ReadFile(pipe, buffer.data(), static_cast<DWORD>(maxSize), &got, &read) != 0;
  DWORD error = ok ? 0 : ::GetLastError();
  if (!ok && error == ERROR_IO_PENDING) {
    // A client that connects and stays silent must not block the channel.
    if (FImpl->Await(read, ClientSendTimeoutMs, stopped)) {
      ok = ::GetOverlappedResult(pipe, &read, &got, FALSE) != 0;
      error = ok ? 0 : ::GetLastError();
    } else {
      error = ERROR_TIMEOUT;
    }
  }
  // Back to waiting for the next client, on the same instance.
  ::DisconnectNamedPipe(pipe);
  if (stopped) return TReceiveResult::Stopped;
  // A longer message is cut and still counts as received.
  if ((ok || error == ERROR_MORE_DATA) && got > 0) {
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
