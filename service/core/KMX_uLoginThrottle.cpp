#include "KMX_uLoginThrottle.h"

#include <openssl/sha.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ucText.h"

namespace kelvane {
namespace {

using std::chrono::seconds;

// Expired entries are looked for at most this often, when a login arrives.
constexpr seconds SweepInterval{1};
// An address keeps its block history (what the next block's length doubles
// from) for this long after its last block ended without a new failure.
constexpr seconds BlockMemory{3600};
// A turn for a paced name is kept this long after its time, for a person who
// reads the page before sending the form again.
constexpr seconds TurnGrace{30};
// Turns handed out ahead for one name and for all names together.
constexpr std::size_t MaxTurnsPerName = 64;
constexpr std::size_t MaxTurns = 1024;
// Addresses are kept as the peer gave them, cut to this length (the longest
// textual IPv6 address has 45 characters).
constexpr std::size_t MaxAddressLength = 64;
// A hash-table node's links and a deque's first block and map, which every
// deque allocates however short it is.
constexpr std::size_t EntryOverhead = 4 * sizeof(void*);
constexpr std::size_t DequeBlock = 512 + 8 * sizeof(void*);

struct TAddressState {
  // Failure times inside the window, oldest first, fewer than MaxFailures.
  std::deque<TimePoint> Failures;
  TimePoint BlockedUntil{};
  seconds BlockLength{0};
  // Blocks in a row; each one doubles the next block's length.
  int Blocks = 0;
  std::size_t Refused = 0;
  bool Blocked = false;
  // A ticket is out for this address.
  bool Checking = false;
};

struct TTurn {
  std::string Address;
  TimePoint At;
};

struct TNameState {
  // The latest failure times, oldest first, at most UserSlowDownFailures.
  std::deque<TimePoint> Failures;
  // The first moment no turn is handed out for yet.
  TimePoint NextTurn{};
  // Turns handed out, in the order of their time.
  std::deque<TTurn> Turns;
};

constexpr std::size_t TurnBytes = sizeof(TTurn) + MaxAddressLength;
// Failures and turns of a name fit the first blocks of its deques; further
// turns are counted in TurnBytes.
constexpr std::size_t NameEntryBytes(std::size_t keyBytes) {
  return EntryOverhead + sizeof(std::string) + keyBytes + sizeof(TNameState) + 2 * DequeBlock;
}
constexpr std::size_t TurnBudget = MaxTurns * TurnBytes;
constexpr std::size_t NameBudget = (MaxThrottleBytes - TurnBudget) / 2;
constexpr std::size_t AddressBudget = MaxThrottleBytes - TurnBudget - NameBudget;
constexpr std::size_t MaxTrackedNames = NameBudget / NameEntryBytes(SHA256_DIGEST_LENGTH);

// An address entry with `failures` failure times.
std::size_t AddressEntryBytes(std::size_t keyBytes, std::size_t failures) {
  return EntryOverhead + sizeof(std::string) + keyBytes + sizeof(TAddressState) +
         std::max(failures * sizeof(TimePoint), DequeBlock);
}

std::string AddressKey(std::string_view address) { return std::string(address.substr(0, MaxAddressLength)); }

// Names are counted as logins compare them, without regard to case, and kept
// as a digest. Only the name's start is looked at: a typed name may be of any
// length, and names that long are no user's.
constexpr std::size_t NameKeyLength = 256;

std::string NameKey(std::string_view name) {
  const std::string folded = FoldCase(AsUtf8(name.substr(0, NameKeyLength)));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(folded.data()), folded.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

seconds CeilSeconds(TimePoint::duration span) {
  const auto whole = std::chrono::ceil<seconds>(span);
  return std::max(whole, seconds{1});
}

}  // namespace

struct TLoginThrottle::TState {
  std::function<void(std::string_view)> Log;
  Clock Now;
  mutable std::mutex Lock;
  TThrottleSettings Settings;
  std::size_t MaxTrackedAddresses = 0;
  std::unordered_map<std::string, TAddressState> Addresses;
  std::unordered_map<std::string, TNameState> Names;
  std::size_t TurnCount = 0;
  TimePoint NextSweep{};
  // Lines to write once the lock is released.
  std::vector<std::string> Pending;

  void Forget(std::deque<TimePoint>& failures, TimePoint now) const {
    while (!failures.empty() && (now - failures.front() >= Settings.FailureWindow || failures.front() > now)) {
      failures.pop_front();
    }
  }

  // Ends the block of an address whose time is up.
  void EndBlockIfDue(const std::string& address, TAddressState& state, TimePoint now) {
    if (!state.Blocked || now < state.BlockedUntil) return;
    state.Blocked = false;
    Pending.push_back("Address " + address + " is no longer blocked; " + std::to_string(state.Refused) +
                      " login attempt(s) were refused during the block.");
    state.Refused = 0;
  }

  void DropTurnsBefore(TNameState& name, TimePoint limit) {
    while (!name.Turns.empty() && name.Turns.front().At < limit) {
      name.Turns.pop_front();
      --TurnCount;
    }
  }

