/*
 * Reads the scheduling form's choices and the message to users, derives warning times and texts,
 * and holds the one scheduled power action. ReadScheduleChoice turns the chosen "when" into a due
 * instant, and ReadUserMessage cleans the text shown to users. TSchedule moves between Idle, Armed
 * and Running under a mutex. Arm works only from Idle, TakeDue switches Armed to Running once the
 * due time has come, Cancel returns to Idle only while Armed, and Finish clears any state.
 */
#include "KMX_uSchedule.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "ucText.h"

namespace kelvane {
namespace {

using namespace std::chrono_literals;

// The choices the form offers, in minutes from now.
constexpr int OfferedMinutes[] = {1, 5, 15, 30, 60};
// The warnings before the action, in minutes.
constexpr int WarningMinutes[] = {10, 5, 1};

// Accepts exactly two digits, a colon and two digits. "7:05" fails the length check, and "24:00"
// fails the range check.
bool ParseClockTime(std::string_view text, int& hour, int& minute) {
  if (text.size() != 5 || text[2] != ':') return false;
  for (const std::size_t i : {0u, 1u, 3u, 4u}) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  hour = (text[0] - '0') * 10 + (text[1] - '0');
  minute = (text[3] - '0') * 10 + (text[4] - '0');
  return hour <= 23 && minute <= 59;
}

bool SameWallMinute(const LocalTime& a, const LocalTime& b) {
  return a.Year == b.Year && a.Month == b.Month && a.Day == b.Day && a.Hour == b.Hour && a.Minute == b.Minute;
}

// The instants today at which the local clock shows hour:minute: none when a
// clock change skips it, two when one repeats it; earliest first. The offset
// in force may differ from the one of the wall time read as UTC by a day at
// most, so the offsets a day either side cover one change a day.
std::vector<TimePoint> InstantsOfWallTime(const LocalTime& today, int hour, int minute,
                                          const TLocalTimeOf& localTimeOf) {
  // Reads the wanted wall time as if it were UTC, then corrects it by the offsets in force 26
  // hours either side.
  TimePoint wallAsUtc;
  if (!TryEncodeUtc(today.Year, today.Month, today.Day, hour, minute, 0, wallAsUtc)) return {};
  LocalTime wanted = today;
  wanted.Hour = hour;
  wanted.Minute = minute;
  std::vector<TimePoint> found;
  for (const TimePoint probe : {wallAsUtc - 26h, wallAsUtc + 26h}) {
    // Example: in a zone at UTC+1, 02:30 gives wallAsUtc 02:30Z, and subtracting 3600 s yields
    // 01:30Z. The result is kept only if it really shows 02:30 locally.
    const TimePoint candidate = wallAsUtc - std::chrono::seconds(localTimeOf(probe).UtcOffsetSeconds);
    if (SameWallMinute(localTimeOf(candidate), wanted) &&
        std::find(found.begin(), found.end(), candidate) == found.end()) {
      found.push_back(candidate);
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::size_t Utf8Length(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    // Counts every byte that is not a continuation byte (10xxxxxx): "é" takes two bytes and counts
    // as one.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

}  // namespace

std::chrono::milliseconds ScheduleMinute() {
#ifdef KELVANE_TEST_MINUTE_SWITCH
  // Only with the test switch compiled in: a positive millisecond count in the variable replaces
  // the minute, while zero, a negative value or text that does not parse keeps one minute.
  if (const char* value = std::getenv("KELVANE_TEST_MINUTE_MS")) {
    const long milliseconds = std::strtol(value, nullptr, 10);
    if (milliseconds > 0) return std::chrono::milliseconds(milliseconds);
  }
#endif
  return 1min;
}

bool ReadScheduleChoice(std::string_view when, std::string_view at, TimePoint now, std::chrono::milliseconds minute,
                        const TLocalTimeOf& localTimeOf, TScheduleChoice& choice, std::string& error) {
  choice = TScheduleChoice{};
  // An empty choice or "now" returns the reset default choice.
  if (when.empty() || when == "now") return true;
  for (const int minutes : OfferedMinutes) {
    if (when == std::to_string(minutes)) {
      choice.Now = false;
      // Example: "15" with a one-minute unit gives a due time of now plus 15 minutes.
      choice.Due = now + minutes * minute;
      return true;
    }
  }
  if (when != "at") {
    error = "Unknown choice for \"When\".";
    return false;
  }
  int hour = 0;
  int minuteOfHour = 0;
  if (!ParseClockTime(at, hour, minuteOfHour)) {
    error = "Enter the time as HH:MM (24-hour clock), for example 16:00.";
    return false;
  }
  char shown[8];
  std::snprintf(shown, sizeof shown, "%02d:%02d", hour, minuteOfHour);
  // The wall time is looked up on the local date of now, so only today can be chosen.
  const std::vector<TimePoint> instants = InstantsOfWallTime(localTimeOf(now), hour, minuteOfHour, localTimeOf);
  if (instants.empty()) {
    error = std::string(shown) + " does not occur today: the clock changes for daylight saving. Pick another time.";
    return false;
  }
  // When a repeated hour gives two instants, the earliest one still ahead is taken; an instant
  // equal to now counts as passed.
  for (const TimePoint instant : instants) {
    if (instant > now) {
      choice.Now = false;
      choice.Due = instant;
      return true;
    }
  }
  error = std::string(shown) +
          " has already passed today. Pick a later time today; a time after midnight cannot be scheduled yet.";
  return false;
}

bool ReadUserMessage(std::string_view field, std::string& message, std::string& error) {
  std::string text = AsUtf8(field);
  // Nothing that could steer a terminal gets through: every control
  // character, line ends and escapes included, is a space.
  for (char& c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Replaced byte by byte before decoding, so no single-byte control is left.
    if (byte < 0x20 || byte == 0x7F) c = ' ';
  }
  std::string cleaned;
  for (std::size_t i = 0; i < text.size();) {
    char32_t codePoint = 0;
    // At least one byte is consumed even if the decoder reports none, so the loop always advances.
    const std::size_t length = std::max<std::size_t>(DecodeUtf8Sequence(text, i, codePoint), 1);
    // The C1 controls (U+0080..U+009F) act on terminals as escapes do.
    if (codePoint >= 0x80 && codePoint <= 0x9F) {
      cleaned += ' ';
    } else {
      cleaned.append(text, i, length);
    }
    i += length;
  }
  const std::size_t first = cleaned.find_first_not_of(' ');
  // Trims spaces at both ends, including those just put in for controls; an all-space message
  // becomes empty.
  cleaned = first == std::string::npos ? std::string() : cleaned.substr(first, cleaned.find_last_not_of(' ') - first + 1);
  // The limit counts code points after trimming, not bytes.
  if (Utf8Length(cleaned) > MaxUserMessageLength) {
    error = "The message to users is too long: at most " + std::to_string(MaxUserMessageLength) + " characters.";
    return false;
  }
  message = std::move(cleaned);
  return true;
}

std::string WallClockText(TimePoint when, const TLocalTimeOf& localTimeOf) {
  const LocalTime local = localTimeOf(when);
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%02d:%02d", local.Hour, local.Minute);
  return buffer;
}

std::string MinutesLeftText(TimePoint now, TimePoint due, std::chrono::milliseconds minute) {
  const auto left = std::max(due - now, TimePoint::duration::zero());
  const auto unit = std::chrono::duration_cast<TimePoint::duration>(minute);
  // Rounds up to whole minutes with a floor of one. With a one-minute unit, 61 s left gives 2, and
  // 0 s left gives 1.
  const long long minutes = std::max<long long>(1, (left + unit - TimePoint::duration(1)) / unit);
  return "in " + std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
}

std::vector<TimePoint> WarningTimes(TimePoint now, TimePoint due, std::chrono::milliseconds minute) {
  std::vector<TimePoint> times;
  for (const int minutes : WarningMinutes) {
    // The list runs 10, 5, 1, so the kept times come out earliest first; due in 7 minutes keeps
    // only the 5- and 1-minute warnings.
    const TimePoint warning = due - minutes * minute;
    if (warning > now) times.push_back(warning);
  }
  return times;
}

const char* ActionWord(TPowerAction action) { return action == TPowerAction::Shutdown ? "shutdown" : "reboot"; }

std::string WarningText(TPowerAction action, std::string_view dueText, std::string_view minutesLeft,
                        std::string_view message) {
  std::string text = std::string("The system will ") +
                     (action == TPowerAction::Shutdown ? "power off" : "reboot") + " at " + std::string(dueText) +
                     " (" + std::string(minutesLeft) + ").";
  // The user's message goes on its own line after CRLF.
  if (!message.empty()) text += "\r\n" + std::string(message);
  return text;
}

bool TSchedule::Arm(TEntry entry) {
  std::lock_guard guard(FLock);
  // Only one action can be scheduled at a time; a second Arm fails until Cancel or Finish.
  if (FState != TState::Idle) return false;
  FEntry = std::move(entry);
  FState = TState::Armed;
  return true;
}

TSchedule::TState TSchedule::State() const {
  std::lock_guard guard(FLock);
  return FState;
}

TSchedule::TEntry TSchedule::Current() const {
  std::lock_guard guard(FLock);
  // An idle schedule reports an empty entry instead of stale data.
  return FState == TState::Idle ? TEntry{} : FEntry;
}

bool TSchedule::TakeDue(TimePoint now, TEntry& taken) {
  std::lock_guard guard(FLock);
  // Switching to Running here means a later Cancel reports AlreadyRunning instead of stopping it.
  if (FState != TState::Armed || now < FEntry.Due) return false;
  FState = TState::Running;
  taken = FEntry;
  return true;
}

TSchedule::TCancelResult TSchedule::Cancel(TEntry& cancelled) {
  std::lock_guard guard(FLock);
  if (FState == TState::Idle) return TCancelResult::NothingScheduled;
  if (FState == TState::Running) {
    // The entry is copied, not cleared: a running action stays until Finish.
    cancelled = FEntry;
    return TCancelResult::AlreadyRunning;
  }
  cancelled = std::move(FEntry);
  FEntry = TEntry{};
  FState = TState::Idle;
  return TCancelResult::Cancelled;
}

// The warnings must be in order, earliest first, as WarningTimes gives them.
bool TSchedule::TakeWarning(TimePoint now, TEntry& entry) {
  std::lock_guard guard(FLock);
  if (FState != TState::Armed) return false;
  std::vector<TimePoint>& warnings = FEntry.Warnings;
  const auto firstAhead = std::find_if(warnings.begin(), warnings.end(), [&](TimePoint t) { return t > now; });
  // Nothing is due when the first warning is still ahead. Otherwise every time at or before now is
  // removed at once, so several missed warnings produce a single notice.
  if (firstAhead == warnings.begin()) return false;
  warnings.erase(warnings.begin(), firstAhead);
  entry = FEntry;
  return true;
}

void TSchedule::Finish() {
  // Clears the schedule from any state, Armed included, and makes room for the next Arm.
  std::lock_guard guard(FLock);
  FState = TState::Idle;
  FEntry = TEntry{};
}

}  // namespace kelvane
