#include "ucPasswordHash.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace kelvane {
namespace {

constexpr std::array<std::string_view, 6> HashPrefixes = {"$y$", "$gy$", "$7$", "$2b$", "$6$", "$5$"};
// The kind HashPassword makes.
constexpr std::string_view DefaultHashPrefix = "$y$";
// Random bytes for a new salt: yescrypt uses 16 bytes (128 bits) of them.
constexpr std::size_t SaltRandomBytes = 16;

// The slots and their queue: a slot that comes free goes to the check that
// has waited longest.
struct TCheckQueue {
  struct TWaiter {
    bool Granted = false;
  };
  std::mutex Lock;
  std::condition_variable Wake;
  std::size_t Free = ConcurrentChecks;
  std::deque<TWaiter*> Waiting;
};

TCheckQueue& CheckQueue() {
  static TCheckQueue queue;
  return queue;
}

// The measured time of a default-kind check, in nanoseconds.
std::atomic<std::int64_t> DefaultCheckNanoseconds{0};

void MeasureDefaultCheck(std::chrono::steady_clock::duration spent) {
  const std::int64_t sample = std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count();
  std::int64_t old = DefaultCheckNanoseconds.load();
  // A moving average over the last eight or so checks.
  while (!DefaultCheckNanoseconds.compare_exchange_weak(old, old == 0 ? sample : old + (sample - old) / 8)) {
  }
}

}  // namespace

TCheckSlot::TCheckSlot() {
  TCheckQueue& queue = CheckQueue();
  std::unique_lock lock(queue.Lock);
  if (queue.Free > 0 && queue.Waiting.empty()) {
    --queue.Free;
    return;
  }
  if (queue.Waiting.size() >= MaxWaitingChecks) throw ECheckQueueFull();
  TCheckQueue::TWaiter self;
  queue.Waiting.push_back(&self);
  if (!queue.Wake.wait_for(lock, CheckWaitLimit, [&] { return self.Granted; })) {
    queue.Waiting.erase(std::find(queue.Waiting.begin(), queue.Waiting.end(), &self));
    throw ECheckQueueFull();
  }
}

TCheckSlot::~TCheckSlot() {
  TCheckQueue& queue = CheckQueue();
  std::lock_guard lock(queue.Lock);
  if (queue.Waiting.empty()) {
    ++queue.Free;
    return;
  }
  queue.Waiting.front()->Granted = true;
  queue.Waiting.pop_front();
  queue.Wake.notify_all();
}

std::chrono::nanoseconds DefaultCheckTime() { return std::chrono::nanoseconds(DefaultCheckNanoseconds.load()); }

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  const size_t length = std::max(a.size(), b.size());
  volatile unsigned char difference = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < length; ++i) {
    const auto x = static_cast<unsigned char>(i < a.size() ? a[i] : 0);
    const auto y = static_cast<unsigned char>(i < b.size() ? b[i] : 0);
    difference = static_cast<unsigned char>(difference | (x ^ y));
  }
  return difference == 0;
}

bool IsPasswordHash(std::string_view stored) {
  return std::any_of(HashPrefixes.begin(), HashPrefixes.end(),
                     [stored](std::string_view prefix) { return stored.starts_with(prefix); });
}

bool CheckPassword(std::string_view stored, std::string_view password) {
  if (!IsPasswordHash(stored)) return ConstantTimeEquals(stored, password);
  if (password.find('\0') != std::string_view::npos || stored.find('\0') != std::string_view::npos) return false;
  const std::string phrase(password);
  const std::string setting(stored);
  // crypt_data is some 32 kB: too big for a handler thread's stack.
  auto data = std::make_unique<crypt_data>();
  const char* result = nullptr;
  {
    TCheckSlot slot;
    const auto start = std::chrono::steady_clock::now();
    result = ::crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
    if (stored.starts_with(DefaultHashPrefix)) MeasureDefaultCheck(std::chrono::steady_clock::now() - start);
  }
  const bool match = result != nullptr && result[0] != '*' && ConstantTimeEquals(result, stored);
  ::OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return match;
}

bool CheckLoginPassword(const std::string_view* stored, std::string_view password) {
  const auto start = std::chrono::steady_clock::now();
  if (stored != nullptr && CheckPassword(*stored, password)) return true;
  if (stored == nullptr || !IsPasswordHash(*stored) || DefaultCheckTime() == DefaultCheckTime().zero()) {
    static const std::string dummy = [] {
      std::string hash, error;
      return HashPassword("no such user", hash, error) ? hash : std::string();
    }();
    if (!dummy.empty()) (void)CheckPassword(dummy, password);
  }
  // A sleep may end early where the system sleeps in whole milliseconds
  // (Windows), and a steady clock's sleep_until does not make up for it.
  const auto deadline = start + DefaultCheckTime();
  while (std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_until(deadline);
  return false;
}

bool HashPassword(std::string_view password, std::string& hash, std::string& error) {
  if (password.find('\0') != std::string_view::npos) {
    error = "A password cannot hold a zero byte.";
    return false;
  }
  // The salt's randomness comes from OpenSSL, which draws on the system's
  // source on every system; libxcrypt's own reading of it does not exist on
  // Windows.
  unsigned char random[SaltRandomBytes];
  if (::RAND_bytes(random, sizeof random) != 1) {
    error = "Cannot make a salt: the system's random source does not answer";
    return false;
  }
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  const char* made = ::crypt_gensalt_rn("$y$", 0, reinterpret_cast<const char*>(random), sizeof random, setting,
                                        sizeof setting);
  ::OPENSSL_cleanse(random, sizeof random);
  if (made == nullptr) {
    error = std::string("Cannot make a salt: ") + std::strerror(errno);
    return false;
  }
  auto data = std::make_unique<crypt_data>();
  const std::string phrase(password);
  const char* result = ::crypt_rn(phrase.c_str(), setting, data.get(), sizeof(crypt_data));
  if (result == nullptr || result[0] == '*') {
    error = std::string("Cannot hash the password: ") + std::strerror(errno);
    ::OPENSSL_cleanse(data.get(), sizeof(crypt_data));
    return false;
  }
  hash = result;
  ::OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return true;
}

}  // namespace kelvane
