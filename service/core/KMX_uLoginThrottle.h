#pragma once

// Slows down password guessing without letting an attacker lock the real
// administrator out.
//
// A password is checked only with a ticket from Admit, and the ticket carries
// the check's outcome back (Failed, Succeeded; dropped without either, the
// check counts nothing). While a ticket is out for an address, no other check
// from that address is admitted: guesses sent all at once are checked one
// after the other, and the failures of the ones before count for the next.
//
// Per source address: MaxFailures failed logins within FailureWindow block the
// address for BlockSeconds; each further block of the same address lasts twice
// as long as the one before, up to an hour. A successful login from the
// address forgets its failures and its block history. While blocked, the
// address's submissions are refused before any password is looked at.
//
// Per user name, across addresses: after UserSlowDownFailures failures within
// the window, the name is checked at most once per UserCheckInterval. A login
// for it that finds the interval taken gets a turn of its own, the next free
// one, and is told when to come back; its address keeps that turn (a later
// arrival from another address queues behind it), so a correct login is
// served within the turns handed out before it. The name is never blocked.
//
// Names are kept as a fixed-size digest of the folded name, and both tables
// have an entry bound, so a flood of addresses or invented names takes a
// bounded amount of memory (TrackedBytes).
//
// The state lives in memory only; new settings (a configuration reload) keep
// it. All operations are safe to call from many threads at once.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ucTime.h"

namespace kelvane {

struct TThrottleSettings {
  int MaxFailures = 5;
  std::chrono::seconds FailureWindow{900};
  std::chrono::seconds BlockSeconds{60};
};

// A name with this many failures in the window is checked at most once per
// UserCheckInterval.
inline constexpr int UserSlowDownFailures = 20;
inline constexpr std::chrono::seconds UserCheckInterval{2};
// The longest block, however often an address was blocked before.
inline constexpr std::chrono::seconds LongestBlock{3600};
// The most the two tables may hold, whatever arrives.
inline constexpr std::size_t MaxThrottleBytes = 24 * 1024 * 1024;

enum class TThrottleRefusal {
  None,
  // The address is blocked after too many failures.
  Blocked,
  // A login from the address is being checked; its answer comes first.
  AddressBusy,
  // The name was guessed too often; this login's turn comes later.
  NamePaced,
};

struct TThrottleVerdict {
  TThrottleRefusal Refusal = TThrottleRefusal::None;
  // Whole seconds until the login may come back (at least 1 when refused).
  std::chrono::seconds RetryAfter{0};
};

class TLoginThrottle;

// Leave to check one password; move-only. Dropped without an outcome, the
// check counts nothing (it did not happen, or it could not finish).
class TLoginTicket {
 public:
  TLoginTicket() = default;
  ~TLoginTicket();
  TLoginTicket(TLoginTicket&& other) noexcept;
  TLoginTicket& operator=(TLoginTicket&& other) noexcept;

  explicit operator bool() const { return FThrottle != nullptr; }
  void Failed();
  void Succeeded();

 private:
  friend class TLoginThrottle;
  enum class TOutcome { None, Failed, Succeeded };
  void Return(TOutcome outcome);

  TLoginThrottle* FThrottle = nullptr;
  std::string FAddress;
  std::string FNameKey;
};

class TLoginThrottle {
 public:
  // `log` gets one line when an address is blocked and one when its block
  // ended; `clock` is the time source (tests move it by hand).
  explicit TLoginThrottle(std::function<void(std::string_view)> log, Clock clock = SystemClock());
  ~TLoginThrottle();
  TLoginThrottle(const TLoginThrottle&) = delete;
  TLoginThrottle& operator=(const TLoginThrottle&) = delete;

  void SetSettings(const TThrottleSettings& settings);
  TThrottleSettings Settings() const;

  // The refusals that need no turn: a blocked or busy address. Changes
  // nothing but the count of refusals during a block; for a first answer
  // before the login is handed to a thread that may check it.
  TThrottleVerdict Refusal(std::string_view address);

  // Called before a password is checked: a refusal, or None and `ticket`
  // holds the leave to check. A ticket must not outlive the throttle.
  TThrottleVerdict Admit(std::string_view address, std::string_view userName, TLoginTicket& ticket);

  // An estimate of the memory the tables hold, at most MaxThrottleBytes.
  std::size_t TrackedBytes() const;

 private:
  friend class TLoginTicket;
  void Return(const std::string& address, const std::string& nameKey, TLoginTicket::TOutcome outcome);

  struct TState;
  std::unique_ptr<TState> FState;
};

}  // namespace kelvane
