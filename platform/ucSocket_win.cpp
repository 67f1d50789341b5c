#include "ucSocket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "ucWindowsText.h"
#include "ucWinsock_win.h"

namespace kelvane {

namespace {

// The sockets of one thread that asked for notifications, by a number that is
// never reused, so a handler that closes or destroys a socket cannot leave a
// dangling entry behind for the rest of a dispatch pass.
struct TSocketRegistry {
  std::map<std::uint64_t, TPlatformSocket::Impl*> Sockets;
  std::uint64_t LastId = 0;
};

TSocketRegistry& ThreadRegistry() {
  thread_local TSocketRegistry registry;
  return registry;
}

bool IsWouldBlock(int error) {
  return error == WSAEWOULDBLOCK || error == WSAEINTR;
}

// Readiness as select() reports it, in poll's words.
constexpr short ReadyRead = 1;
constexpr short ReadyWrite = 2;
constexpr short ReadyError = 4;

bool IsInvalidDomain(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!name.empty() && name.back() == '.') {
    name.pop_back();
  }
  const std::string suffix = ".invalid";
  return name == "invalid" ||
         (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0);
}

}  // namespace

struct TPlatformSocket::Impl {
  SOCKET Fd = INVALID_SOCKET;
  std::uint64_t Id = 0;
  TSocketRegistry* Registry = nullptr;
  TSocketNotificationHandler Handler;
  bool Started = false;     // Connect has been called
  bool Connecting = false;  // the connect notification is still due
  bool ReadArmed = false;
  bool WriteArmed = false;
  bool Finished = false;    // no further notifications (closed or failed)

  ~Impl() { Close(); }

  void Unregister() {
    if (Registry != nullptr) {
      Registry->Sockets.erase(Id);
      Registry = nullptr;
    }
  }

  void Close() {
    Unregister();
    if (Fd != INVALID_SOCKET) {
      ::closesocket(Fd);
      Fd = INVALID_SOCKET;
    }
    Handler = nullptr;
    Started = Connecting = ReadArmed = WriteArmed = Finished = false;
  }
};

