/*
 * Reads the [Redfish] section into TRedfishSettings, which Permits then checks against.
 * ReadRedfishSettings starts from the defaults and turns the API on as soon as a Users entry
 * exists, even an empty one, which leaves no user permitted. It splits the entry at commas into
 * trimmed, case-folded names, then checks an optional SessionTimeout.
 */
#include "KMX_uRedfishSettings.h"

#include <algorithm>

#include "ucAsciiText.h"
#include "ucIniFile.h"
#include "ucText.h"

namespace kelvane {
namespace {

constexpr char RedfishSection[] = "Redfish";
constexpr std::int32_t MinSessionTimeout = 30;
constexpr std::int32_t MaxSessionTimeout = 86400;

}  // namespace

bool TRedfishSettings::Permits(const std::string& foldedName) const {
  return Enabled && std::find(Users.begin(), Users.end(), foldedName) != Users.end();
}

bool ReadRedfishSettings(const TIniReader& ini, TRedfishSettings& settings, std::string& problem) {
  settings = TRedfishSettings{};
  // No value can hold a line break: it tells a missing entry from an empty one.
  const std::string users = ini.ReadString(RedfishSection, "Users", "\n");
  if (users == "\n") return true;
  settings.Enabled = true;
  std::string_view rest = users;
  // For "admin, ,Op " this gives two names; the blank one between the commas is dropped.
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view name = TrimBlanks(rest.substr(0, comma));
    if (!name.empty()) settings.Users.push_back(FoldCase(name));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  const std::string timeout = ini.ReadString(RedfishSection, "SessionTimeout", "");
  if (timeout.empty()) return true;
  std::int32_t seconds = 0;
  // A value outside 30..86400 fails the reading, but Enabled and Users stay filled and the timeout
  // keeps its default of 1800 from the reset at the start.
  if (!TryParseWholeNumber(timeout, seconds) || seconds < MinSessionTimeout || seconds > MaxSessionTimeout) {
    problem = "SessionTimeout";
    return false;
  }
  settings.SessionTimeout = seconds;
  return true;
}

}  // namespace kelvane
