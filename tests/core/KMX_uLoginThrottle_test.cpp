/*
 * Tests TLoginThrottle through a fixture that gives it a fake clock and collects each line it
 * logs, so tests can move time and read the block and unblock messages. Every login goes through
 * Admit, which fills a TLoginTicket, and the ticket's Failed or Succeeded call reports the
 * outcome. A ticket dropped without an outcome counts nothing. The tests cover per-address
 * blocking, the failure window, doubling blocks, one check per address at a time, pacing of a
 * guessed name across addresses, memory bounds and clock changes.
 */
#include "KMX_uLoginThrottle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakeClock.h"

namespace kelvane {
namespace {

using namespace std::chrono_literals;

class LoginThrottleTest : public ::testing::Test {
 protected:
  // The logger copies each string_view into FLines before returning, because the view need not
  // outlive the call. FClock and FLines are declared before FThrottle, so they are built first and
  // outlive it.
  LoginThrottleTest() : FThrottle([this](std::string_view line) { FLines.emplace_back(line); }, FClock.AsClock()) {
    // Three failures within 100 seconds block an address for 10 seconds, and most tests below rely
    // on these numbers.
    FThrottle.SetSettings({.MaxFailures = 3, .FailureWindow = 100s, .BlockSeconds = 10s});
  }

  void Fail(const std::string& address, int times, const std::string& name = "admin") {
    for (int i = 0; i < times; ++i) {
      TLoginTicket ticket;
      // An ASSERT in a void helper returns only from the helper, so a refused admission ends the
      // loop but the calling test goes on.
      ASSERT_EQ(FThrottle.Admit(address, name, ticket).Refusal, TThrottleRefusal::None);
      ticket.Failed();
    }
  }

  void Succeed(const std::string& address) {
    TLoginTicket ticket;
    ASSERT_EQ(FThrottle.Admit(address, "admin", ticket).Refusal, TThrottleRefusal::None);
    ticket.Succeeded();
  }

  TThrottleVerdict Admit(const std::string& address, const std::string& name = "admin") {
    TLoginTicket ticket;
    return FThrottle.Admit(address, name, ticket);
  }

  // Asks for the address's verdict without passing a ticket.
  bool Blocked(const std::string& address) { return FThrottle.Refusal(address).Refusal == TThrottleRefusal::Blocked; }

