#pragma once

// The service's in-memory copy of its configuration file "Vardex.cfg" and the
// check of a user name and password against the configured users.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KMX_uAcmeSettings.h"
#include "KMX_uRedfishSettings.h"
#include "ucIpConfig.h"
#include "ucSnapshot.h"

namespace kelvane {

// One string per user: the login name in lower case (folded beyond ASCII
// too), "=", the password (in clear text or as a crypt(3) hash); both UTF-8.
using TUserList = std::vector<std::string>;

// The users with a second factor: login name folded as in TUserList and the
// bytes of the one-time-code secret (empty when the file's secret was not
// valid base32, so that user cannot log in until it is mended).
using TTOTPList = std::vector<std::pair<std::string, std::string>>;

// The configuration in force: the values one reading of the file yields. A
// reload reads a whole record first and puts it in force in one step, once
// everything that depends on it is ready, so that it takes effect whole or not
// at all. The defaults written here are what a file that leaves a value out
// gives.
struct TConfigValues {
  std::string FThisServerIPNumber;  // may be empty: all local addresses
  // Why FThisServerIPNumber is what it is when the file does not say; empty
  // when the file names the address.
  std::string FThisServerIPNumberReason;
  std::int32_t FKMXPort = 443;
  std::int32_t FSessionTimeOut = 1200000;  // ms
  std::int32_t FTerminateWaitTime = 5000;  // ms
  bool FShutdownAllowed = false;
  std::string FCommonName;
  std::string FLogFolderPath;  // as written in the file
  std::string FLoginRequest = "Vardex_Login";
  std::int32_t FMemoryBlockCount = 10;
  std::uint32_t FMemoryBlockSize = 204800;   // bytes
  std::uint32_t FMemoryAllocPeriod = 20000;  // ms; 0: the reserve is not topped up
  TUserList FUserList;
  TTOTPList FTOTPList;
  // [PasskeyOnly]: users (folded as in TUserList) whose entry is 1, yes or
  // true log in only with a passkey once they have one.
  std::vector<std::string> FPasskeyOnlyList;
  // [Security]: failed logins from one address within the window (seconds)
  // that block it, and the first block's length in seconds.
  std::int32_t FMaxFailures = 5;
  std::int32_t FFailureWindow = 900;
  std::int32_t FBlockSeconds = 60;
  // [ACME]: certificates from an ACME server (off without a Directory). A
  // value that cannot be used fails the reading, as a wrong address does.
  TAcmeServiceSettings FAcme;
  // [Redfish]: the reset API and its users (off without the section).
  TRedfishSettings FRedfish;
};

class TConfig {
 public:
  // Starting values until the first Reload: the defaults of TConfigValues
  // with the machine's address (see ChooseLocalIPNumber, or LocalAddress),
  // the log folder "Logs/" in the application folder, and no top-up period
  // (FMemoryAllocPeriod 0) until a file was read.
  explicit TConfig(const std::string& ApplicationFolderPath);
  explicit TConfig(const std::string& ApplicationFolderPath, const TLocalIPChoice& LocalAddress);
  TConfig(const TConfig&) = delete;
  TConfig& operator=(const TConfig&) = delete;

  // Reads the configuration file. True when it was found and lists at least
  // one user; Error then still describes any wrong value (whose default was
  // used). On false the values in force stay and Error says why.
  bool Reload(std::string& Error);

  // The two halves of Reload: Load reads the file into Values and changes
  // nothing (same result and Error as Reload); Apply puts Values in force.
  bool Load(TConfigValues& Values, std::string& Error) const;
  void Apply(TConfigValues Values);

  // The values in force. Any thread may call it at any time, also while
  // another reloads: the record it gets stays whole and alive as long as it
  // is held, and a reload never changes it (it puts a new one in force).
  std::shared_ptr<const TConfigValues> Values() const { return FValues.Load(); }

  // True when the pair belongs to a configured user: the name matches
  // without regard to case (any letter, not only A to Z), the password
  // exactly; an empty name or password never matches. Both are UTF-8, as the
  // file is. A failed check takes as long whatever the name and however its
  // password is kept (CheckLoginPassword). Safe to call while another thread
  // reloads. Throws ECheckQueueFull when no check slot comes free in time.
  bool CheckUser(const std::string& UserName, const std::string& Password) const;

  // True when the user has a [TOTP] entry; Secret then holds its key bytes.
  bool FindTOTPSecret(const std::string& UserName, std::string& Secret) const;

  // True when the user (any case) is in the user list.
  bool IsListedUser(const std::string& UserName) const;

  // True when the user's password is retired for a passkey ([PasskeyOnly]).
  bool IsPasskeyOnly(const std::string& UserName) const;

  const std::string FApplicationFolderPath;  // ends in a path separator

 private:
  mutable std::mutex FReloadLock;  // two reloads never interleave
  TSnapshot<TConfigValues> FValues;
};

}  // namespace kelvane
