#pragma once

// One send or receive on a non-blocking socket, as the socket BIO needs it;
// each system's file (KMX_uSocketIo_posix.cpp, KMX_uSocketIo_win.cpp) has its
// own calls and error codes.

#include "KMX_uSocketBio.h"

namespace kelvane {

// Bytes sent or received, 0 for a peer that has closed (receive only), -1 for
// a failure; `wouldBlock` tells whether the failure was only that the call
// would have blocked (to be tried again once the socket is ready).
int SendOnSocket(TSocketHandle socket, const char* data, int size, bool& wouldBlock);
int ReceiveFromSocket(TSocketHandle socket, char* data, int size, bool& wouldBlock);

}  // namespace kelvane