  testing::FakeClock FClock{std::chrono::system_clock::from_time_t(1700000000)};
  std::vector<std::string> FLines;
  TLoginThrottle FThrottle;
};

TEST_F(LoginThrottleTest, BlocksAnAddressAfterTheLimitAndLogsBlockAndEndWithTheRefusedCount) {
  Fail("10.0.0.1", 3);

  const TThrottleVerdict blocked = Admit("10.0.0.1");
  EXPECT_EQ(blocked.Refusal, TThrottleRefusal::Blocked);
  // Right after the third failure the wait is the whole BlockSeconds of 10s.
  EXPECT_EQ(blocked.RetryAfter, 10s);
  FClock.Advance(3500ms);
  // 3.5s into a 10s block leaves 6.5s, reported as 7s. The block holds for the address whatever
  // name is sent.
  EXPECT_EQ(Admit("10.0.0.1", "other").RetryAfter, 7s);  // rounded up
  // Another address is not touched.
  EXPECT_EQ(Admit("10.0.0.2").Refusal, TThrottleRefusal::None);

  // So far only the block line: refused admissions are counted, not logged one by one.
  ASSERT_EQ(FLines.size(), 1u);
  EXPECT_EQ(FLines[0], "Address 10.0.0.1 is blocked for 10 seconds after 3 failed login(s).");
  // 3.5s plus 6.5s reaches the 10s end exactly, so the block is over. Its end line reports the two
  // refused admissions above.
  FClock.Advance(6500ms);
  EXPECT_FALSE(Blocked("10.0.0.1"));
  ASSERT_EQ(FLines.size(), 2u);
  EXPECT_EQ(FLines[1], "Address 10.0.0.1 is no longer blocked; 2 login attempt(s) were refused during the block.");
}

TEST_F(LoginThrottleTest, TheBlockEndIsLoggedWhenAnyLoginArrives) {
  Fail("10.0.0.1", 3);
  FClock.Advance(11s);
  // An admission for an unrelated address and name is enough for the expired block's end to be
  // logged.
  Admit("10.0.0.9", "someone");
  ASSERT_EQ(FLines.size(), 2u);
  EXPECT_NE(FLines[1].find("10.0.0.1 is no longer blocked; 0 login"), std::string::npos);
}

TEST_F(LoginThrottleTest, FailuresOutsideTheWindowDoNotCount) {
  Fail("10.0.0.1", 2);
  // 101s moves the first two failures out of the 100s window, so the next two count as two, one
  // short of the limit.
  FClock.Advance(101s);
  Fail("10.0.0.1", 2);
  EXPECT_FALSE(Blocked("10.0.0.1"));
}

TEST_F(LoginThrottleTest, EachFurtherBlockDoublesUpToAnHour) {
  // One failure blocks, and the first block lasts 1000s.
  FThrottle.SetSettings({.MaxFailures = 1, .FailureWindow = 100s, .BlockSeconds = 1000s});
  // Doubling gives 1000 and 2000, then 4000, which is capped at 3600, and the fourth block stays
  // at 3600. Advancing by the expected wait ends each block before the next failure, while the
  // doubling carries over even though the failure left the 100s window.
  for (const auto expected : {1000s, 2000s, 3600s, 3600s}) {
    Fail("10.0.0.1", 1);
    EXPECT_EQ(Admit("10.0.0.1").RetryAfter, expected);
    FClock.Advance(expected);
  }
}

TEST_F(LoginThrottleTest, ASuccessResetsTheCountAndTheDoubling) {
  // Two failures, then a success: the count restarts, so two more failures stay under three.
  Fail("10.0.0.1", 2);
  Succeed("10.0.0.1");
  Fail("10.0.0.1", 2);
  EXPECT_FALSE(Blocked("10.0.0.1"));

  // This is the third failure since the success, so it blocks for 10s. Advancing 10s ends the
  // block, and the following success also resets the doubling, so the next block is 10s again
  // rather than 20s.
  Fail("10.0.0.1", 1);
  FClock.Advance(10s);
  Succeed("10.0.0.1");
  Fail("10.0.0.1", 3);
  EXPECT_EQ(Admit("10.0.0.1").RetryAfter, 10s);
}

// Guesses sent all at once: each one is admitted only while no other check
// from its address runs, so the failures counted before always stop the
// burst at the limit.
TEST_F(LoginThrottleTest, OneCheckPerAddressAtATimeKeepsABurstWithinTheLimit) {
  // Each round holds the first ticket open while a second admission from the same address is
  // tried. That second admission must be refused as busy with an empty ticket, and only then is
  // the first reported as failed. After three checks the address is blocked, and the continue
  // skips every later round.
  int checks = 0;
  for (int burst = 0; burst < 200; ++burst) {
    TLoginTicket first;
    if (FThrottle.Admit("10.0.0.1", "admin", first).Refusal != TThrottleRefusal::None) continue;
    ++checks;
    TLoginTicket second;
    const TThrottleVerdict concurrent = FThrottle.Admit("10.0.0.1", "root", second);
    EXPECT_EQ(concurrent.Refusal, TThrottleRefusal::AddressBusy);
    EXPECT_EQ(FThrottle.Refusal("10.0.0.1").Refusal, TThrottleRefusal::AddressBusy);
    // A refused admission leaves the ticket false, with nothing to report.
    EXPECT_FALSE(second);
    first.Failed();
  }
  EXPECT_EQ(checks, 3);
  EXPECT_TRUE(Blocked("10.0.0.1"));
}

TEST_F(LoginThrottleTest, ATicketDroppedWithoutAnOutcomeCountsNothingAndFreesTheAddress) {
  // Each ticket is destroyed at the end of its iteration without an outcome. None of them counts,
  // and each frees the address for the next.
  for (int i = 0; i < 10; ++i) {
    TLoginTicket ticket;
    ASSERT_EQ(FThrottle.Admit("10.0.0.1", "admin", ticket).Refusal, TThrottleRefusal::None) << i;
  }
  TLoginTicket moved;
  {
    TLoginTicket ticket;
    ASSERT_EQ(FThrottle.Admit("10.0.0.1", "admin", ticket).Refusal, TThrottleRefusal::None);
    // The move carries the admission along. The destroyed source does not free the address, as the
    // busy refusal below shows.
    moved = std::move(ticket);
  }
  EXPECT_EQ(Admit("10.0.0.1").Refusal, TThrottleRefusal::AddressBusy);
  // The outcome is reported through the moved-to ticket. With one more failure the count is two,
  // below the limit, which shows the ten dropped tickets added nothing.
  moved.Failed();
  Fail("10.0.0.1", 1);
  EXPECT_FALSE(Blocked("10.0.0.1"));
}

TEST_F(LoginThrottleTest, AGuessedNameIsCheckedOncePerIntervalAndEveryAddressGetsItsTurn) {
  // UserSlowDownFailures failures from as many distinct addresses, against one name in mixed case,
  // mark the name as guessed. The name is matched regardless of case, so Admin below is paced too.
  for (int i = 0; i < UserSlowDownFailures; ++i) Fail("10.1.0." + std::to_string(i), 1, i % 2 ? "ADMIN" : "admin");
  // The interval is free: the first login is checked at once.
  TLoginTicket first;
  ASSERT_EQ(FThrottle.Admit("10.2.0.1", "Admin", first).Refusal, TThrottleRefusal::None);
  first.Failed();
  // Others during the interval get turns, one interval apart, in their order.
  std::vector<std::chrono::seconds> waits;
  for (int i = 2; i <= 4; ++i) {
    const TThrottleVerdict verdict = Admit("10.2.0." + std::to_string(i));
    EXPECT_EQ(verdict.Refusal, TThrottleRefusal::NamePaced);
    waits.push_back(verdict.RetryAfter);
  }
  // Each waiting address gets a turn one UserCheckInterval after the one before it.
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{UserCheckInterval, 2 * UserCheckInterval, 3 * UserCheckInterval}));
  // Other names are not paced.
  EXPECT_EQ(Admit("10.2.0.9", "root").Refusal, TThrottleRefusal::None);

