#pragma once

// OpenSSL's input and output straight on a connected non-blocking socket, as
// its own socket BIO does, except that writing to a peer that has gone away
// gives an error instead of SIGPIPE (which would end the process). The socket
// stays the caller's: freeing the BIO does not close it.

#include <cstdint>

#include <openssl/types.h>

namespace kelvane {

// The system's handle of a socket as a number: a descriptor on POSIX
// systems, a SOCKET on Windows.
using TSocketHandle = std::uintptr_t;

// A new BIO for `socket`; nullptr when OpenSSL cannot make one.
BIO* NewSocketBio(TSocketHandle socket);

}  // namespace kelvane
