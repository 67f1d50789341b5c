#pragma once

// Passwords as Vardex.cfg holds them: either a crypt(3) hash, in the formats
// of /etc/shadow and checked by the same library, or the clear-text password
// itself (files written before hashes existed keep working).
//
// A hash check costs real CPU time on purpose. Checks run on the request
// handlers' threads, never on the listener's I/O threads, and only
// ConcurrentChecks of them at once: the others wait their turn in arrival
// order, so a flood of guesses takes a bounded share of the processor. The
// queue is short and each place in it has a deadline, so a login is answered
// within a bounded time: checked, or told that the server is busy.

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelvane {

inline constexpr std::size_t ConcurrentChecks = 2;
// Checks that may wait for a slot; the next one is refused at once.
inline constexpr std::size_t MaxWaitingChecks = 16;
// A check that has not started after this long is given up.
inline constexpr std::chrono::milliseconds CheckWaitLimit{500};

// A password check could not get a slot: the queue was full or the wait ran out.
class ECheckQueueFull : public std::runtime_error {
 public:
  ECheckQueueFull() : std::runtime_error("Too many password checks are waiting.") {}
};

// One of the ConcurrentChecks slots, held for its scope. Throws
// ECheckQueueFull when none comes free in time.
class TCheckSlot {
 public:
  TCheckSlot();
  ~TCheckSlot();
  TCheckSlot(const TCheckSlot&) = delete;
  TCheckSlot& operator=(const TCheckSlot&) = delete;
};

// True for a value in one of the hash formats: yescrypt ("$y$"), gost-yescrypt
// ("$gy$"), scrypt ("$7$"), bcrypt ("$2b$"), SHA-512 ("$6$") or SHA-256 ("$5$")
// crypt. Any other value is a clear-text password.
bool IsPasswordHash(std::string_view stored);

// True when `password` matches the stored value. A clear-text value is
// compared in constant time. A hash never matches a password holding a zero
// byte (the library would read only up to it) or one the library refuses.
// Throws ECheckQueueFull (see TCheckSlot) for a hash.
bool CheckPassword(std::string_view stored, std::string_view password);

// CheckPassword for a login, with `stored` null for a name nobody has. A
// failed check lasts no less than DefaultCheckTime(), whatever the entry: an
// absent or clear-text entry spends a check against a hash of the kind
// HashPassword makes, a faster hash kind waits out the difference. The
// answer's time then tells neither whether the name exists nor how its
// password is kept. A right password is answered as soon as it is known.
bool CheckLoginPassword(const std::string_view* stored, std::string_view password);

// How long a check against a hash of the kind HashPassword makes takes, as
// the latest such checks measured it (zero before the first).
std::chrono::nanoseconds DefaultCheckTime();

// A new yescrypt hash of `password` with a fresh random salt. False, with the
// reason in `error`, when the library cannot make one.
bool HashPassword(std::string_view password, std::string& hash, std::string& error);

// Compares every byte of the longer text whatever the contents, so the time
// taken does not tell how many leading characters of a guess were right.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace kelvane
