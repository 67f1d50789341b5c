/*
 * Checks the scheduling helpers against a fixed Central European clock. It covers reading a form's
 * delay or wall-clock time into a due instant, counting minutes left and warning instants, and
 * cleaning the message to users. It also covers the TSchedule state machine, which arms one
 * action, hands out warnings and the due action, and settles a racing cancel. Times are built as
 * UTC instants and turned into local wall time only through CentralEurope. That function is passed
 * into each function under test, so no case depends on the machine's zone. The minute length is
 * passed in too, which lets one case count with a three-second minute.
 */
#include "KMX_uSchedule.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kelvane {
namespace {

using namespace std::chrono_literals;
using namespace std::chrono;

// Wraps TryEncodeUtc so that a bad date fails the current test through EXPECT_TRUE, while still
// returning a default TimePoint so the case can go on.
TimePoint Utc(int year, int month, int day, int hour, int minute, int second = 0) {
  TimePoint result;
  EXPECT_TRUE(TryEncodeUtc(year, month, day, hour, minute, second, result));
  return result;
}

// Central European time in 2026: UTC+1, and UTC+2 from 29 March 01:00 UTC
// (02:00 becomes 03:00) to 25 October 01:00 UTC (03:00 becomes 02:00).
LocalTime CentralEurope(TimePoint when) {
  // The window is half-open: 01:00 UTC on 29 March is already summer time, and 01:00 UTC on 25
  // October is already winter time again.
  const bool summer = when >= Utc(2026, 3, 29, 1, 0) && when < Utc(2026, 10, 25, 1, 0);
  const long offset = summer ? 7200 : 3600;
  // Fractions of a second are dropped before the offset is added; for example 13:45:20 UTC on 10
  // June plus 7200 seconds gives 15:45:20 local.
  const auto local = floor<seconds>(when) + seconds(offset);
  // Flooring to whole days splits the shifted instant into a calendar date and the time since
  // local midnight, which hh_mm_ss then breaks into hours, minutes and seconds.
  const auto day = floor<days>(local);
  const year_month_day date{day};
  const hh_mm_ss<seconds> clock{local - day};
  LocalTime result;
  result.Year = static_cast<int>(date.year());
  result.Month = static_cast<int>(static_cast<unsigned>(date.month()));
  result.Day = static_cast<int>(static_cast<unsigned>(date.day()));
  result.Hour = static_cast<int>(clock.hours().count());
  result.Minute = static_cast<int>(clock.minutes().count());
  result.Second = static_cast<int>(clock.seconds().count());
  result.IsDaylightTime = summer;
  result.UtcOffsetSeconds = offset;
  return result;
}

// One row of the choice table: Now is the moment the form is read, When is the chosen option (a
// count of minutes or "at"), and At is the HH:MM text, read only with "at".
struct TChoiceCase {
  const char* Name;
  TimePoint Now;
  const char* When;
  const char* At;
  // For a choice taken: the instant and how it is shown; else a piece of the refusal.
  TimePoint Due;
  const char* Shown;
  const char* Refusal;
};

TEST(KMX_uSchedule, WhenIsReadAsAnInstantAndShownAsTheLocalWallTime) {
  const TimePoint afternoon = Utc(2026, 6, 10, 13, 45, 20);  // 15:45:20 summer time
  const TimePoint lateEvening = Utc(2026, 1, 15, 22, 50);     // 23:50 winter time
  // From 00:30 UTC on 29 March, 02:30 local falls in the skipped hour and is refused, while 03:30
  // local is 01:30 UTC; a 60-minute delay also lands on 03:30 because the offset changes on the
  // way.
  const TimePoint springNight = Utc(2026, 3, 29, 0, 30);      // 01:30, before the clocks go forward
  const TimePoint autumnNight = Utc(2026, 10, 24, 23, 0);     // 01:00, before the clocks go back
  // 02:30 local happens twice on 25 October: from 01:00 local the earlier, summer-time one at
  // 00:30 UTC is taken, and from 02:45 summer time, once that has passed, the later, winter-time
  // one at 01:30 UTC.
  const TimePoint autumnRepeat = Utc(2026, 10, 25, 0, 45);    // 02:45 summer time, before 02:00 repeats
  // A time in the current minute counts as past, as 15:45 does while the clock reads 15:45:20, and
  // a past time is never moved to the next day, as 00:30 at 23:50 shows; only a plain HH:MM from
  // 00:00 to 23:59 is read.
  const TChoiceCase cases[] = {
      {"fifteen minutes", afternoon, "15", "", afternoon + 15min, "16:00", nullptr},
      {"one hour", afternoon, "60", "", afternoon + 60min, "16:45", nullptr},
      {"a time today", afternoon, "at", "16:00", Utc(2026, 6, 10, 14, 0), "16:00", nullptr},
      {"a time today already past", afternoon, "at", "15:00", {}, nullptr, "15:00 has already passed today"},
      {"this very minute", afternoon, "at", "15:45", {}, nullptr, "has already passed today"},
      {"past midnight is not tomorrow", lateEvening, "at", "00:30", {}, nullptr, "has already passed today"},
      {"just before midnight", lateEvening, "at", "23:59", Utc(2026, 1, 15, 22, 59), "23:59", nullptr},
      {"an hour the clocks skip", springNight, "at", "02:30", {}, nullptr, "02:30 does not occur today"},
      {"after the clocks went forward", springNight, "at", "03:30", Utc(2026, 3, 29, 1, 30), "03:30", nullptr},
      {"an hour across the change", springNight, "60", "", springNight + 60min, "03:30", nullptr},
      {"a repeated hour, first time", autumnNight, "at", "02:30", Utc(2026, 10, 25, 0, 30), "02:30", nullptr},
      {"a repeated hour, second time", autumnRepeat, "at", "02:30", Utc(2026, 10, 25, 1, 30), "02:30", nullptr},
      {"a choice not offered", afternoon, "7", "", {}, nullptr, "Unknown choice"},
      {"no time given", afternoon, "at", "", {}, nullptr, "HH:MM"},
      {"a time beyond the clock", afternoon, "at", "24:00", {}, nullptr, "HH:MM"},
      {"a time in words", afternoon, "at", "4pm", {}, nullptr, "HH:MM"},
  };
  for (const TChoiceCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TScheduleChoice choice;
    std::string error;
    // The 1min minute length turns a choice of "15" into fifteen real minutes after Now.
    const bool taken = ReadScheduleChoice(c.When, c.At, c.Now, 1min, CentralEurope, choice, error);
    if (c.Refusal != nullptr) {
      EXPECT_FALSE(taken);
      EXPECT_NE(error.find(c.Refusal), std::string::npos) << error;
      continue;
    }
    ASSERT_TRUE(taken) << error;
    // A timed choice must not also be marked to act now.
    EXPECT_FALSE(choice.Now);
    EXPECT_EQ(choice.Due, c.Due);
    // The due instant is shown through the same zone function, so summer and winter instants each
    // print their own local wall time.
    EXPECT_EQ(WallClockText(choice.Due, CentralEurope), c.Shown);
  }

  // A form without the field, or with "now", acts now.
  for (const char* now : {"", "now"}) {
    TScheduleChoice choice;
    std::string error;
    EXPECT_TRUE(ReadScheduleChoice(now, "12:00", afternoon, 1min, CentralEurope, choice, error));
    EXPECT_TRUE(choice.Now);
  }
}

TEST(KMX_uSchedule, MinutesLeftAreCountedUpAndTheWarningsStillAheadAreKept) {
  const TimePoint now = Utc(2026, 6, 10, 13, 45, 20);
  // Minutes left are rounded up: 14:00:00 less 13:45:20 is 14 min 40 s, shown as 15, and 10
  // seconds still count as one minute, in the singular.
  EXPECT_EQ(MinutesLeftText(now, Utc(2026, 6, 10, 14, 0), 1min), "in 15 minutes");
  EXPECT_EQ(MinutesLeftText(now, now + 10s, 1min), "in 1 minute");
  EXPECT_EQ(MinutesLeftText(now, now + 60min, 1min), "in 60 minutes");
  // A shortened minute counts the same way.
  EXPECT_EQ(MinutesLeftText(now, now + 15s, 3s), "in 5 minutes");

  using TTimes = std::vector<TimePoint>;
  const TimePoint due = now + 15min;
  // Warnings fall 10, 5 and 1 minutes before the due instant, and only those strictly after Now
  // are kept: from due less 5 minutes the 5-minute one is dropped, and from due less 1 minute none
  // is left.
  EXPECT_EQ(WarningTimes(now, due, 1min), (TTimes{due - 10min, due - 5min, due - 1min}));
  EXPECT_EQ(WarningTimes(due - 5min, due, 1min), (TTimes{due - 1min}));
  EXPECT_EQ(WarningTimes(due - 7min, due, 1min), (TTimes{due - 5min, due - 1min}));
  EXPECT_EQ(WarningTimes(due - 1min, due, 1min), TTimes{});

  // The note to users follows after CR LF; an empty note adds nothing, not even the line break.
  EXPECT_EQ(WarningText(TPowerAction::Reboot, "16:00", "in 15 minutes", "Save your work."),
            "The system will reboot at 16:00 (in 15 minutes).\r\nSave your work.");
  EXPECT_EQ(WarningText(TPowerAction::Shutdown, "16:00", "in 1 minute", ""),
            "The system will power off at 16:00 (in 1 minute).");
}

TEST(KMX_uSchedule, TheMessageIsLimitedAndCannotSteerATerminal) {
  struct TCase {
    const char* Name;
    std::string Field;
    const char* Message;  // null: refused
  };
  const std::string e200(200, 'e');
  std::string accented200;
  // Each é is two UTF-8 bytes, so this string is 400 bytes but 200 characters and is accepted: the
  // limit counts characters.
  for (int i = 0; i < 200; ++i) accented200 += "\xC3\xA9";
  // Bytes that are not valid UTF-8 are read as code page 1252, so 0xE9 becomes é and 0x80 the euro
  // sign. Escape, CR, LF, tab and U+009B each become one space, so "[2J" is left as plain text,
  // and spaces and line ends at both ends are trimmed.
  const TCase cases[] = {
      {"200 characters", e200, e200.c_str()},
      {"201 characters", e200 + "e", nullptr},
      {"200 characters of two bytes", accented200, accented200.c_str()},
      {"code page 1252 from the form", "Caf\xE9 \x80", "Caf\xC3\xA9 \xE2\x82\xAC"},
      {"escapes and line ends", "a\x1B[2J\r\nb\tc", "a [2J  b c"},
      {"a C1 control", "x\xC2\x9B" "2Jy", "x 2Jy"},
      {"spaces at the ends", "  back at 16:05 \n", "back at 16:05"},
      {"nothing", "", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string message;
    std::string error;
    const bool taken = ReadUserMessage(c.Field, message, error);
    if (c.Message == nullptr) {
      EXPECT_FALSE(taken);
      EXPECT_EQ(error, "The message to users is too long: at most 200 characters.");
    } else {
      ASSERT_TRUE(taken) << error;
      EXPECT_EQ(message, c.Message);
    }
  }
}

// Fills only the fields the checks read back; the entry has no warnings unless the caller sets
// them.
TSchedule::TEntry Entry(TimePoint due) {
  TSchedule::TEntry entry;
  entry.Due = due;
  entry.DueText = "16:00";
  entry.UserName = "admin";
  return entry;
}

TEST(KMX_uSchedule, OneActionAtATimeAndEachWarningOnce) {
  const TimePoint now = Utc(2026, 6, 10, 13, 45);
  const TimePoint due = now + 15min;
  TSchedule schedule;
  TSchedule::TEntry taken;
  EXPECT_EQ(schedule.Cancel(taken), TSchedule::TCancelResult::NothingScheduled);

  TSchedule::TEntry entry = Entry(due);
  entry.Warnings = WarningTimes(now, due, 1min);
  ASSERT_TRUE(schedule.Arm(entry));
  // Only one action can be armed; a second Arm is refused while the first is pending.
  EXPECT_FALSE(schedule.Arm(Entry(due)));
  // With due 15 minutes ahead, the first warning is at now plus 5 minutes (due less 10), so at 4
  // minutes there is none yet.
  EXPECT_FALSE(schedule.TakeWarning(now + 4min, taken));
  EXPECT_TRUE(schedule.TakeWarning(now + 5min, taken));
  EXPECT_FALSE(schedule.TakeWarning(now + 5min, taken));
  // Warnings that came due together (the loop was held up) are given as one.
  EXPECT_TRUE(schedule.TakeWarning(now + 14min + 30s, taken));
  // Both remaining warnings, at now plus 10 and plus 14 minutes, are used up by that one call.
  EXPECT_TRUE(taken.Warnings.empty());
  EXPECT_FALSE(schedule.TakeWarning(now + 14min + 40s, taken));

  // TakeDue fires at the due instant itself, not a second before, and only once.
  EXPECT_FALSE(schedule.TakeDue(due - 1s, taken));
  ASSERT_TRUE(schedule.TakeDue(due, taken));
  EXPECT_EQ(taken.UserName, "admin");
  EXPECT_FALSE(schedule.TakeDue(due, taken));
  // Once taken, the action counts as running: a cancel comes too late, and another Arm is refused
  // until Finish returns the schedule to Idle.
  EXPECT_EQ(schedule.Cancel(taken), TSchedule::TCancelResult::AlreadyRunning);
  EXPECT_FALSE(schedule.Arm(Entry(due)));
  schedule.Finish();
  EXPECT_EQ(schedule.State(), TSchedule::TState::Idle);

  // A cancelled action never comes due.
  ASSERT_TRUE(schedule.Arm(Entry(due)));
  EXPECT_EQ(schedule.Cancel(taken), TSchedule::TCancelResult::Cancelled);
  // Cancel hands back the entry it removed, so the caller can report which action was dropped.
  EXPECT_EQ(taken.DueText, "16:00");
  EXPECT_FALSE(schedule.TakeDue(due + 1min, taken));
  EXPECT_EQ(schedule.Cancel(taken), TSchedule::TCancelResult::NothingScheduled);
}

TEST(KMX_uSchedule, ACancelRacingTheActionEitherWinsOrComesTooLate) {
  const TimePoint due = Utc(2026, 6, 10, 14, 0);
  int cancelled = 0;
  int ran = 0;
  for (int round = 0; round < 500; ++round) {
    TSchedule schedule;
    ASSERT_TRUE(schedule.Arm(Entry(due)));
    std::atomic<bool> go{false};
    TSchedule::TCancelResult cancel{};
    bool run = false;
    std::thread canceller([&] {
      // Spinning on the atomic flag holds the canceller until the main thread is about to call
      // TakeDue, so the two calls start as close together as possible.
      while (!go.load()) {
      }
      TSchedule::TEntry entry;
      cancel = schedule.Cancel(entry);
    });
    go.store(true);
    TSchedule::TEntry entry;
    run = schedule.TakeDue(due, entry);
    // Joining before the checks makes the canceller's write to cancel visible on this thread.
    canceller.join();
    // Exactly one wins: the run, with the cancel told it came too late, or
    // the cancel, with no run.
    if (run) {
      EXPECT_EQ(cancel, TSchedule::TCancelResult::AlreadyRunning);
      ++ran;
    } else {
      EXPECT_EQ(cancel, TSchedule::TCancelResult::Cancelled);
      ++cancelled;
    }
  }
  EXPECT_EQ(cancelled + ran, 500);
}

}  // namespace
}  // namespace kelvane
