#include "ucResourceLimits.h"

namespace kelvane {

// Windows has no limit of open files to raise: sockets and files are
// handles, of which a process may hold some sixteen million.
std::size_t RaiseOpenFileLimit() { return std::size_t{1} << 24; }

}  // namespace kelvane
