/*
 * Claim takes the cross-process lock, scans which pipes exist, picks the lowest free number and
 * creates its listener under the lock, then starts it and broadcasts the mask. Release stops the
 * listener, clears the bit and broadcasts. Lock is counted, so nested calls share one named mutex.
 */
#include "KMX_uAppRole.h"

#include "KMX_uAppRoleListener.h"
#include "KMX_uAppRoleMutex.h"
#include "ucAppRoleChannel.h"
#include "ucAsciiText.h"
#include "ucNamedMutex.h"

namespace kelvane {
namespace {

constexpr int HighestNumber = 255;

}  // namespace

TAppRole::TAppRole(TEventLoop& Loop, std::string ProgramFileName)
    : FLoop(Loop), FProgramFileName(std::move(ProgramFileName)) {
  Claim();
}

TAppRole::~TAppRole() {
  try {
    Release();
  } catch (...) {
    // Leaving must not fail; the channel is gone either way.
  }
}

std::string TAppRole::EffectiveID() const { return FAppID.empty() ? FProgramFileName : FAppID; }

std::string TAppRole::PipeName(const std::string& ID, int Number) {
  std::string id = ID;
  for (char& c : id) {
    // A backslash may not appear in a pipe's own name part, so each becomes '?'; for example "a\b"
    // with 2 gives "\\.\pipe\AppRolePipe_a?b_2".
    if (c == '\\') c = '?';
  }
  return "\\\\.\\pipe\\AppRolePipe_" + id + "_" + std::to_string(Number);
}

void TAppRole::SetAppID(const std::string& Value) {
  const std::string value(TrimBlanks(Value));
  if (value == FAppID) return;
  Release();
  FAppID = value;
  Claim();
}

void TAppRole::Refresh() {
  Lock();
  try {
    Scan();
  } catch (...) {
    Unlock();
    throw;
  }
  Unlock();
  Broadcast();
}

void TAppRole::Lock() {
  if (FLockCount == 0) {
    // Only the outermost Lock acquires the mutex; on timeout or failure the count stays unchanged,
    // so no Unlock is owed.
    auto mutex = std::make_unique<TNamedMutex>(AppRoleMutexName(EffectiveID(), 0));
    std::string error;
    switch (mutex->Acquire(LockWaitTime, error)) {
      case TLockWaitResult::Acquired:
        break;
      case TLockWaitResult::TimedOut:
        throw ELockTimeout();
      case TLockWaitResult::Failed:
        throw std::runtime_error(error);
    }
    FLockMutex = std::move(mutex);
  }
  ++FLockCount;
}

void TAppRole::Unlock() {
  if (FLockCount == 0) return;
  // Surplus Unlock calls are ignored; the mutex is released when the count returns to zero.
  if (--FLockCount == 0) {
    FLockMutex->Release();
    FLockMutex.reset();
  }
}

void TAppRole::Scan() {
  FInstanceMask.reset();
  const std::string id = EffectiveID();
  for (int number = 1; number <= HighestNumber; ++number) {
    // This process's own number counts as taken without probing its pipe; for example, with 1 and
    // 3 served elsewhere and none held here, bits 1 and 3 are set.
    if (number == FInitialInstance || ChannelExists(PipeName(id, number))) {
      FInstanceMask.set(static_cast<std::size_t>(number));
    }
  }
}

void TAppRole::Claim() {
  // A process already holding a number does nothing here; SetAppID releases it first.
  if (FInitialInstance != 0) return;
  Lock();
  try {
    Scan();
    for (int number = 1; number <= HighestNumber; ++number) {
      // Takes the lowest free number: with 1 to 3 taken it picks 4, and with all 255 taken no
      // number is held and no listener is created.
      if (!FInstanceMask.test(static_cast<std::size_t>(number))) {
        FInstanceMask.set(static_cast<std::size_t>(number));
        FInitialInstance = number;
        break;
      }
    }
    FListener.reset();
    // The channel is created while the lock is held: the number is visibly
    // taken before the next process may look.
    if (FInitialInstance != 0) {
      FListener = std::make_unique<TMessageListener>(FLoop, PipeName(EffectiveID(), FInitialInstance),
                                                     [this](const TInstanceMask& Mask) { Receive(Mask); });
    }
  } catch (...) {
    // On failure the reserved number is given back before unlocking and rethrowing.
    if (FInitialInstance != 0) FInstanceMask.reset(static_cast<std::size_t>(FInitialInstance));
    FInitialInstance = 0;
    Unlock();
    throw;
  }
  Unlock();
  // The listener thread starts only after unlocking; the broadcast then tells every peer the new
  // mask.
  if (FListener) FListener->Start();
  Broadcast();
}

void TAppRole::Release() {
  if (FListener) {
    FListener->Stop();
    FListener.reset();
  }
  if (FInitialInstance != 0) FInstanceMask.reset(static_cast<std::size_t>(FInitialInstance));
  FInitialInstance = 0;
  Broadcast();
}

void TAppRole::Broadcast() {
  const std::string message = EncodeAppRoleMessage(FInstanceMask);
  const std::string id = EffectiveID();
  for (int number = 1; number <= HighestNumber; ++number) {
    // A number nobody serves, or a peer that cannot take the message, is skipped.
    SendChannelMessage(PipeName(id, number), message);
  }
}

// Replaces the whole mask with the peer's, including this process's own bit.
void TAppRole::Receive(const TInstanceMask& Mask) { FInstanceMask = Mask; }

}  // namespace kelvane
