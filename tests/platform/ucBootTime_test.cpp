#include "ucBootTime.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

using namespace std::chrono_literals;

TEST(ucBootTime, IsTheMomentTheSystemStartedAndStaysPut) {
  const std::optional<TimePoint> first = SystemBootTime();
  ASSERT_TRUE(first.has_value());
  const TimePoint now = std::chrono::system_clock::now();
  // The machine has run at least as long as its monotonic clock, which
  // starts at boot and stands still while the machine sleeps.
  const auto runningAtLeast = std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::steady_clock::now().time_since_epoch());
  EXPECT_LE(*first, now - runningAtLeast + 2s);
  EXPECT_GT(*first, now - std::chrono::hours(24 * 3650));
  const std::optional<TimePoint> second = SystemBootTime();
  ASSERT_TRUE(second.has_value());
  EXPECT_LE(std::chrono::abs(*second - *first), 1s);
}

}  // namespace
}  // namespace kelvane
