#include "KMX_uAcceptorShare.h"

namespace kelvane {

// Asio ties a Windows socket to the completion port of one I/O context, and
// a duplicated handle is the same socket: no second context can wait on it.
// The first I/O thread accepts and serves every connection.
bool ShareAcceptor(boost::asio::ip::tcp::acceptor&, boost::asio::ip::tcp::acceptor&) { return false; }

}  // namespace kelvane
