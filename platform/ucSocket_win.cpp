/*
 * Implements the system-specific socket calls with Winsock, for ucSocket.cpp's notification logic.
 * A handle is a SOCKET held as an intptr_t, and any call that fails becomes a TCall holding -1 and
 * WSAGetLastError's code. Sizes are clamped to int, the type of Winsock's lengths. Wait uses
 * select, and it also puts connect attempts in the exception set, where Winsock shows a failed
 * non-blocking connect. Start hands over to EnsureWinsock, so every call that needs the library is
 * preceded by a started Winsock.
 */
#include "ucSocketSystem.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

#include "ucWindowsText.h"
#include "ucWinsock_win.h"

namespace kelvane {

namespace socket_system {

namespace {

SOCKET Socket(THandle handle) {
  return static_cast<SOCKET>(handle);
}

int Length(std::size_t size) {
  // For example, a 3221225472-byte send asks for only 2147483647 bytes; the caller sees a partial
  // count and sends the rest later.
  return static_cast<int>(std::min<std::size_t>(size, INT_MAX));
}

TCall Result(int result) {
  // The error code is read at once, before another Winsock call on this thread can replace it.
  return result < 0 ? TCall {-1, ::WSAGetLastError()} : TCall {result, 0};
}

}  // namespace

bool Start() {
  return EnsureWinsock();
}

THandle Open() {
  // Not inheritable: a program the tool starts must not keep it open.
  const SOCKET socket =
      ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  return socket == INVALID_SOCKET ? NoHandle : static_cast<THandle>(socket);
}

void Close(THandle handle) {
  ::closesocket(Socket(handle));
}

bool MakeNonBlocking(THandle handle) {
  u_long nonBlocking = 1;
  // FIONBIO with a nonzero value turns on non-blocking mode; 0 from ioctlsocket means success.
  return ::ioctlsocket(Socket(handle), FIONBIO, &nonBlocking) == 0;
}

bool IsWouldBlock(int error) {
  // WSAEINTR counts like a would-block, so the call is repeated on a later pass.
  return error == WSAEWOULDBLOCK || error == WSAEINTR;
}

bool StartConnect(THandle handle, const TIPv4Address& address, std::uint16_t port, int& error) {
  sockaddr_in target {};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  std::memcpy(&target.sin_addr.s_addr, address.Octets.data(), 4);
  if (::connect(Socket(handle), reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) {
    return true;
  }
  error = ::WSAGetLastError();
  // Winsock reports a non-blocking connect under way as WSAEWOULDBLOCK where POSIX uses
  // EINPROGRESS; both count as started here.
  return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS;
}

int ConnectOutcome(THandle handle, bool failedSignalled) {
  int error = 0;
  int length = sizeof error;
  if (::getsockopt(Socket(handle), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) {
    error = ::WSAGetLastError();
  }
  // A failed attempt shows only as an exception; its code may be gone.
  return error == 0 && failedSignalled ? WSAECONNREFUSED : error;
}

TCall Receive(THandle handle, char* buffer, std::size_t size) {
  // A result of 0 means the peer closed gracefully, which Dispatch's peek also relies on.
  return Result(::recv(Socket(handle), buffer, Length(size), 0));
}

TCall Peek(THandle handle) {
  char probe = 0;
  // The same one-byte peek as on POSIX: 1 is data, 0 is a close, -1 with WSAEWOULDBLOCK is nothing
  // yet.
  return Result(::recv(Socket(handle), &probe, 1, MSG_PEEK));
}

TCall Send(THandle handle, const char* data, std::size_t size) {
  return Result(::send(Socket(handle), data, Length(size), 0));
}

bool LocalEndpoint(THandle handle, TIPv4Address& address, std::uint16_t& port) {
  sockaddr_in local {};
  int length = sizeof local;
  // Only an IPv4 address fits the four octets.
  if (::getsockname(Socket(handle), reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET) {
    return false;
  }
  std::memcpy(address.Octets.data(), &local.sin_addr.s_addr, 4);
  port = ntohs(local.sin_port);
  return true;
}

std::vector<TIPv4Address> Resolve(const std::string& hostName) {
  ADDRINFOW hints {};
  hints.ai_family = AF_INET;
  // One socket type, or every address comes back once per type.
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* results = nullptr;
  std::vector<TIPv4Address> addresses;
  // The name is converted to UTF-16 for the wide lookup, so names outside the ANSI code page
  // resolve.
  if (::GetAddrInfoW(Utf8ToWide(hostName).c_str(), nullptr, &hints, &results) != 0) {
    return addresses;
  }
  for (const ADDRINFOW* entry = results; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET && entry->ai_addr != nullptr) {
      sockaddr_in ipv4 {};
      std::memcpy(&ipv4, entry->ai_addr, sizeof ipv4);
      std::memcpy(addresses.emplace_back().Octets.data(), &ipv4.sin_addr.s_addr, 4);
    }
  }
  ::FreeAddrInfoW(results);
  return addresses;
}

void Wait(std::vector<TWatch>& watched, int timeoutMs) {
  // select() rather than WSAPoll: WSAPoll does not report a connection
  // attempt that failed. A thread has a handful of sockets, far below the
  // set's size; any beyond it wait for a later pass.
  if (watched.empty()) {
    // select() refuses empty sets.
    std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
    return;
  }
  fd_set readable;
  fd_set writable;
  fd_set failed;
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  for (std::size_t i = 0; i < watched.size() && i < FD_SETSIZE; ++i) {
    const SOCKET socket = Socket(watched[i].Handle);
    if (watched[i].Read) FD_SET(socket, &readable);
    if (watched[i].Write || watched[i].Connect) FD_SET(socket, &writable);
    // Only connect attempts join the exception set, because a failed attempt shows there rather
    // than as writability.
    if (watched[i].Connect) FD_SET(socket, &failed);
  }
  timeval wait {};
  // For example, 2500 ms becomes 2 s and 500000 µs. Winsock ignores select's first argument.
  wait.tv_sec = timeoutMs / 1000;
  wait.tv_usec = (timeoutMs % 1000) * 1000;
  if (::select(0, &readable, &writable, &failed, &wait) <= 0) {
    return;
  }
  // Every watch is read back; one that was left out of the sets reads as not ready and waits for a
  // later pass.
  for (TWatch& watch : watched) {
    const SOCKET socket = Socket(watch.Handle);
    watch.Readable = FD_ISSET(socket, &readable) != 0;
    watch.Writable = FD_ISSET(socket, &writable) != 0;
    watch.Failed = FD_ISSET(socket, &failed) != 0;
  }
}

}  // namespace socket_system

const int SocketErrorConnectionRefused = WSAECONNREFUSED;

std::string SocketErrorText(int error) {
  // The Winsock code is looked up through the general Windows error text.
  return WindowsErrorText(static_cast<unsigned long>(error));
}

}  // namespace kelvane
