#include "KMX_uSocketBio.h"

#include <openssl/bio.h>

#include "KMX_uSocketIo.h"

namespace kelvane {
namespace {

TSocketHandle Socket(BIO* bio) { return reinterpret_cast<TSocketHandle>(::BIO_get_data(bio)); }

int SocketWrite(BIO* bio, const char* data, int size) {
  ::BIO_clear_retry_flags(bio);
  bool wouldBlock = false;
  const int sent = SendOnSocket(Socket(bio), data, size, wouldBlock);
  if (wouldBlock) ::BIO_set_retry_write(bio);
  return sent;
}

int SocketRead(BIO* bio, char* data, int size) {
  ::BIO_clear_retry_flags(bio);
  bool wouldBlock = false;
  const int received = ReceiveFromSocket(Socket(bio), data, size, wouldBlock);
  if (wouldBlock) ::BIO_set_retry_read(bio);
  return received;
}

long SocketControl(BIO*, int command, long, void*) {
  // Writes go straight to the socket: there is nothing to flush.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int SocketCreate(BIO* bio) {
  ::BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* SocketMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = ::BIO_meth_new(::BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                   "kelvane socket");
    if (m != nullptr) {
      ::BIO_meth_set_write(m, SocketWrite);
      ::BIO_meth_set_read(m, SocketRead);
      ::BIO_meth_set_ctrl(m, SocketControl);
      ::BIO_meth_set_create(m, SocketCreate);
    }
    return m;
  }();
  return method;
}

}  // namespace

BIO* NewSocketBio(TSocketHandle socket) {
  const BIO_METHOD* method = SocketMethod();
  BIO* bio = method != nullptr ? ::BIO_new(method) : nullptr;
  if (bio != nullptr) ::BIO_set_data(bio, reinterpret_cast<void*>(socket));
  return bio;
}

}  // namespace kelvane
