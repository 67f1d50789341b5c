#pragma once

// The passkeys of an installation, kept in "Passkeys.json" beside Vardex.cfg:
// the service adds a passkey when a user enrols one and counts its uses; the
// tool lists and removes them. Neither program keeps a secret here: a
// passkey is a credential id and a public key.
//
// The file is JSON:
//   {"passkeys":[{"user":"alice","userHandle":"<base64url>","id":"<base64url>",
//     "publicKey":"<base64url of DER SubjectPublicKeyInfo>","alg":-7,
//     "signCount":5,"created":1765600000,"name":"phone"}]}
// and is written whole, in one step, readable by its owner only.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

inline constexpr char PasskeyFileName[] = "Passkeys.json";

// A file larger than this is not a passkey file.
inline constexpr std::size_t MaxPasskeyFileSize = 4 * 1024 * 1024;

struct TPasskey {
  // UTF-8, as the user list spells the name.
  std::string UserName;
  // The random id the browser knows the user by (bytes).
  std::string UserHandle;
  // The authenticator's credential id (bytes).
  std::string CredentialId;
  // DER SubjectPublicKeyInfo of the credential's key.
  std::string PublicKey;
  // COSE algorithm: -7 ES256, -8 EdDSA, -257 RS256.
  int Algorithm = 0;
  std::uint32_t SignCount = 0;
  // Seconds since 1970 (UTC).
  std::int64_t Created = 0;
  // What the user called it ("phone").
  std::string Name;
};

using TPasskeyList = std::vector<TPasskey>;

// False, with the reason, for text that is not a passkey file.
bool ParsePasskeys(std::string_view text, TPasskeyList& list, std::string& error);
std::string FormatPasskeys(const TPasskeyList& list);

// A file that does not exist holds no passkeys (true, empty list).
bool LoadPasskeyFile(std::string_view path, TPasskeyList& list, std::string& error);
bool SavePasskeyFile(std::string_view path, const TPasskeyList& list, std::string& error);

// The passkey with this credential id; nullptr when there is none.
TPasskey* FindPasskey(TPasskeyList& list, std::string_view credentialId);
const TPasskey* FindPasskey(const TPasskeyList& list, std::string_view credentialId);

// The user's (any case) first passkey; nullptr when the user has none.
const TPasskey* FindPasskeyOfUser(const TPasskeyList& list, std::string_view userName);

// Whether the user (any case) has a passkey.
bool HasPasskey(const TPasskeyList& list, std::string_view userName);

// Removes the user's passkeys (any case of the name): all of them, or those
// called `name` when it is not empty. Answers how many went.
std::size_t RemovePasskeys(TPasskeyList& list, std::string_view userName, std::string_view name);

}  // namespace kelvane
