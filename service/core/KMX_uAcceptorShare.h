#pragma once

// A second acceptor on one listening socket, for another I/O thread: each
// thread then accepts its own connections and runs them itself.

// Boost 1.74 uses std::exchange in its headers without including <utility>.
#include <utility>

#include <boost/asio/ip/tcp.hpp>

namespace kelvane {

// Opens `copy` (an acceptor of another I/O context, not yet open) on the
// socket `original` listens on. False, with `copy` left closed, where that
// cannot be done: then the acceptors that do exist accept for all threads.
bool ShareAcceptor(boost::asio::ip::tcp::acceptor& original, boost::asio::ip::tcp::acceptor& copy);

}  // namespace kelvane