namespace {

TPlatformSocket::Impl* FindSocket(std::uint64_t id) {
  auto& sockets = ThreadRegistry().Sockets;
  const auto found = sockets.find(id);
  return found == sockets.end() ? nullptr : found->second;
}

// The handler is copied first: it may close or destroy its own socket.
void Notify(TPlatformSocket::Impl& socket, TSocketNotification notification, int error) {
  const TSocketNotificationHandler handler = socket.Handler;
  if (handler) {
    handler(notification, error);
  }
}

void Dispatch(std::uint64_t id, short revents) {
  TPlatformSocket::Impl* socket = FindSocket(id);
  if (socket == nullptr) {
    return;
  }
  if (socket->Connecting) {
    int error = 0;
    int length = sizeof error;
    if (::getsockopt(socket->Fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) {
      error = ::WSAGetLastError();
    }
    // A failed attempt shows only as an exception; its code may be gone.
    if (error == 0 && (revents & ReadyError) != 0) error = WSAECONNREFUSED;
    socket->Connecting = false;
    if (error != 0) {
      socket->Finished = true;
      Notify(*socket, TSocketNotification::Connect, error);
      return;
    }
    socket->WriteArmed = true;
    Notify(*socket, TSocketNotification::Connect, 0);
    socket = FindSocket(id);
    if (socket != nullptr && socket->WriteArmed) {
      socket->WriteArmed = false;
      Notify(*socket, TSocketNotification::Write, 0);
    }
    // Data that is already waiting is announced on the next pass.
    return;
  }
  if ((revents & ReadyWrite) != 0 && socket->WriteArmed) {
    socket->WriteArmed = false;
    Notify(*socket, TSocketNotification::Write, 0);
    socket = FindSocket(id);
    if (socket == nullptr) {
      return;
    }
  }
  if (socket->ReadArmed && (revents & (ReadyRead | ReadyError)) != 0) {
    // A look at the next byte tells data from the peer's close, and a close
    // is announced only once everything before it has been read.
    char probe = 0;
    const int peeked = ::recv(socket->Fd, &probe, 1, MSG_PEEK);
    const int error = peeked < 0 ? ::WSAGetLastError() : 0;
    if (peeked > 0) {
      socket->ReadArmed = false;
      Notify(*socket, TSocketNotification::Read, 0);
    } else if (peeked == 0) {
      socket->Finished = true;
      Notify(*socket, TSocketNotification::Close, 0);
    } else if (!IsWouldBlock(error)) {
      socket->Finished = true;
      Notify(*socket, TSocketNotification::Close, error);
    }
    return;
  }
  if ((revents & ReadyError) != 0) {
    // A broken connection whose handler has not read yet: stop watching for
    // writability, or select would report the error again at once, forever.
    // The next send or receive reports the failure.
    socket->WriteArmed = false;
  }
}

}  // namespace

bool StartSocketLibrary() {
  return EnsureWinsock();
}

bool LookupName(const std::string& hostName, TIPv4Address& address) {
  if (hostName.empty() || IsInvalidDomain(hostName) || !EnsureWinsock()) {
    return false;
  }
  addrinfo hints {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  if (::getaddrinfo(hostName.c_str(), nullptr, &hints, &results) != 0 || results == nullptr) {
    return false;
  }
  bool found = false;
  for (const addrinfo* entry = results; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET && entry->ai_addr != nullptr) {
      sockaddr_in ipv4 {};
      std::memcpy(&ipv4, entry->ai_addr, sizeof ipv4);
      std::memcpy(address.Octets.data(), &ipv4.sin_addr.s_addr, 4);
      found = true;
      break;
    }
  }
  ::freeaddrinfo(results);
  return found;
}

bool ParseIPv4(const std::string& text, TIPv4Address& address) {
  in_addr parsed {};
  if (::inet_pton(AF_INET, text.c_str(), &parsed) != 1) {
    return false;
  }
  std::memcpy(address.Octets.data(), &parsed.s_addr, 4);
  return true;
}

std::string FormatIPv4(const TIPv4Address& address) {
  const auto& o = address.Octets;
  return std::to_string(o[0]) + "." + std::to_string(o[1]) + "." + std::to_string(o[2]) + "." +
         std::to_string(o[3]);
}

const int SocketErrorConnectionRefused = WSAECONNREFUSED;

std::string SocketErrorText(int error) {
  return WindowsErrorText(static_cast<unsigned long>(error));
}

void ProcessSocketNotifications(int timeoutMs) {
  // select() rather than WSAPoll: WSAPoll does not report a connection
  // attempt that failed. A thread has a handful of sockets, far below the
  // set's size.
  fd_set readable;
  fd_set writable;
  fd_set failed;
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  std::vector<std::pair<std::uint64_t, SOCKET>> watched;
  for (const auto& [id, socket] : ThreadRegistry().Sockets) {
    if (!socket->Started || socket->Finished || watched.size() >= FD_SETSIZE) {
      continue;
    }
    bool any = false;
    if (socket->Connecting) {
      FD_SET(socket->Fd, &writable);
      FD_SET(socket->Fd, &failed);
      any = true;
    } else {
      if (socket->ReadArmed) {
        FD_SET(socket->Fd, &readable);
        any = true;
      }
      if (socket->WriteArmed) {
        FD_SET(socket->Fd, &writable);
        any = true;
      }
    }
    if (any) {
      watched.emplace_back(id, socket->Fd);
    }
  }
  if (watched.empty()) {
    // select() refuses empty sets on Windows.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::max(timeoutMs, 0)));
    return;
  }
  timeval wait {};
  wait.tv_sec = std::max(timeoutMs, 0) / 1000;
  wait.tv_usec = (std::max(timeoutMs, 0) % 1000) * 1000;
  if (::select(0, &readable, &writable, &failed, &wait) <= 0) {
    return;
  }
  for (const auto& [id, fd] : watched) {
    short revents = 0;
    if (FD_ISSET(fd, &readable)) revents |= ReadyRead;
    if (FD_ISSET(fd, &writable)) revents |= ReadyWrite;
    if (FD_ISSET(fd, &failed)) revents |= ReadyError;
    if (revents != 0) {
      Dispatch(id, revents);
    }
  }
}

TPlatformSocket::TPlatformSocket() : FImpl(std::make_unique<Impl>()) {}

TPlatformSocket::~TPlatformSocket() = default;

bool TPlatformSocket::Create() {
  Close();
  if (!EnsureWinsock()) {
    return false;
  }
  // Not inheritable: a program the tool starts must not keep it open.
  FImpl->Fd = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  return FImpl->Fd != INVALID_SOCKET;
}

bool TPlatformSocket::IsOpen() const {
  return FImpl->Fd != INVALID_SOCKET;
}

bool TPlatformSocket::Select(TSocketNotificationHandler handler) {
  if (FImpl->Fd == INVALID_SOCKET) {
    return false;
  }
  u_long nonBlocking = 1;
  if (::ioctlsocket(FImpl->Fd, FIONBIO, &nonBlocking) != 0) {
    return false;
  }
  FImpl->Unregister();
  auto& registry = ThreadRegistry();
  FImpl->Id = ++registry.LastId;
  FImpl->Registry = &registry;
  registry.Sockets[FImpl->Id] = FImpl.get();
  FImpl->Handler = std::move(handler);
  FImpl->ReadArmed = true;
  return true;
}

TSocketIo TPlatformSocket::Connect(const TIPv4Address& address, std::uint16_t port) {
  TSocketIo result;
  sockaddr_in target {};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  std::memcpy(&target.sin_addr.s_addr, address.Octets.data(), 4);
  const int connected = ::connect(FImpl->Fd, reinterpret_cast<const sockaddr*>(&target), sizeof target);
  const int error = connected == 0 ? 0 : ::WSAGetLastError();
  if (connected == 0 || error == WSAEWOULDBLOCK || error == WSAEINPROGRESS) {
    // Even a connection made at once is announced by the connect
    // notification, so callers see one order of events.
    FImpl->Started = true;
    FImpl->Connecting = true;
    return result;
  }
  result.Count = -1;
  result.Error = error;
  return result;
}

TSocketIo TPlatformSocket::Receive(char* buffer, std::size_t size) {
  TSocketIo result;
  FImpl->ReadArmed = true;
  const int received = ::recv(FImpl->Fd, buffer, static_cast<int>(std::min<std::size_t>(size, INT_MAX)), 0);
  if (received < 0) {
    result.Count = -1;
    result.Error = ::WSAGetLastError();
    result.WouldBlock = IsWouldBlock(result.Error);
    if (result.WouldBlock) {
      result.Error = 0;
    }
    return result;
  }
  result.Count = static_cast<long>(received);
  return result;
}

TSocketIo TPlatformSocket::Send(const char* data, std::size_t size) {
  TSocketIo result;
  const int sent = ::send(FImpl->Fd, data, static_cast<int>(std::min<std::size_t>(size, INT_MAX)), 0);
  if (sent < 0) {
    result.Count = -1;
    result.Error = ::WSAGetLastError();
    result.WouldBlock = IsWouldBlock(result.Error);
    if (result.WouldBlock) {
      result.Error = 0;
      FImpl->WriteArmed = true;
    }
    return result;
  }
  result.Count = static_cast<long>(sent);
  return result;
}

bool TPlatformSocket::LocalEndpoint(TIPv4Address& address, std::uint16_t& port) const {
  if (FImpl->Fd == INVALID_SOCKET) {
    return false;
  }
  sockaddr_in local {};
  int length = sizeof local;
  if (::getsockname(FImpl->Fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET) {
    return false;
  }
  std::memcpy(address.Octets.data(), &local.sin_addr.s_addr, 4);
  port = ntohs(local.sin_port);
  return true;
}

void TPlatformSocket::Close() {
  FImpl->Close();
}

}  // namespace kelvane
