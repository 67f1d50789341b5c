/*
 * POSIX send and recv for the socket BIO. A failure is returned as -1, with the flag telling
 * whether it was only a would-block.
 */
#include "KMX_uSocketIo.h"

#include <sys/socket.h>

#include <cerrno>

namespace kelvane {
namespace {

int Descriptor(TSocketHandle socket) { return static_cast<int>(socket); }

// An interrupted call counts as a would-block, so it is simply tried again once the socket is
// ready.
bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

}  // namespace

int SendOnSocket(TSocketHandle socket, const char* data, int size, bool& wouldBlock) {
  // MSG_NOSIGNAL: a peer that has gone away answers EPIPE, not SIGPIPE.
  const ssize_t sent = ::send(Descriptor(socket), data, static_cast<size_t>(size), MSG_NOSIGNAL);
  // errno is looked at only when the call failed; on success the flag is false.
  wouldBlock = sent < 0 && WouldBlock(errno);
  return static_cast<int>(sent);
}

int ReceiveFromSocket(TSocketHandle socket, char* data, int size, bool& wouldBlock) {
  const ssize_t received = ::recv(Descriptor(socket), data, static_cast<size_t>(size), 0);
  wouldBlock = received < 0 && WouldBlock(errno);
  return static_cast<int>(received);
}

}  // namespace kelvane
