/*
 * Implements the system-specific socket calls with BSD sockets and poll, for ucSocket.cpp's
 * notification logic. Each call turns the integer handle into a file descriptor, and any call that
 * fails becomes a TCall holding -1 and errno. Nothing needs starting, and sockets are opened
 * close-on-exec. Wait maps each watch's connect, read and write interest onto poll events and
 * writes back what every descriptor reported.
 */
#include "ucSocketSystem.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelvane {

namespace socket_system {

namespace {

int Fd(THandle handle) {
  return static_cast<int>(handle);
}

// errno is read here, straight after the call, before anything else can overwrite it; a count of 0
// passes through, which for recv means the peer closed.
TCall Result(ssize_t result) {
  return result < 0 ? TCall {-1, errno} : TCall {static_cast<long>(result), 0};
}

}  // namespace

bool Start() {
  return true;
}

THandle Open() {
  // SOCK_CLOEXEC sets close-on-exec in the same call that creates the socket, so a program started
  // in between cannot inherit it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  return fd < 0 ? NoHandle : fd;
}

void Close(THandle handle) {
  ::close(Fd(handle));
}

bool MakeNonBlocking(THandle handle) {
  const int flags = ::fcntl(Fd(handle), F_GETFL, 0);
  return flags >= 0 && ::fcntl(Fd(handle), F_SETFL, flags | O_NONBLOCK) == 0;
}

bool IsWouldBlock(int error) {
  // An interrupted call counts as would-block, so it is repeated on a later pass rather than
  // reported as a failure.
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

bool StartConnect(THandle handle, const TIPv4Address& address, std::uint16_t port, int& error) {
  sockaddr_in target {};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  std::memcpy(&target.sin_addr.s_addr, address.Octets.data(), 4);
  if (::connect(Fd(handle), reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) {
    return true;
  }
  error = errno;
  // An immediate success leaves error untouched. An interrupted connect goes on in the background,
  // so it counts as started, like EINPROGRESS; ConnectOutcome later reads how it ended.
  return error == EINPROGRESS || error == EINTR;
}

int ConnectOutcome(THandle handle, bool /*failedSignalled*/) {
  int error = 0;
  socklen_t length = sizeof error;
  // SO_ERROR already holds the attempt's pending error after poll reports the end, so the wait's
  // failure flag is not needed here; 0 means connected.
  if (::getsockopt(Fd(handle), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
    error = errno;
  }
  return error;
}

TCall Receive(THandle handle, char* buffer, std::size_t size) {
  // MSG_DONTWAIT keeps this one call from blocking even if the socket itself is still blocking.
  return Result(::recv(Fd(handle), buffer, size, MSG_DONTWAIT));
}

TCall Peek(THandle handle) {
  // A one-byte peek: 1 means data is waiting, 0 means an orderly close, and -1 with EAGAIN means
  // nothing yet.
  char probe = 0;
  return Result(::recv(Fd(handle), &probe, 1, MSG_PEEK | MSG_DONTWAIT));
}

TCall Send(THandle handle, const char* data, std::size_t size) {
  // MSG_NOSIGNAL: a peer that has gone away must give an error, not SIGPIPE.
  return Result(::send(Fd(handle), data, size, MSG_NOSIGNAL | MSG_DONTWAIT));
}

bool LocalEndpoint(THandle handle, TIPv4Address& address, std::uint16_t& port) {
  sockaddr_in local {};
  socklen_t length = sizeof local;
  // Only an IPv4 address fits the four octets.
  if (::getsockname(Fd(handle), reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET) {
    return false;
  }
  std::memcpy(address.Octets.data(), &local.sin_addr.s_addr, 4);
  port = ntohs(local.sin_port);
  return true;
}

std::vector<TIPv4Address> Resolve(const std::string& hostName) {
  addrinfo hints {};
  hints.ai_family = AF_INET;
  // One socket type, or every address comes back once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  std::vector<TIPv4Address> addresses;
  if (::getaddrinfo(hostName.c_str(), nullptr, &hints, &results) != 0) {
    return addresses;
  }
  for (const addrinfo* entry = results; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET && entry->ai_addr != nullptr) {
      sockaddr_in ipv4 {};
      std::memcpy(&ipv4, entry->ai_addr, sizeof ipv4);
      std::memcpy(addresses.emplace_back().Octets.data(), &ipv4.sin_addr.s_addr, 4);
    }
  }
  ::freeaddrinfo(results);
  return addresses;
}

void Wait(std::vector<TWatch>& watched, int timeoutMs) {
  std::vector<pollfd> polled;
  polled.reserve(watched.size());
  for (const TWatch& watch : watched) {
    // A connect attempt is watched with POLLOUT because its end shows as writability. poll reports
    // POLLERR and POLLHUP without being asked.
    const short events = static_cast<short>((watch.Read ? POLLIN : 0) | (watch.Write || watch.Connect ? POLLOUT : 0));
    polled.push_back(pollfd {Fd(watch.Handle), events, 0});
  }
  // On a timeout (0) or an error (-1) every watch keeps its false readiness fields, so the caller
  // dispatches nothing.
  if (::poll(polled.data(), static_cast<nfds_t>(polled.size()), timeoutMs) <= 0) {
    return;
  }
  for (std::size_t i = 0; i < watched.size(); ++i) {
    watched[i].Readable = (polled[i].revents & POLLIN) != 0;
    watched[i].Writable = (polled[i].revents & POLLOUT) != 0;
    watched[i].Failed = (polled[i].revents & (POLLERR | POLLHUP)) != 0;
  }
}

}  // namespace socket_system

const int SocketErrorConnectionRefused = ECONNREFUSED;

std::string SocketErrorText(int error) {
  char buffer[256];
  // This is the strerror_r form that returns a pointer, either into buffer or to a fixed string;
  // it is copied into the result before buffer goes away.
  return ::strerror_r(error, buffer, sizeof buffer);
}

}  // namespace kelvane
