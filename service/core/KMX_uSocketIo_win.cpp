#include "KMX_uSocketIo.h"

#include <winsock2.h>

namespace kelvane {
namespace {

SOCKET Handle(TSocketHandle socket) { return static_cast<SOCKET>(socket); }

bool WouldBlock() {
  const int error = ::WSAGetLastError();
  return error == WSAEWOULDBLOCK || error == WSAEINTR;
}

}  // namespace

// Winsock raises no signal for a peer that has gone away: the send fails.
int SendOnSocket(TSocketHandle socket, const char* data, int size, bool& wouldBlock) {
  const int sent = ::send(Handle(socket), data, size, 0);
  wouldBlock = sent == SOCKET_ERROR && WouldBlock();
  return sent == SOCKET_ERROR ? -1 : sent;
}

int ReceiveFromSocket(TSocketHandle socket, char* data, int size, bool& wouldBlock) {
  const int received = ::recv(Handle(socket), data, size, 0);
  wouldBlock = received == SOCKET_ERROR && WouldBlock();
  return received == SOCKET_ERROR ? -1 : received;
}

}  // namespace kelvane
