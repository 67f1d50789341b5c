#pragma once

// The passkeys of an installation from the terminal, for housekeeping and
// for recovery when a user's passkey is lost: `tessmar --batch
// --list-passkeys` and `tessmar --batch --remove-passkey USER [NAME]`. The
// service takes the change at its next start or configuration reload.

#include <iosfwd>
#include <string>
#include <vector>

namespace kelvane {

// Whether the arguments ask for one of the passkey commands.
bool IsPasskeyCommand(const std::vector<std::string>& arguments);

// Runs it on the installation folder (ending in a separator; --folder DIR
// overrides). Returns the exit status: 0 when done, 1 with the reason on
// `err` (no such passkey, a file that cannot be read or written).
int RunPasskeyCommand(const std::vector<std::string>& arguments, const std::string& folder, std::ostream& out,
                      std::ostream& err);

}  // namespace kelvane
