#pragma once

// OpenSSL's input and output straight on a connected non-blocking socket, as
// its own socket BIO does, except that writing to a peer that has gone away
// gives an error instead of SIGPIPE (which would end the process). The socket
// stays the caller's: freeing the BIO does not close it.
//
// Writes can be held back and sent together: the records that end a
// connection (a session ticket, the answer, close_notify) then leave in one
// send, and so in as few packets as their size allows, instead of one send
// and one wake-up of the client each.

#include <cstdint>

#include <openssl/types.h>

namespace kelvane {

// The system's handle of a socket as a number: a descriptor on POSIX
// systems, a SOCKET on Windows.
using TSocketHandle = std::uintptr_t;

// A new BIO for `socket`; nullptr when OpenSSL cannot make one.
BIO* NewSocketBio(TSocketHandle socket);

// From now on, what OpenSSL writes to `bio` (one made by NewSocketBio) is
// kept, flushes included, until SendHeldWrites().
void HoldSocketBioWrites(BIO* bio);

// Sends what was held and stops holding. False when not all of it could be
// sent: with `wouldBlock` the rest stays held, to be sent by another call
// once the socket takes more; otherwise the connection failed.
bool SendHeldWrites(BIO* bio, bool& wouldBlock);

}  // namespace kelvane
