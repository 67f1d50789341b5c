/*
 * Reads and writes the passkey JSON file and looks passkeys up in memory. Loading reads the
 * size-capped file and parses each entry, rejecting the whole file if one entry is malformed;
 * saving formats the list anew and writes it as a private file. Lookups match credential ids byte
 * for byte and user names through FoldCase, so user matching ignores case while ids and passkey
 * names do not.
 */
#include "ucPasskeyStore.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "ucBase64.h"
#include "ucFileContent.h"
#include "ucPaths.h"
#include "ucText.h"

namespace kelvane {
namespace {

bool SameUser(std::string_view a, std::string_view b) { return FoldCase(a) == FoldCase(b); }

// The bytes of a base64url member; false when it is missing or malformed.
bool ReadBytes(const nlohmann::json& entry, const char* key, std::string& bytes) {
  const auto found = entry.find(key);
  return found != entry.end() && found->is_string() && DecodeBase64Url(found->get<std::string>(), bytes);
}

bool ReadEntry(const nlohmann::json& entry, TPasskey& passkey) {
  if (!entry.is_object()) return false;
  const auto user = entry.find("user");
  const auto alg = entry.find("alg");
  const auto count = entry.find("signCount");
  if (user == entry.end() || !user->is_string() || user->get<std::string>().empty()) return false;
  if (alg == entry.end() || !alg->is_number_integer()) return false;
  // is_number_unsigned refuses negative counts, and the bound keeps the value inside the 32-bit
  // field.
  if (count == entry.end() || !count->is_number_unsigned() || count->get<std::uint64_t>() > UINT32_MAX) return false;
  passkey.UserName = user->get<std::string>();
  passkey.Algorithm = alg->get<int>();
  passkey.SignCount = count->get<std::uint32_t>();
  // created and name are optional, defaulting to 0 and empty; the other members are required, and
  // an empty credential id or public key is refused.
  passkey.Created = entry.value("created", std::int64_t{0});
  passkey.Name = entry.value("name", std::string());
  return ReadBytes(entry, "userHandle", passkey.UserHandle) && ReadBytes(entry, "id", passkey.CredentialId) &&
         ReadBytes(entry, "publicKey", passkey.PublicKey) && !passkey.CredentialId.empty() &&
         !passkey.PublicKey.empty();
}

}  // namespace

bool ParsePasskeys(std::string_view text, TPasskeyList& list, std::string& error) {
  list.clear();
  // Parsing without exceptions yields a discarded value on a syntax error, which the test below
  // reports like a wrong shape.
  const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded() || !document.is_object() || !document.contains("passkeys") ||
      !document["passkeys"].is_array()) {
    error = "not a passkey file (JSON with a \"passkeys\" list)";
    return false;
  }
  for (const nlohmann::json& entry : document["passkeys"]) {
    TPasskey passkey;
    if (!ReadEntry(entry, passkey)) {
      // Numbered from 1, so the third entry failing gives "passkey 3"; the list is cleared so a
      // caller never sees a partial result.
      error = "passkey " + std::to_string(list.size() + 1) + " lacks a field or has a malformed one";
      list.clear();
      return false;
    }
    list.push_back(std::move(passkey));
  }
  return true;
}

std::string FormatPasskeys(const TPasskeyList& list) {
  nlohmann::json entries = nlohmann::json::array();
  for (const TPasskey& passkey : list) {
    entries.push_back({{"user", passkey.UserName},
                       {"userHandle", Base64Url(passkey.UserHandle)},
                       {"id", Base64Url(passkey.CredentialId)},
                       {"publicKey", Base64Url(passkey.PublicKey)},
                       {"alg", passkey.Algorithm},
                       {"signCount", passkey.SignCount},
                       {"created", passkey.Created},
                       {"name", passkey.Name}});
  }
  // Names typed in a browser may be anything: invalid UTF-8 is replaced
  // rather than refused, so that a save never throws.
  return nlohmann::json{{"passkeys", entries}}.dump(1, '\t', false, nlohmann::json::error_handler_t::replace) + "\n";
}

bool LoadPasskeyFile(std::string_view path, TPasskeyList& list, std::string& error) {
  list.clear();
  // No file yet is no passkey yet.
  if (!FileExists(path)) return true;
  std::string text;
  return ReadFileContent(path, MaxPasskeyFileSize, text, error) && ParsePasskeys(text, list, error);
}

bool SavePasskeyFile(std::string_view path, const TPasskeyList& list, std::string& error) {
  return WritePrivateFile(path, FormatPasskeys(list), error);
}

TPasskey* FindPasskey(TPasskeyList& list, std::string_view credentialId) {
  const auto found =
      std::find_if(list.begin(), list.end(), [&](const TPasskey& p) { return p.CredentialId == credentialId; });
  return found == list.end() ? nullptr : &*found;
}

const TPasskey* FindPasskey(const TPasskeyList& list, std::string_view credentialId) {
  // The non-const search does not change the list, so casting away const only reuses it.
  return FindPasskey(const_cast<TPasskeyList&>(list), credentialId);
}

const TPasskey* FindPasskeyOfUser(const TPasskeyList& list, std::string_view userName) {
  const auto found =
      std::find_if(list.begin(), list.end(), [&](const TPasskey& p) { return SameUser(p.UserName, userName); });
  return found == list.end() ? nullptr : &*found;
}

bool HasPasskey(const TPasskeyList& list, std::string_view userName) {
  return FindPasskeyOfUser(list, userName) != nullptr;
}

std::size_t RemovePasskeys(TPasskeyList& list, std::string_view userName, std::string_view name) {
  return std::erase_if(list, [&](const TPasskey& p) {
    // The passkey name is compared exactly, so removing "Phone" keeps one called "phone"; an empty
    // name removes every passkey of the user.
    return SameUser(p.UserName, userName) && (name.empty() || p.Name == name);
  });
}

}  // namespace kelvane
