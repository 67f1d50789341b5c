#pragma once

// The user list as Vardex.cfg keeps it. A password the administrator types is
// stored as a yescrypt hash; a password that already is a hash (from an
// earlier save, from `vardex --hash-password` or copied from /etc/shadow) is
// kept byte for byte, so the settings window shows which users are hashed.

#include <string>
#include <vector>

namespace kelvane {

// Replaces the clear-text password of each "name=password" line by a hash of
// it, read as the service reads it (blanks around it and a pair of enclosing
// quotes are not part of it). Lines that are no entry (a comment, no "=", no
// name) and hashed entries stay as they are. False, with the reason in
// `error` and `lines` unchanged, when a hash cannot be made.
bool HashUserPasswords(std::vector<std::string>& lines, std::string& error);

// What the settings window shows in place of a stored hash: the hash says
// nothing to the person and is not to be edited.
inline constexpr const char* PasswordSetMark = "(password set)";

// The lines as the window shows them: "name=(password set)" for each hashed
// entry; other lines as they are.
std::vector<std::string> ShownUserLines(const std::vector<std::string>& stored);

// Back from the shown lines to the lines to save: an entry whose password is
// the mark keeps the stored password of its name (found without case); a
// mark for a name with no stored hash stays as typed, a password like any
// other.
std::vector<std::string> UserLinesToSave(const std::vector<std::string>& shown,
                                         const std::vector<std::string>& stored);

// The names of the entries of the user list, in order.
std::vector<std::string> UserNames(const std::vector<std::string>& lines);

}  // namespace kelvane
