#pragma once

// Winsock must be started in every process that uses it, once per user of
// it; one object keeps it started for the program's life.

namespace kelvane {

// Starts Winsock 2.2 on the first call; true when it runs.
bool EnsureWinsock();

}  // namespace kelvane
