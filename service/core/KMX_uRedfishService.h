#pragma once

// The standard reset API (DMTF Redfish) on the service's own listener, for the
// fleet tools and scripts that reboot many servers: the service root, the one
// computer system with its ComputerSystem.Reset action, sessions, and empty
// Chassis and Managers collections where clients look for them.
//
// A client authenticates with HTTP Basic or a session's X-Auth-Token; names
// and passwords go through the owner's login check (the page's throttle and
// user list). A reset is handed to the owner, which runs it under the busy
// rule as the page does. Every answer is JSON (the schema list XML) with the
// security header fields of the pages.
//
// Thread safety: Answer may run on any number of threads at once.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "KMX_uHTTPRequest.h"
#include "KMX_uLoginGate.h"
#include "KMX_uRedfishSessions.h"
#include "KMX_uRedfishSettings.h"

namespace kelvane {

enum class TRedfishReset { ForceRestart, GracefulRestart, ForceOff, GracefulShutdown };

// The ResetType value of the API.
const char* RedfishResetName(TRedfishReset reset);

// What came of a reset the owner was asked for.
enum class TRedfishResetOutcome { Started, Busy, NotAllowed, Failed };

// What the API shows and who may use it, as the configuration has it now.
struct TRedfishState {
  TRedfishSettings Settings;
  bool ShutdownAllowed = false;
  std::string HostName;
  std::string UUID;
};

class TRedfishService {
 public:
  struct THooks {
    std::function<TRedfishState()> State;
    // The login check: peer address, name, password, and whether a folded
    // name may use the API.
    std::function<TApiLoginResult(const std::string& peer, const std::string& userName, const std::string& password,
                                  const std::function<bool(const std::string&)>& permitted)>
        Login;
    // Runs a reset for the user (as the login gave the name) from the peer.
    std::function<TRedfishResetOutcome(TRedfishReset reset, const std::string& userName, const std::string& peer)>
        Reset;
  };

  // Largest request body the API reads.
  static constexpr std::size_t MaxBody = 4096;
  // What a client that found the service busy is told to wait, in seconds.
  static constexpr int BusyRetrySeconds = 10;

  explicit TRedfishService(THooks hooks, std::function<TRedfishSessions::Clock::time_point()> now =
                                              TRedfishSessions::Clock::now);

  // True for "/redfish" and any address below it (a request target: a query
  // may follow).
  static bool IsRedfishAddress(std::string_view target);

  // Answers a request for an address under /redfish. False, with the
  // response untouched, while the API is off: the address is then the page's.
  bool Answer(const THTTPRequest& request, THTTPResponse& response);

 private:
  struct TCall;
  void Route(TCall& call);
  // True when the caller is authenticated (call.UserName set); otherwise the
  // refusal has been answered.
  bool Authenticate(TCall& call);
  TApiLoginResult Login(const TCall& call, const std::string& userName, const std::string& password);
  // True for an admitted login (call.UserName set); otherwise answers the
  // refusal: 401 for a wrong or missing login, 429 or 503 with Retry-After
  // while the address is throttled or the check queue is full.
  bool Admitted(TCall& call, const TApiLoginResult& login);
  void PostReset(TCall& call);
  void PostSession(TCall& call);
  void SessionMember(TCall& call, const std::string& id);
  // Reads the body as a JSON object; false when it was refused and answered.
  bool ReadBody(TCall& call);

  const THooks FHooks;
  TRedfishSessions FSessions;
};

}  // namespace kelvane