  std::unordered_map<std::string, TNameState>::iterator EraseName(std::unordered_map<std::string, TNameState>::iterator it) {
    TurnCount -= it->second.Turns.size();
    return Names.erase(it);
  }

  void Sweep(TimePoint now) {
    if (now < NextSweep && NextSweep - now <= SweepInterval) return;
    NextSweep = now + SweepInterval;
    for (auto it = Addresses.begin(); it != Addresses.end();) {
      EndBlockIfDue(it->first, it->second, now);
      Forget(it->second.Failures, now);
      const TAddressState& state = it->second;
      const bool idle = !state.Blocked && !state.Checking && state.Failures.empty() &&
                        (state.Blocks == 0 || now - state.BlockedUntil >= BlockMemory);
      it = idle ? Addresses.erase(it) : std::next(it);
    }
    for (auto it = Names.begin(); it != Names.end();) {
      Forget(it->second.Failures, now);
      DropTurnsBefore(it->second, now - TurnGrace);
      it = it->second.Failures.empty() && it->second.Turns.empty() ? EraseName(it) : std::next(it);
    }
  }

  // Past the bounds, entries go: for addresses the ones that block nothing
  // first, and one being checked never.
  void Trim() {
    for (auto it = Addresses.begin(); Addresses.size() > MaxTrackedAddresses && it != Addresses.end();) {
      it = it->second.Blocked || it->second.Checking ? std::next(it) : Addresses.erase(it);
    }
    for (auto it = Addresses.begin(); Addresses.size() > MaxTrackedAddresses && it != Addresses.end();) {
      it = it->second.Checking ? std::next(it) : Addresses.erase(it);
    }
    while (Names.size() > MaxTrackedNames) EraseName(Names.begin());
  }

  // The per-name pacing: true when the name's turn is now for this address.
  bool TakeTurn(TNameState& name, const std::string& address, TimePoint now, seconds& retryAfter) {
    Forget(name.Failures, now);
    if (name.Failures.size() < static_cast<std::size_t>(UserSlowDownFailures)) return true;
    DropTurnsBefore(name, now - TurnGrace);
    const auto own = std::find_if(name.Turns.begin(), name.Turns.end(),
                                  [&](const TTurn& turn) { return turn.Address == address; });
    if (own != name.Turns.end()) {
      if (own->At <= now) {
        name.Turns.erase(own);
        --TurnCount;
        return true;
      }
      retryAfter = CeilSeconds(own->At - now);
      return false;
    }
    if (name.NextTurn <= now) {
      name.NextTurn = now + UserCheckInterval;
      return true;
    }
    // Without room for another turn, no time can be promised: the login is
    // told when the next turn would have been.
    if (name.Turns.size() < MaxTurnsPerName && TurnCount < MaxTurns) {
      name.Turns.push_back({address, name.NextTurn});
      ++TurnCount;
    }
    retryAfter = CeilSeconds(name.NextTurn - now);
    name.NextTurn += UserCheckInterval;
    return false;
  }

  void RecordFailure(const std::string& address, const std::string& nameKey, TimePoint now) {
    TNameState& name = Names[nameKey];
    name.Failures.push_back(now);
    while (name.Failures.size() > static_cast<std::size_t>(UserSlowDownFailures)) name.Failures.pop_front();

    TAddressState& state = Addresses[address];
    // Failures that were checked while a block began elsewhere count nothing more.
    if (!state.Blocked) {
      if (state.Blocks > 0 && now - state.BlockedUntil >= BlockMemory) state.Blocks = 0;
      Forget(state.Failures, now);
      state.Failures.push_back(now);
      if (state.Failures.size() >= static_cast<std::size_t>(Settings.MaxFailures)) {
        const auto doubled = Settings.BlockSeconds * (std::int64_t{1} << std::min(state.Blocks, 12));
        state.BlockLength = std::clamp(doubled, seconds{1}, LongestBlock);
        state.BlockedUntil = now + state.BlockLength;
        state.Blocked = true;
        state.Refused = 0;
        ++state.Blocks;
        state.Failures.clear();
        Pending.push_back("Address " + address + " is blocked for " + std::to_string(state.BlockLength.count()) +
                          " seconds after " + std::to_string(Settings.MaxFailures) + " failed login(s).");
      }
    }
    Trim();
  }

