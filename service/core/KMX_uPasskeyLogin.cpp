/*
 * Connects the page's passkey form fields, the challenge table and the passkey file. Load sets
 * FEnabled and the in-memory list under FLock; readers take it shared, and Load and
 * SetRelyingParty take it exclusively. BeginEnrolment issues a challenge that carries the user's
 * name and handle, and CompleteEnrolment takes it back, verifies the attestation and appends the
 * passkey. CheckLogin finds the passkey in memory, takes the login challenge, verifies the
 * assertion and stores the new sign count. Every file write goes through ChangeFile, which rereads
 * the file under FWriteLock and then replaces FList with what it wrote.
 */
#include "KMX_uPasskeyLogin.h"

#include <nlohmann/json.hpp>

#include "KMX_uCbor.h"
#include "KMX_uServerStatus.h"
#include "ucAsciiText.h"
#include "ucBase64.h"
#include "ucRandom.h"
#include "ucText.h"
#include "ucURLEncoding.h"

namespace kelvane {
namespace {

// Size in bytes of a random user handle made for a user's first passkey.
constexpr std::size_t UserHandleSize = 32;

// A base64url form field's bytes; false when it is missing or malformed.
bool FieldBytes(const THTTPRequest& request, std::string_view name, std::string& bytes) {
  const std::string text = request.Field(name);
  // An empty field counts as missing, so it is refused before any decoding.
  return !text.empty() && DecodeBase64Url(text, bytes);
}

// A name for a passkey: control characters dropped, blanks trimmed, cut to
// its limit on a character boundary.
std::string CleanPasskeyName(std::string name) {
  // Drops bytes below 0x20 and DEL; bytes from 0x80 up are kept, so UTF-8 sequences stay whole.
  std::erase_if(name, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  name = std::string(TrimBlanks(name));
  if (name.size() > MaxPasskeyNameLength) {
    std::size_t end = MaxPasskeyNameLength;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    name.resize(end);
  }
  // A name that is empty after cleaning is stored as "passkey".
  return name.empty() ? "passkey" : name;
}

}  // namespace

TPasskeyLogin::TPasskeyLogin(std::string filePath, Clock clock)
    : FFilePath(std::move(filePath)), FChallenges(clock), FClock(std::move(clock)) {}

bool TPasskeyLogin::Load(std::string& error) {
  TPasskeyList list;
  if (!CborAvailable()) error = "this build of the service reads no CBOR (libcbor), which passkeys need";
  // Without CBOR the file is not read at all. The file is read before FLock is taken, so the lock
  // is held only for the swap.
  const bool read = CborAvailable() && LoadPasskeyFile(FFilePath, list, error);
  std::unique_lock lock(FLock);
  FEnabled = read;
  // A failed read empties the list, so CheckLogin finds no passkey until a later Load succeeds.
  FList = read ? std::move(list) : TPasskeyList{};
  return read;
}

bool TPasskeyLogin::Enabled() const {
  std::shared_lock lock(FLock);
  return FEnabled;
}

void TPasskeyLogin::SetRelyingParty(const std::string& commonName, std::uint16_t port) {
  std::unique_lock lock(FLock);
  FParty.Id = LowerCaseAscii(commonName);
  FParty.Origin = "https://" + FParty.Id + (port == 443 ? std::string() : ":" + std::to_string(port));
}

TRelyingParty TPasskeyLogin::RelyingParty() const {
  std::shared_lock lock(FLock);
  return FParty;
}

bool TPasskeyLogin::HasPasskey(const std::string& userName) const {
  // Asked of the file as it is now, so that a passkey the tool removed gives
  // its user the password back at once, with no reload (which would need a
  // login). While passkeys are off nobody has one.
  if (!Enabled()) return false;
  TPasskeyList list;
  std::string ignored;
  // A file that cannot be read counts as no passkey; its error is discarded.
  return LoadPasskeyFile(FFilePath, list, ignored) && kelvane::HasPasskey(list, userName);
}

// Only the presence of a non-empty PasskeyId decides; its content is checked in CheckLogin.
bool TPasskeyLogin::IsPasskeyLogin(const THTTPRequest& request) { return !request.Field("PasskeyId").empty(); }

std::string TPasskeyLogin::IssueLoginChallenge() {
  const TRelyingParty party = RelyingParty();
  // Returns an empty string while passkeys are off; no challenge is issued then.
  if (!Enabled()) return {};
  const std::string challenge = FChallenges.Issue(TCeremony::Login);
  return nlohmann::json{{"challenge", Base64Url(challenge)}, {"rpId", party.Id}}.dump();
}

std::string TPasskeyLogin::UserHandleOf(const std::string& userName) const {
  std::shared_lock lock(FLock);
  const TPasskey* found = FindPasskeyOfUser(FList, userName);
  // Empty when the user has no passkey in memory, which makes BeginEnrolment draw a new handle.
  return found == nullptr ? std::string() : found->UserHandle;
}

bool TPasskeyLogin::BeginEnrolment(const std::string& userName, std::string_view loginRequest,
                                   std::string& scriptElement, std::string& error) {
  if (!Enabled()) {
    error = "Passkeys are off: the passkey file could not be read.";
    return false;
  }
  // A user keeps one handle for all passkeys, so that an authenticator
  // replaces rather than adds a passkey of the same user.
  std::string handle = UserHandleOf(userName);
  if (handle.empty()) handle = RandomBytes(UserHandleSize, "a passkey's user handle");
  // The challenge records the user and handle, so CompleteEnrolment takes both from it rather than
  // from the form. Issue throws std::runtime_error when no randomness is available.
  const std::string challenge = FChallenges.Issue(TCeremony::Enrolment, userName, handle);
  // Every value is base64url or URL-encoded: none can end its attribute.
  scriptElement = "<script src=\"" + BesideLoginPage(loginRequest, PasskeyScriptName) +
                  "\" data-enrol=\"" + Base64Url(challenge) + "\" data-rp=\"" + EncodeURLComponent(RelyingParty().Id) +
                  "\" data-user=\"" + EncodeURLComponent(userName) + "\" data-handle=\"" + Base64Url(handle) +
                  "\" data-post=\"/Result_" + EncodeURLComponent(loginRequest) + "\" defer></script>";
  return true;
}

template <class TChange>
bool TPasskeyLogin::ChangeFile(TChange change, std::string& error) {
  // FWriteLock makes read, change and write one step among writers. FLock is taken only to swap
  // the list, so readers are not held up by file I/O.
  std::lock_guard write(FWriteLock);
  TPasskeyList list;
  if (!Enabled() || !LoadPasskeyFile(FFilePath, list, error)) {
    // The fallback covers the disabled case, where LoadPasskeyFile is not called and `error` stays
    // empty.
    if (error.empty()) error = "passkeys are off";
    return false;
  }
  // A refusal by `change` leaves both the file and FList untouched.
  if (!change(list, error)) return false;
  if (!SavePasskeyFile(FFilePath, list, error)) return false;
  std::unique_lock lock(FLock);
  // FList becomes the list as written, which includes any change the tool made to the file since
  // the last Load.
  FList = std::move(list);
  return true;
}

bool TPasskeyLogin::CompleteEnrolment(const THTTPRequest& request, std::string& userName, std::string& passkeyName,
                                      std::string& error) {
  std::string clientData, attestation, challenge;
  if (!FieldBytes(request, "PasskeyClientData", clientData) || !FieldBytes(request, "PasskeyAttestation", attestation)) {
    error = "the enrolment lacks its client data or attestation";
    return false;
  }
  TChallenge issued;
  // The challenge is read from the client data the browser signed, not from a separate form field.
  if (!ReadClientDataChallenge(clientData, challenge, error)) return false;
  // Take removes the challenge, so a second submission of the same client data is refused.
  if (!FChallenges.Take(challenge, TCeremony::Enrolment, issued)) {
    error = "the enrolment answers no open challenge (unknown, used or expired)";
    return false;
  }
  // `userName` is set from the challenge before the attestation is verified, so the caller has it
  // on a later failure too.
  userName = issued.UserName;
  TNewCredential credential;
  if (!VerifyRegistration(clientData, attestation, RelyingParty(), challenge, credential, error)) return false;
  // The name is converted from Cp1252 to UTF-8 first, so the cut in CleanPasskeyName counts UTF-8
  // bytes.
  passkeyName = CleanPasskeyName(Cp1252ToUtf8(request.Field("PasskeyName")));
  TPasskey passkey;
  passkey.UserName = issued.UserName;
  passkey.UserHandle = issued.UserHandle;
  passkey.CredentialId = credential.CredentialId;
  passkey.PublicKey = credential.PublicKey;
  passkey.Algorithm = credential.Algorithm;
  passkey.SignCount = credential.SignCount;
  // Seconds since the clock's epoch.
  passkey.Created = std::chrono::duration_cast<std::chrono::seconds>(FClock().time_since_epoch()).count();
  passkey.Name = passkeyName;
  return ChangeFile(
      [&](TPasskeyList& list, std::string& reason) {
        // A credential id already in the file is refused, and the file is left as it was.
        const bool taken = FindPasskey(list, passkey.CredentialId) != nullptr;
        if (taken) reason = "the passkey is already enrolled";
        else list.push_back(passkey);
        return !taken;
      },
      error);
}

TAssertionFailure TPasskeyLogin::CheckLogin(const THTTPRequest& request, std::string& userName, std::string& error) {
  std::string id, clientData, authData, signature, userHandle, challenge;
  if (!FieldBytes(request, "PasskeyId", id) || !FieldBytes(request, "PasskeyClientData", clientData) ||
      !FieldBytes(request, "PasskeyAuthData", authData) || !FieldBytes(request, "PasskeySignature", signature) ||
      (!request.Field("PasskeyUserHandle").empty() && !FieldBytes(request, "PasskeyUserHandle", userHandle))) {
    error = "the passkey login lacks a field or has a malformed one";
    return TAssertionFailure::Refused;
  }
  TPasskey stored;
  {
    std::shared_lock lock(FLock);
    const TPasskey* found = FindPasskey(FList, id);
    if (!FEnabled || found == nullptr) {
      error = FEnabled ? "the passkey is not enrolled" : "passkeys are off";
      return TAssertionFailure::Refused;
    }
    // A copy is taken so the verification below runs without FLock held. FEnabled is checked under
    // the same lock as the lookup.
    stored = *found;
  }
  // Set as soon as the passkey is found, before the challenge and signature checks.
  userName = stored.UserName;
  TChallenge issued;
  if (!ReadClientDataChallenge(clientData, challenge, error)) return TAssertionFailure::Refused;
  // The challenge is removed even when the signature check below fails, so each challenge allows
  // one attempt.
  if (!FChallenges.Take(challenge, TCeremony::Login, issued)) {
    error = "the login answers no open challenge (unknown, used or expired)";
    return TAssertionFailure::Refused;
  }
  std::uint32_t signCount = 0;
  const TAssertionFailure failure =
      VerifyAssertion(clientData, authData, signature, userHandle, RelyingParty(), challenge,
                      {stored.UserHandle, stored.PublicKey, stored.Algorithm, stored.SignCount}, signCount, error);
  if (failure != TAssertionFailure::None) return failure;
  // The count is kept against the file as it is now: a passkey the tool
  // removed meanwhile logs in no more, and a count another login stored
  // meanwhile must still be passed.
  std::string stale;
  bool removed = false;
  const bool kept = ChangeFile(
      [&](TPasskeyList& list, std::string& reason) {
        TPasskey* found = FindPasskey(list, id);
        if (found == nullptr) {
          removed = true;
          reason = "the passkey was removed";
          return false;
        }
        // When SignCountGrows rejects the new count against the one in the file now, nothing is
        // written and the login is reported as Cloned.
        if (!SignCountGrows(found->SignCount, signCount)) {
          stale = "the sign count did not grow past the stored " + std::to_string(found->SignCount) +
                  ": the authenticator may have been cloned";
          return false;
        }
        found->SignCount = signCount;
        return true;
      },
      error);
  // Cloned takes precedence over a removed passkey; both are decided inside the change, before any
  // write.
  if (!stale.empty()) {
    error = stale;
    return TAssertionFailure::Cloned;
  }
  if (removed) return TAssertionFailure::Refused;
  // A count that could not be written leaves the login valid: the passkey
  // proved itself, and a full disk must not lock its user out.
  if (!kept) error = "the sign count could not be stored: " + error;
  else error.clear();
  return TAssertionFailure::None;
}

}  // namespace kelvane
