#pragma once

// A reboot or shutdown set for later: the rules of the login form's "When"
// and "Message to users" fields, the texts the users' terminals get, and the
// one scheduled action itself.
//
// A time is held as an absolute instant and shown as the local wall time
// ("16:00"), so that a daylight-saving change between the scheduling and the
// action moves neither. A time "at HH:MM" means today: one already past is
// refused, never moved to tomorrow.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ucPower.h"
#include "ucTime.h"

namespace kelvane {

// The local calendar of an instant; the system's (ToLocalTime) unless a test
// hands in a zone of its own.
using TLocalTimeOf = std::function<LocalTime(TimePoint)>;

// The length of a minute for the schedule. A build for the tests may shorten
// it through the environment variable KELVANE_TEST_MINUTE_MS; any other build
// ignores the variable.
std::chrono::milliseconds ScheduleMinute();

// The longest message to users, in characters.
inline constexpr std::size_t MaxUserMessageLength = 200;

// What the form's "When" asks for: now (Now true) or the instant Due.
struct TScheduleChoice {
  bool Now = true;
  TimePoint Due{};
};

// Reads "When" ("now" or empty, "1", "5", "15", "30", "60" for minutes from
// now, "at" for the time "At", "HH:MM" today). False, with a sentence for the
// user in Error, for a choice the form does not offer, a malformed time, a time
// today that has passed or that today's clock change skips.
bool ReadScheduleChoice(std::string_view when, std::string_view at, TimePoint now, std::chrono::milliseconds minute,
                        const TLocalTimeOf& localTimeOf, TScheduleChoice& choice, std::string& error);

// Reads "Message to users": control characters become spaces, the ends are
// trimmed, and the text is made UTF-8 (a form from the pages comes in code
// page 1252). False, with Error, beyond MaxUserMessageLength characters.
bool ReadUserMessage(std::string_view field, std::string& message, std::string& error);

// "16:00": the local wall time of the instant.
std::string WallClockText(TimePoint when, const TLocalTimeOf& localTimeOf);

// "in 15 minutes", "in 1 minute": the minutes left, counted up.
std::string MinutesLeftText(TimePoint now, TimePoint due, std::chrono::milliseconds minute);

// The warnings before the action, 10, 5 and 1 minute before it, that are
// still ahead of `now` (the notice at the scheduling is not among them), in
// time order.
std::vector<TimePoint> WarningTimes(TimePoint now, TimePoint due, std::chrono::milliseconds minute);

// "reboot" or "shutdown", as the sentences use it.
const char* ActionWord(TPowerAction action);

// What the terminals get: "The system will reboot at 16:00 (in 15 minutes)."
// and the message on a line of its own when there is one.
std::string WarningText(TPowerAction action, std::string_view dueText, std::string_view minutesLeft,
                        std::string_view message);

// The one scheduled action. Thread safe: a Cancel and the action coming due
// meet under one lock, so exactly one of them wins.
class TSchedule {
 public:
  struct TEntry {
    TPowerAction Action = TPowerAction::Reboot;
    TimePoint Due{};
    std::string DueText;  // "16:00"
    std::string UserName;
    std::string PeerAddress;
    std::string Message;
    std::vector<TimePoint> Warnings;  // those not given yet, in time order
  };

  enum class TState { Idle, Armed, Running };
  enum class TCancelResult { Cancelled, NothingScheduled, AlreadyRunning };

  // False when an action is armed or running already.
  bool Arm(TEntry entry);
  TState State() const;
  // The armed or running entry (empty when idle).
  TEntry Current() const;
  // Takes the armed entry for its run once it is due; it is then running
  // until Finish. False when nothing armed is due (or it was cancelled).
  bool TakeDue(TimePoint now, TEntry& taken);
  // Takes the armed entry away. Cancelled hands it back in `cancelled`.
  TCancelResult Cancel(TEntry& cancelled);
  // The warning that came due, if any, with the entry it belongs to; each is
  // given once, and one that came due together with a later one is skipped.
  bool TakeWarning(TimePoint now, TEntry& entry);
  // The run has ended (a dry run, or a forced action that failed).
  void Finish();

 private:
  mutable std::mutex FLock;
  TState FState = TState::Idle;
  TEntry FEntry;
};

}  // namespace kelvane