  void Flush(std::unique_lock<std::mutex>& lock) {
    std::vector<std::string> lines;
    lines.swap(Pending);
    lock.unlock();
    if (Log) {
      for (const std::string& line : lines) Log(line);
    }
  }
};

TLoginTicket::~TLoginTicket() { Return(TOutcome::None); }

TLoginTicket::TLoginTicket(TLoginTicket&& other) noexcept
    : FThrottle(std::exchange(other.FThrottle, nullptr)),
      FAddress(std::move(other.FAddress)),
      FNameKey(std::move(other.FNameKey)) {}

TLoginTicket& TLoginTicket::operator=(TLoginTicket&& other) noexcept {
  if (this != &other) {
    Return(TOutcome::None);
    FThrottle = std::exchange(other.FThrottle, nullptr);
    FAddress = std::move(other.FAddress);
    FNameKey = std::move(other.FNameKey);
  }
  return *this;
}

void TLoginTicket::Failed() { Return(TOutcome::Failed); }

void TLoginTicket::Succeeded() { Return(TOutcome::Succeeded); }

void TLoginTicket::Return(TOutcome outcome) {
  if (TLoginThrottle* throttle = std::exchange(FThrottle, nullptr)) throttle->Return(FAddress, FNameKey, outcome);
}

TLoginThrottle::TLoginThrottle(std::function<void(std::string_view)> log, Clock clock)
    : FState(std::make_unique<TState>()) {
  FState->Log = std::move(log);
  FState->Now = std::move(clock);
  SetSettings(TThrottleSettings{});
}

TLoginThrottle::~TLoginThrottle() = default;

void TLoginThrottle::SetSettings(const TThrottleSettings& settings) {
  std::lock_guard lock(FState->Lock);
  FState->Settings = settings;
  FState->Settings.MaxFailures = std::max(settings.MaxFailures, 1);
  FState->MaxTrackedAddresses = AddressBudget / AddressEntryBytes(MaxAddressLength, static_cast<std::size_t>(FState->Settings.MaxFailures));
  FState->Trim();
}

TThrottleSettings TLoginThrottle::Settings() const {
  std::lock_guard lock(FState->Lock);
  return FState->Settings;
}

TThrottleVerdict TLoginThrottle::Refusal(std::string_view address) {
  std::unique_lock lock(FState->Lock);
  const TimePoint now = FState->Now();
  TThrottleVerdict verdict;
  const auto found = FState->Addresses.find(AddressKey(address));
  if (found != FState->Addresses.end()) {
    TAddressState& state = found->second;
    FState->EndBlockIfDue(found->first, state, now);
    if (state.Blocked) {
      ++state.Refused;
      verdict.Refusal = TThrottleRefusal::Blocked;
      // A wall clock set back must not stretch the wait beyond the block.
      verdict.RetryAfter = std::min(CeilSeconds(state.BlockedUntil - now), state.BlockLength);
    } else if (state.Checking) {
      verdict.Refusal = TThrottleRefusal::AddressBusy;
      verdict.RetryAfter = seconds{1};
    }
  }
  FState->Flush(lock);
  return verdict;
}

TThrottleVerdict TLoginThrottle::Admit(std::string_view address, std::string_view userName, TLoginTicket& ticket) {
  ticket = TLoginTicket();
  TThrottleVerdict verdict = Refusal(address);
  if (verdict.Refusal != TThrottleRefusal::None) return verdict;
  const std::string nameKey = NameKey(userName);
  std::unique_lock lock(FState->Lock);
  const TimePoint now = FState->Now();
  FState->Sweep(now);
  const std::string key = AddressKey(address);
  const auto name = FState->Names.find(nameKey);
  TAddressState& state = FState->Addresses[key];
  // Another thread may have taken the address between the two looks.
  if (state.Blocked || state.Checking) {
    verdict.Refusal = TThrottleRefusal::AddressBusy;
    verdict.RetryAfter = seconds{1};
  } else if (name != FState->Names.end() && !FState->TakeTurn(name->second, key, now, verdict.RetryAfter)) {
    verdict.Refusal = TThrottleRefusal::NamePaced;
  } else {
    state.Checking = true;
    ticket.FThrottle = this;
    ticket.FAddress = key;
    ticket.FNameKey = nameKey;
  }
  FState->Trim();
  FState->Flush(lock);
  return verdict;
}

void TLoginThrottle::Return(const std::string& address, const std::string& nameKey, TLoginTicket::TOutcome outcome) {
  std::unique_lock lock(FState->Lock);
  const TimePoint now = FState->Now();
  const auto found = FState->Addresses.find(address);
  if (found != FState->Addresses.end()) found->second.Checking = false;
  if (outcome == TLoginTicket::TOutcome::Failed) {
    FState->RecordFailure(address, nameKey, now);
  } else if (outcome == TLoginTicket::TOutcome::Succeeded && found != FState->Addresses.end()) {
    // A success forgets the address's failures and block history.
    FState->EndBlockIfDue(found->first, found->second, now);
    if (!found->second.Blocked) FState->Addresses.erase(found);
  }
  FState->Flush(lock);
}

std::size_t TLoginThrottle::TrackedBytes() const {
  std::lock_guard lock(FState->Lock);
  std::size_t bytes = FState->TurnCount * TurnBytes;
  for (const auto& [key, state] : FState->Addresses) bytes += AddressEntryBytes(key.capacity(), state.Failures.size());
  for (const auto& entry : FState->Names) bytes += NameEntryBytes(entry.first.capacity());
  return bytes;
}

}  // namespace kelvane
