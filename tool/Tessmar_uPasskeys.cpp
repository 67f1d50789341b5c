/*
 * Handles the passkey commands given on the command line. IsPasskeyCommand only detects either
 * switch. RunPasskeyCommand parses the arguments, picks the installation folder and loads the
 * passkey file, then either prints every passkey or removes the matching ones and saves the file.
 * Each failure goes through one lambda that writes the reason to `err` and yields exit status 1.
 */
#include "Tessmar_uPasskeys.h"

#include <algorithm>
#include <chrono>
#include <ostream>

#include "ucPasskeyStore.h"
#include "ucPaths.h"
#include "ucTime.h"

namespace kelvane {
namespace {

constexpr char ListSwitch[] = "--list-passkeys";
constexpr char RemoveSwitch[] = "--remove-passkey";

struct TPasskeyCommand {
  bool List = false;
  std::string User;
  std::string Name;
  std::string Folder;
};

bool ParsePasskeyCommand(const std::vector<std::string>& arguments, TPasskeyCommand& command, std::string& error) {
  bool remove = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // A value is the next argument unless it starts with "--", so "--remove-passkey --folder d" is
    // reported as --remove-passkey needing a value.
    const bool hasValue = i + 1 < arguments.size() && !arguments[i + 1].starts_with("--");
    if (argument == "--batch") continue;
    if (argument == ListSwitch) {
      command.List = true;
    } else if (argument == "--folder" && hasValue) {
      command.Folder = arguments[++i];
    } else if (argument == RemoveSwitch && hasValue) {
      remove = true;
      command.User = arguments[++i];
      // The name is optional: "--remove-passkey ann key1" sets User to ann and Name to key1, while
      // "--remove-passkey ann --folder d" leaves Name empty, and RemovePasskeys receives it that
      // way.
      if (i + 1 < arguments.size() && !arguments[i + 1].starts_with("--")) command.Name = arguments[++i];
    } else {
      error = argument == RemoveSwitch || argument == "--folder" ? argument + " needs a value"
                                                                 : argument + " does not go with the passkey commands";
      return false;
    }
  }
  // Exactly one command must be given: with neither switch, or with both, List equals remove and
  // parsing fails.
  if (command.List == remove) {
    error = "give either --list-passkeys or --remove-passkey USER [NAME]";
    return false;
  }
  return true;
}

std::string CreatedText(std::int64_t seconds) {
  // A creation time of zero or below prints as "-" rather than as a date.
  if (seconds <= 0) return "-";
  return FormatTimeStamp(ToLocalTime(TimePoint(std::chrono::seconds(seconds))));
}

}  // namespace

bool IsPasskeyCommand(const std::vector<std::string>& arguments) {
  return std::any_of(arguments.begin(), arguments.end(),
                     [](const std::string& argument) { return argument == ListSwitch || argument == RemoveSwitch; });
}

int RunPasskeyCommand(const std::vector<std::string>& arguments, const std::string& folder, std::ostream& out,
                      std::ostream& err) {
  const auto fail = [&](const std::string& reason) {
    err << "tessmar: " << reason << std::endl;
    return 1;
  };
  TPasskeyCommand command;
  std::string error;
  if (!ParsePasskeyCommand(arguments, command, error)) return fail(error);
  // A --folder value gets a trailing separator so PasskeyFileName can be appended to it; an empty
  // value falls back to `folder`.
  const std::string installation = command.Folder.empty() ? folder : IncludeTrailingPathDelimiter(command.Folder);
  if (!DirectoryExists(installation)) return fail("the installation folder " + installation + " does not exist");
  const std::string path = ResolvePath(installation + PasskeyFileName);
  TPasskeyList list;
  if (!LoadPasskeyFile(path, list, error)) return fail(path + ": " + error);

  if (command.List) {
    if (list.empty()) out << "No passkeys in " << path << "." << std::endl;
    for (const TPasskey& passkey : list) {
      out << passkey.UserName << "\t" << passkey.Name << "\tcreated " << CreatedText(passkey.Created) << "\tused "
          << passkey.SignCount << " (sign count)" << std::endl;
    }
    return 0;
  }
  const std::size_t removed = RemovePasskeys(list, command.User, command.Name);
  // Nothing is saved when no passkey matched, so the file is rewritten only after an actual
  // removal.
  if (removed == 0) {
    return fail("there is no passkey of " + command.User + (command.Name.empty() ? "" : " called " + command.Name) +
                " in " + path);
  }
  if (!SavePasskeyFile(path, list, error)) return fail(path + ": " + error);
  out << "Removed " << removed << (removed == 1 ? " passkey" : " passkeys") << " of " << command.User
      << ". The service takes the change at once." << std::endl;
  return 0;
}

}  // namespace kelvane
