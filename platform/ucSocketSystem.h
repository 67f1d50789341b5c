#pragma once

// The few socket calls that differ between the systems, for ucSocket.cpp's
// notification logic (used inside platform/ only). One implementation file
// per system: BSD sockets with poll, Winsock with select.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ucSocket.h"

namespace kelvane::socket_system {

// A socket of the system: a file descriptor, or a Winsock SOCKET (whose
// INVALID_SOCKET is all ones, as -1 is here).
using THandle = std::intptr_t;
constexpr THandle NoHandle = -1;

// Starts the system's socket library (Winsock); true when it runs.
bool Start();

// A non-inheritable IPv4 stream socket, or NoHandle.
THandle Open();
void Close(THandle handle);
bool MakeNonBlocking(THandle handle);

// The result of one call: a count of bytes (or 0 for connect), or -1 with
// the system's error code.
struct TCall {
  long Result = 0;
  int Error = 0;
};

// A would-block or interrupted call, to be repeated once the socket is ready.
bool IsWouldBlock(int error);

// Starts a connection attempt; an attempt still under way counts as started.
bool StartConnect(THandle handle, const TIPv4Address& address, std::uint16_t port, int& error);

// The outcome of a connection attempt that has ended (0 = connected).
// `failedSignalled`: the readiness wait reported an error condition.
int ConnectOutcome(THandle handle, bool failedSignalled);

TCall Receive(THandle handle, char* buffer, std::size_t size);
// Looks at the next byte without taking it.
TCall Peek(THandle handle);
// A send to a peer that has gone away fails with an error, never a signal.
TCall Send(THandle handle, const char* data, std::size_t size);

bool LocalEndpoint(THandle handle, TIPv4Address& address, std::uint16_t& port);

// The IPv4 addresses of a name (or a dotted address), in the resolver's
// order; empty when it does not resolve.
std::vector<TIPv4Address> Resolve(const std::string& hostName);

// Waits at most timeoutMs for the readiness asked for; fills in what was
// seen. With nothing to watch it sleeps for the time given.
struct TWatch {
  THandle Handle = NoHandle;
  bool Connect = false;  // the end of a connection attempt
  bool Read = false;
  bool Write = false;
  // Filled in by Wait.
  bool Readable = false;
  bool Writable = false;
  bool Failed = false;
};
void Wait(std::vector<TWatch>& watched, int timeoutMs);

}  // namespace kelvane::socket_system
