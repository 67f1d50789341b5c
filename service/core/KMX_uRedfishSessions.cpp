/*
 * Keeps the live sessions in one vector guarded by a mutex that every public operation takes.
 * Open, Use, Find and OfUser first drop sessions idle for at least the given time-out, so none of
 * them hands out an expired session. The time-out comes with each call, so a changed setting
 * applies at once to existing sessions. Tokens are matched with CRYPTO_memcmp; ids and names are
 * compared plainly.
 */
#include "KMX_uRedfishSessions.h"

#include <algorithm>

#include <openssl/crypto.h>

#include "ucRandom.h"
#include "ucText.h"

namespace kelvane {
namespace {

// Tokens are compared in a time that does not tell how much of a guess was
// right.
bool SameToken(const std::string& a, const std::string& b) {
  // Different lengths return at once, so timing can reveal only the length; CRYPTO_memcmp compares
  // the content without stopping at the first difference.
  return a.size() == b.size() && ::CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

TRedfishSessions::TRedfishSessions(std::function<Clock::time_point()> now) : FNow(std::move(now)) {}

void TRedfishSessions::DropExpired(std::chrono::seconds timeout) {
  const Clock::time_point now = FNow();
  // A session idle exactly for the time-out is already expired. Example with 1800 s: last used at
  // 0, it is dropped at 1800.
  std::erase_if(FSessions, [&](const TSession& s) { return now - s.LastUse >= timeout; });
}

bool TRedfishSessions::Open(const std::string& userName, std::chrono::seconds timeout, TSession& session) {
  std::lock_guard<std::mutex> guard(FLock);
  DropExpired(timeout);
  // Counted after expired sessions are dropped, so a time-out frees room for a new login.
  if (FSessions.size() >= MaxSessions) return false;
  // Id and token are drawn separately, so the id shown in Location does not give away the token.
  session = TSession{.Id = RandomHex(8, "a session"), .Token = RandomHex(32, "a session"), .UserName = userName, .LastUse = FNow()};
  FSessions.push_back(session);
  return true;
}

bool TRedfishSessions::Use(const std::string& token, std::chrono::seconds timeout, TSession& session) {
  std::lock_guard<std::mutex> guard(FLock);
  DropExpired(timeout);
  // Every live token is compared, so the time taken tells nothing either.
  TSession* found = nullptr;
  for (TSession& s : FSessions) {
    // No early break: every session is compared, and the last match wins.
    if (SameToken(s.Token, token)) found = &s;
  }
  if (found == nullptr) return false;
  found->LastUse = FNow();
  session = *found;
  return true;
}

bool TRedfishSessions::Find(const std::string& id, std::chrono::seconds timeout, TSession& session) {
  std::lock_guard<std::mutex> guard(FLock);
  DropExpired(timeout);
  const auto it = std::find_if(FSessions.begin(), FSessions.end(), [&](const TSession& s) { return s.Id == id; });
  if (it == FSessions.end()) return false;
  session = *it;
  return true;
}

bool TRedfishSessions::Close(const std::string& id) {
  std::lock_guard<std::mutex> guard(FLock);
  // True only if something was erased.
  return std::erase_if(FSessions, [&](const TSession& s) { return s.Id == id; }) > 0;
}

void TRedfishSessions::CloseUnless(const std::function<bool(const std::string& userName)>& keep) {
  std::lock_guard<std::mutex> guard(FLock);
  // The predicate is called with the lock held, and expired sessions are not dropped here.
  std::erase_if(FSessions, [&](const TSession& s) { return !keep(s.UserName); });
}

std::vector<TRedfishSessions::TSession> TRedfishSessions::OfUser(const std::string& userName,
                                                                 std::chrono::seconds timeout) {
  std::lock_guard<std::mutex> guard(FLock);
  DropExpired(timeout);
  std::vector<TSession> found;
  // Folded once; each session name is folded for the comparison.
  const std::string folded = FoldCase(userName);
  for (const TSession& s : FSessions) {
    if (FoldCase(s.UserName) == folded) found.push_back(s);
  }
  return found;
}

}  // namespace kelvane
