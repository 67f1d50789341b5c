/*
 * Tests the TOTP code maker against published vectors, the Base32 decoder and encoder, and the
 * verifier driven by a fake clock, which accepts a window of steps and refuses repeats.
 */
#include "ucTOTP.h"

#include <gtest/gtest.h>

#include "FakeClock.h"

namespace kelvane {
namespace {

using namespace std::chrono_literals;

// Converts Unix seconds to the TimePoint that TOTPStepOf takes.
TimePoint At(std::int64_t unixSeconds) { return std::chrono::system_clock::from_time_t(unixSeconds); }

// The SHA-1 rows of RFC 6238's appendix B, cut to 6 digits.
TEST(TOTP, CodesMatchThePublishedTestVectors) {
  const std::string key = "12345678901234567890";
  const std::pair<std::int64_t, const char*> rows[] = {
      {59, "287082"}, {1111111109, "081804"}, {1111111111, "050471"},
      {1234567890, "005924"}, {2000000000, "279037"},
  };
  // The vectors match only if codes keep their leading zeros, as in 081804 and 005924.
  for (const auto& [time, code] : rows) EXPECT_EQ(TOTPCode(key, TOTPStepOf(At(time))), code) << time;
}

TEST(TOTP, Base32RoundTripsAndRefusesOtherCharacters) {
  std::string bytes;
  // Lower case, blanks and hyphens are all accepted when decoding.
  ASSERT_TRUE(DecodeBase32("gezd gnbv-gy3t qojq gezd gnbv gy3t qojq", bytes));
  EXPECT_EQ(bytes, "12345678901234567890");
  EXPECT_EQ(EncodeBase32(bytes), "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
  ASSERT_TRUE(DecodeBase32("MZXW6===", bytes));
  EXPECT_EQ(bytes, "foo");
  // 1 is not a Base32 letter, and empty input is refused as well.
  EXPECT_FALSE(DecodeBase32("MZXW1", bytes));
  EXPECT_FALSE(DecodeBase32("", bytes));
}

TEST(TOTP, TheVerifierTakesOneStepEitherSideAndNoCodeTwice) {
  testing::FakeClock clock(At(1111111111));
  TTOTPVerifier verifier(clock.AsClock());
  const std::string key = "12345678901234567890";
  const std::int64_t now = TOTPStepOf(clock.Now());

  // Steps two away on either side fall outside the window.
  EXPECT_FALSE(verifier.Verify("admin", key, TOTPCode(key, now - 2)));
  EXPECT_FALSE(verifier.Verify("admin", key, TOTPCode(key, now + 2)));
  EXPECT_FALSE(verifier.Verify("admin", key, ""));
  // Codes of the wrong length are refused.
  EXPECT_FALSE(verifier.Verify("admin", key, "12345"));
  EXPECT_TRUE(verifier.Verify("admin", key, TOTPCode(key, now - 1)));
  // A code already used by the same user is refused on its second use.
  EXPECT_FALSE(verifier.Verify("admin", key, TOTPCode(key, now - 1))) << "replayed";
  EXPECT_TRUE(verifier.Verify("admin", key, TOTPCode(key, now)));
  // Once a code of the current step was used, the older step's is stale too.
  EXPECT_TRUE(verifier.Verify("other", key, TOTPCode(key, now - 1)));
  EXPECT_FALSE(verifier.Verify("admin", key, TOTPCode(key, now - 1)));

  // After one step, now + 1 is the current step.
  clock.Advance(TOTPStep);
  EXPECT_TRUE(verifier.Verify("admin", key, TOTPCode(key, now + 1)));
}

}  // namespace
}  // namespace kelvane