  // Coming back early keeps the turn; a newcomer queues behind it.
  FClock.Advance(1s);
  EXPECT_EQ(Admit("10.2.0.4").RetryAfter, 3 * UserCheckInterval - 1s);
  // A new address takes the fourth turn.
  EXPECT_EQ(Admit("10.2.0.5").RetryAfter, 4 * UserCheckInterval - 1s);
  // At its time the turn is this address's alone.
  FClock.Advance(UserCheckInterval - 1s);
  EXPECT_EQ(Admit("10.2.0.6").Refusal, TThrottleRefusal::NamePaced);
  TLoginTicket second;
  EXPECT_EQ(FThrottle.Admit("10.2.0.2", "admin", second).Refusal, TThrottleRefusal::None);
  second.Succeeded();
  // The admission uses up the turn, so the same address coming straight back is paced again.
  EXPECT_EQ(Admit("10.2.0.2").Refusal, TThrottleRefusal::NamePaced) << "the turn was used";

  // After the window the name is free again.
  FClock.Advance(101s);
  // 101s later the failures on the name have left the 100s window and pacing stops.
  EXPECT_EQ(Admit("10.2.0.7").Refusal, TThrottleRefusal::None);
}

TEST_F(LoginThrottleTest, LongInventedNamesTakeBoundedMemory) {
  // Each name is about 60 KiB, yet growth must stay under 4096 bytes per failure, so only a
  // bounded part of each name is kept.
  const std::size_t before = FThrottle.TrackedBytes();
  for (int i = 0; i < 2000; ++i) Fail("10.3." + std::to_string(i / 250) + "." + std::to_string(i % 250), 1,
                                      std::to_string(i) + std::string(60 * 1024, 'a'));
  EXPECT_LT(FThrottle.TrackedBytes() - before, 2000u * 4096u);
  // Past the entry bounds, whatever arrives.
  for (int i = 0; i < 60000; ++i) Fail("10.4." + std::to_string(i / 250) + "." + std::to_string(i % 250), 1,
                                       "n" + std::to_string(i));
  // 60000 distinct addresses and names push past the entry limits, and the tracked total must
  // still stay within MaxThrottleBytes.
  EXPECT_LE(FThrottle.TrackedBytes(), MaxThrottleBytes);
}

TEST_F(LoginThrottleTest, NewSettingsKeepTheState) {
  Fail("10.0.0.1", 2);
  // The new settings keep the two counted failures, and the third blocks for the new 20s.
  FThrottle.SetSettings({.MaxFailures = 3, .FailureWindow = 100s, .BlockSeconds = 20s});
  Fail("10.0.0.1", 1);
  EXPECT_EQ(Admit("10.0.0.1").RetryAfter, 20s);
}

TEST_F(LoginThrottleTest, AClockSetBackDoesNotStretchTheWait) {
  Fail("10.0.0.1", 3);
  // Moving the clock back a day must not lengthen the remaining 10s wait.
  FClock.Advance(-24h);
  EXPECT_EQ(Admit("10.0.0.1").RetryAfter, 10s);
}

}  // namespace
}  // namespace kelvane
