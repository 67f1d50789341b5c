/*
 * A BIO method of its own whose reads and writes go through SendOnSocket and ReceiveFromSocket,
 * with each BIO's socket, holding flag and held bytes kept as the BIO's data. NewSocketBio builds
 * the method once and sets the socket. HoldSocketBioWrites turns writes into appends to a buffer,
 * and SendHeldWrites drains that buffer, keeping whatever was not sent. Destroying the BIO frees
 * only its state.
 */
#include "KMX_uSocketBio.h"

#include <openssl/bio.h>

#include <algorithm>
#include <climits>
#include <new>
#include <string>

#include "KMX_uSocketIo.h"

namespace kelvane {
namespace {

struct TSocketBioState {
  TSocketHandle Socket = 0;
  bool Holding = false;
  std::string Held;
};

TSocketBioState& State(BIO* bio) { return *static_cast<TSocketBioState*>(::BIO_get_data(bio)); }

// The retry flags are cleared first, so OpenSSL reads a retry only from this call. A held write
// always reports the whole size as written.
int SocketWrite(BIO* bio, const char* data, int size) {
  ::BIO_clear_retry_flags(bio);
  TSocketBioState& state = State(bio);
  if (state.Holding) {
    state.Held.append(data, static_cast<std::size_t>(size));
    return size;
  }
  bool wouldBlock = false;
  const int sent = SendOnSocket(state.Socket, data, size, wouldBlock);
  // With the retry flag set, OpenSSL reports a wait for the socket instead of a failure.
  if (wouldBlock) ::BIO_set_retry_write(bio);
  return sent;
}

int SocketRead(BIO* bio, char* data, int size) {
  ::BIO_clear_retry_flags(bio);
  bool wouldBlock = false;
  const int received = ReceiveFromSocket(State(bio).Socket, data, size, wouldBlock);
  if (wouldBlock) ::BIO_set_retry_read(bio);
  return received;
}

// Every command but a flush answers 0, as not supported.
long SocketControl(BIO*, int command, long, void*) {
  // Writes go straight to the socket or wait for SendHeldWrites(): there is
  // nothing to flush.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int SocketCreate(BIO* bio) {
  auto* state = new (std::nothrow) TSocketBioState;
  if (state == nullptr) return 0;
  ::BIO_set_data(bio, state);
  ::BIO_set_init(bio, 1);
  return 1;
}

int SocketDestroy(BIO* bio) {
  // Only the state goes; the socket is left open.
  delete static_cast<TSocketBioState*>(::BIO_get_data(bio));
  ::BIO_set_data(bio, nullptr);
  return 1;
}

const BIO_METHOD* SocketMethod() {
  // A function-local static, built once even when several threads come here first. If BIO_meth_new
  // fails, it stays null and every NewSocketBio returns nullptr.
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = ::BIO_meth_new(::BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                   "kelvane socket");
    if (m != nullptr) {
      ::BIO_meth_set_write(m, SocketWrite);
      ::BIO_meth_set_read(m, SocketRead);
      ::BIO_meth_set_ctrl(m, SocketControl);
      ::BIO_meth_set_create(m, SocketCreate);
      ::BIO_meth_set_destroy(m, SocketDestroy);
    }
    return m;
  }();
  return method;
}

}  // namespace

BIO* NewSocketBio(TSocketHandle socket) {
  const BIO_METHOD* method = SocketMethod();
  BIO* bio = method != nullptr ? ::BIO_new(method) : nullptr;
  if (bio != nullptr) State(bio).Socket = socket;
  return bio;
}

void HoldSocketBioWrites(BIO* bio) { State(bio).Holding = true; }

bool SendHeldWrites(BIO* bio, bool& wouldBlock) {
  TSocketBioState& state = State(bio);
  wouldBlock = false;
  std::size_t sent = 0;
  while (sent < state.Held.size()) {
    // send takes an int, so a buffer larger than INT_MAX goes out in pieces.
    const int size = static_cast<int>(std::min<std::size_t>(state.Held.size() - sent, INT_MAX));
    const int result = SendOnSocket(state.Socket, state.Held.data() + sent, size, wouldBlock);
    if (result <= 0) {
      // What went out is dropped, so the next call starts at the rest. Holding stays on, so new
      // writes are appended after it.
      state.Held.erase(0, sent);
      return false;
    }
    sent += static_cast<std::size_t>(result);
  }
  // Swapping with an empty string gives the buffer's memory back, which clear() would keep.
  std::string().swap(state.Held);
  state.Holding = false;
  return true;
}

}  // namespace kelvane
