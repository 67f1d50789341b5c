/*
 * Keeps issued passkey challenges in a deque under one mutex, oldest first. Issue appends each one
 * with the clock's time plus the fixed lifetime, and both Issue and Take first drop expired
 * entries from the front. That works only because every entry gets the same lifetime.
 */
#include "KMX_uPasskeyChallenges.h"

#include <algorithm>

#include <openssl/crypto.h>

#include "ucRandom.h"

namespace kelvane {

TPasskeyChallenges::TPasskeyChallenges(Clock clock) : FClock(std::move(clock)) {}

std::string TPasskeyChallenges::Issue(TCeremony ceremony, std::string userName, std::string userHandle) {
  TChallenge challenge;
  challenge.Bytes = RandomBytes(ChallengeSize, "a passkey challenge");
  challenge.Ceremony = ceremony;
  challenge.UserName = std::move(userName);
  challenge.UserHandle = std::move(userHandle);
  const TimePoint now = FClock();
  challenge.Expires = now + ChallengeLifetime;
  std::lock_guard lock(FLock);
  DropExpired(now);
  // At MaxOpenChallenges the oldest open challenge is evicted, so the deque holds at most that
  // many.
  if (FOpen.size() >= MaxOpenChallenges) FOpen.pop_front();
  FOpen.push_back(challenge);
  return challenge.Bytes;
}

bool TPasskeyChallenges::Take(const std::string& bytes, TCeremony ceremony, TChallenge& challenge) {
  const TimePoint now = FClock();
  std::lock_guard lock(FLock);
  DropExpired(now);
  // Compared in constant time: the bytes are the only secret a challenge has.
  const auto found = std::find_if(FOpen.begin(), FOpen.end(), [&](const TChallenge& open) {
    return open.Bytes.size() == bytes.size() && ::CRYPTO_memcmp(open.Bytes.data(), bytes.data(), bytes.size()) == 0;
  });
  if (found == FOpen.end()) return false;
  challenge = std::move(*found);
  FOpen.erase(found);
  // A ceremony mismatch still consumed the challenge: `challenge` is filled but the answer is
  // false.
  return challenge.Ceremony == ceremony;
}

void TPasskeyChallenges::DropExpired(TimePoint now) {
  while (!FOpen.empty() && FOpen.front().Expires <= now) FOpen.pop_front();
}

}  // namespace kelvane
