#pragma once

// The sessions of the reset API: a client logs in once with its name and
// password and then sends the session's token (X-Auth-Token) with each
// request. A session ends when its client deletes it or when it has not been
// used for the time-out. Sessions live in memory only: a restart of the
// service (a reboot, say) ends them all.
//
// Thread safety: every operation may be called from any thread at once.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kelvane {

class TRedfishSessions {
 public:
  using Clock = std::chrono::steady_clock;

  // Sessions alive at most; a login beyond is refused until one ends.
  static constexpr std::size_t MaxSessions = 64;

  struct TSession {
    std::string Id;
    std::string Token;
    // The user's name as the login gave it.
    std::string UserName;
    Clock::time_point LastUse{};
  };

  explicit TRedfishSessions(std::function<Clock::time_point()> now = Clock::now);

  // Opens a session for `userName` with a new random id and token. False
  // when MaxSessions are alive.
  bool Open(const std::string& userName, std::chrono::seconds timeout, TSession& session);

  // The session whose token is `token`, its time-out started again. False
  // when there is none (or it timed out).
  bool Use(const std::string& token, std::chrono::seconds timeout, TSession& session);

  // The session with `id`, without renewing it; false when there is none.
  bool Find(const std::string& id, std::chrono::seconds timeout, TSession& session);

  // Ends the session with `id`; false when there was none.
  bool Close(const std::string& id);

  // Ends every session of a user for whom `keep` answers false (after a
  // reload took the user's right away).
  void CloseUnless(const std::function<bool(const std::string& userName)>& keep);

  // The sessions of `userName` (any case) that are alive.
  std::vector<TSession> OfUser(const std::string& userName, std::chrono::seconds timeout);

 private:
  // Drops the sessions that timed out; FLock held.
  void DropExpired(std::chrono::seconds timeout);

  const std::function<Clock::time_point()> FNow;
  std::mutex FLock;
  std::vector<TSession> FSessions;
};

}  // namespace kelvane
