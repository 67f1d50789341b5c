#pragma once

// The one-time challenges of passkey enrolment and login: 32 random bytes,
// valid two minutes, taken once. An enrolment's challenge is issued to a user
// who has just logged in and carries that user; a login's carries nobody.
// The table is bounded: when it is full, the oldest challenge gives way, so
// a flood of requests costs memory of a fixed size and only the flood's own
// challenges are lost first.
//
// Thread safety: any thread may call Issue and Take at once.

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

#include "ucTime.h"

namespace kelvane {

enum class TCeremony { Enrolment, Login };

inline constexpr std::chrono::seconds ChallengeLifetime{120};
inline constexpr std::size_t ChallengeSize = 32;
inline constexpr std::size_t MaxOpenChallenges = 1024;

struct TChallenge {
  std::string Bytes;
  TCeremony Ceremony = TCeremony::Login;
  // Enrolment only: whom the passkey is for.
  std::string UserName;
  std::string UserHandle;
  TimePoint Expires{};
};

class TPasskeyChallenges {
 public:
  explicit TPasskeyChallenges(Clock clock = SystemClock());

  // A new challenge's bytes. Throws std::runtime_error when the system has no
  // randomness to give.
  std::string Issue(TCeremony ceremony, std::string userName = {}, std::string userHandle = {});

  // Removes the challenge and answers it, when it was issued for this
  // ceremony and has not expired. An expired or unknown one, or one of the
  // other ceremony, is refused (and, if present, removed all the same).
  bool Take(const std::string& bytes, TCeremony ceremony, TChallenge& challenge);

 private:
  void DropExpired(TimePoint now);

  const Clock FClock;
  std::mutex FLock;
  // In the order issued; lifetimes are equal, so the front expires first.
  std::deque<TChallenge> FOpen;
};

}  // namespace kelvane
