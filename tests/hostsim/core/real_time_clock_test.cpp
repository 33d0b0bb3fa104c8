// The clock and the monotonic counter as a driver sees them: through the
// EFIAPI slots of the runtime services table.
#include "hostsim/core/real_time_clock.h"

#include <vector>

#include "tests/common/platform_fixture.h"

namespace host_test {
namespace {

using RealTimeClockTest = PlatformTest;

// SetTime moves the reported date but leaves the time running: after it, advancing the virtual
// clock must still advance GetTime.
TEST_F(RealTimeClockTest, TheClockRunsFromTheEpochAndSetTimeMovesIt) {
  hostsim::RealTimeClock &clock = platform.Add<hostsim::RealTimeClock>();
  EFI_RUNTIME_SERVICES *rt = platform.RuntimeServices();
  // Advance takes microseconds, so this is 3661 s, one hour, one minute and one second past the
  // start of 2026.
  platform.GetClock().Advance(3661ull * 1000000);
  EXPECT_EQ(clock.RtcSeconds(), 1767225600 + 3661);
  EFI_TIME t{};
  EFI_TIME_CAPABILITIES caps{};
  ASSERT_EQ(rt->GetTime(&t, &caps), EFI_SUCCESS);
  EXPECT_EQ((std::vector<int>{t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second}),
            (std::vector<int>{2026, 1, 1, 1, 1, 1}));
  EXPECT_EQ(caps.Resolution, 1u);

  // Ten seconds before the end of a leap day, with a time zone of 60 minutes. Fifteen seconds
  // later day and month must both have rolled over, to 1 March 00:00:05, and the zone must come
  // back as it was set.
  EFI_TIME wanted{2028, 2, 29, 23, 59, 50, 0, 0, 60, 0, 0};
  ASSERT_EQ(rt->SetTime(&wanted), EFI_SUCCESS);
  EXPECT_TRUE(TraceHas("SetTime 2028-02-29 23:59:50"));
  platform.GetClock().Advance(15ull * 1000000);
  ASSERT_EQ(rt->GetTime(&t, nullptr), EFI_SUCCESS);
  EXPECT_EQ((std::vector<int>{t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second, t.TimeZone}),
            (std::vector<int>{2028, 3, 1, 0, 0, 5, 60}));

  // Each row has one bad field and is valid otherwise, so a missing check shows as that row being
  // accepted. 1899 is just below 1900, the first year EFI_TIME allows.
  EFI_TIME bad[] = {
      {2027, 2, 29, 0, 0, 0, 0, 0, 0, 0, 0},    // not a leap year
      {2027, 13, 1, 0, 0, 0, 0, 0, 0, 0, 0},    //
      {2027, 1, 1, 24, 0, 0, 0, 0, 0, 0, 0},    //
      {2027, 1, 1, 0, 0, 0, 0, 0, 2000, 0, 0},  // time zone out of range
      {2027, 1, 1, 0, 0, 0, 0, 0, 0, 4, 0},     // unknown daylight bit
      {1899, 12, 31, 0, 0, 0, 0, 0, 0, 0, 0},
  };
  for (EFI_TIME &b : bad) EXPECT_EQ(rt->SetTime(&b), EFI_INVALID_PARAMETER) << b.Year << "-" << int(b.Month);
  // A refused SetTime must leave the clock alone; a stored row would make the year 2027 or 1899.
  ASSERT_EQ(rt->GetTime(&t, nullptr), EFI_SUCCESS);
  EXPECT_EQ(t.Year, 2028);
  EXPECT_EQ(rt->GetTime(nullptr, nullptr), EFI_INVALID_PARAMETER);

  BOOLEAN enabled = FALSE, pending = FALSE;
  EXPECT_EQ(rt->GetWakeupTime(&enabled, &pending, &t), EFI_UNSUPPORTED);
  EXPECT_EQ(rt->SetWakeupTime(FALSE, nullptr), EFI_UNSUPPORTED);
  EXPECT_TRUE(platform.Defects().empty());
}

TEST_F(RealTimeClockTest, TheHighMonotonicCountGoesUpByOneFromItsStartUntilItWearsOut) {
  hostsim::RealTimeClockConfig config;
  // Starts two below the maximum so that two calls use the counter up. The count is raised before
  // it is returned, and the third call fails instead of wrapping to 0.
  config.high_monotonic_count = UINT32_MAX - 2;
  platform.Add<hostsim::RealTimeClock>(config);
  EFI_RUNTIME_SERVICES *rt = platform.RuntimeServices();
  UINT32 a = 0, b = 0, c = 0;
  ASSERT_EQ(rt->GetNextHighMonotonicCount(&a), EFI_SUCCESS);
  ASSERT_EQ(rt->GetNextHighMonotonicCount(&b), EFI_SUCCESS);
  EXPECT_EQ(a, UINT32_MAX - 1);
  EXPECT_EQ(b, UINT32_MAX);
  EXPECT_EQ(rt->GetNextHighMonotonicCount(&c), EFI_DEVICE_ERROR);
  // The counter is already worn out here, so this also shows that the null check comes first.
  EXPECT_EQ(rt->GetNextHighMonotonicCount(nullptr), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace host_test
