/*
 * Converts the settings window's user list between the lines kept in the configuration and the
 * lines shown, hashing typed passwords and hiding stored hashes behind a mark. Each line is read
 * by wrapping it in a one-entry UserList section for the INI reader, so key and value match what
 * the service sees. HashUserPasswords runs before a save. ShownUserLines and UserLinesToSave form
 * a round trip in which a mark gets back the stored hash of the same name.
 */
#include "Tessmar_uUserList.h"

#include <optional>

#include "ucPasswordHash.h"
#include "ucIniFile.h"

namespace kelvane {
namespace {

// One line read with the service's own reader, so the password hashed is the
// one the service compares against.
std::optional<TIniEntry> ReadEntry(const std::string& line) {
  const TIniReader reader("[UserList]\n" + line + "\n");
  std::vector<TIniEntry> entries = reader.ReadSectionValues("UserList");
  // Anything that does not read as exactly one entry counts as no entry, and every caller keeps
  // such a line unchanged or skips it.
  if (entries.size() != 1) return std::nullopt;
  return std::move(entries.front());
}

}  // namespace

bool HashUserPasswords(std::vector<std::string>& lines, std::string& error) {
  std::vector<std::string> stored;
  stored.reserve(lines.size());
  for (const std::string& line : lines) {
    const std::optional<TIniEntry> entry = ReadEntry(line);
    if (!entry || IsPasswordHash(entry->Value)) {
      stored.push_back(line);
      continue;
    }
    std::string hash;
    if (!HashPassword(entry->Value, hash, error)) {
      // The results so far sit in `stored`, so returning here leaves `lines` unchanged.
      error = "The password of " + entry->Key + " could not be hashed: " + error;
      return false;
    }
    stored.push_back(entry->Key + "=" + hash);
  }
  lines = std::move(stored);
  // Cleared so that no message from earlier remains after a successful call.
  error.clear();
  return true;
}

std::vector<std::string> ShownUserLines(const std::vector<std::string>& stored) {
  std::vector<std::string> shown;
  for (const std::string& line : stored) {
    const std::optional<TIniEntry> entry = ReadEntry(line);
    shown.push_back(entry && IsPasswordHash(entry->Value) ? entry->Key + "=" + PasswordSetMark : line);
  }
  return shown;
}

std::vector<std::string> UserLinesToSave(const std::vector<std::string>& shown,
                                         const std::vector<std::string>& stored) {
  std::vector<std::string> lines;
  for (const std::string& line : shown) {
    const std::optional<TIniEntry> entry = ReadEntry(line);
    std::string kept = line;
    // Shown "Ann=(password set)" with stored "ann=<hash>" gives "Ann=<hash>", keeping the shown
    // spelling of the name. The first stored hash with a matching name wins.
    if (entry && entry->Value == PasswordSetMark) {
      for (const std::string& storedLine : stored) {
        const std::optional<TIniEntry> previous = ReadEntry(storedLine);
        if (previous && SameIniName(previous->Key, entry->Key) && IsPasswordHash(previous->Value)) {
          kept = entry->Key + "=" + previous->Value;
          break;
        }
      }
    }
    lines.push_back(kept);
  }
  return lines;
}

std::vector<std::string> UserNames(const std::vector<std::string>& lines) {
  std::vector<std::string> names;
  for (const std::string& line : lines) {
    if (const std::optional<TIniEntry> entry = ReadEntry(line)) names.push_back(entry->Key);
  }
  return names;
}

}  // namespace kelvane
