#include "KMX_uAcceptorShare.h"

#include <fcntl.h>
#include <unistd.h>

namespace kelvane {

// A duplicate descriptor of the same socket; the kernel hands each
// connection to one of the threads waiting on it.
bool ShareAcceptor(boost::asio::ip::tcp::acceptor& original, boost::asio::ip::tcp::acceptor& copy) {
  const int duplicate = ::fcntl(original.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) return false;
  boost::system::error_code ec;
  copy.assign(original.local_endpoint(ec).protocol(), duplicate, ec);
  if (ec) {
    ::close(duplicate);
    return false;
  }
  return true;
}

}  // namespace kelvane
