#include <vector>

#include "tests/common/platform_fixture.h"

namespace host_test {
namespace {

// The two vectors grow together, so entries with the same index belong to one notification. A
// record must outlive its event, which holds its address as context.
struct Fired {
  std::vector<uint64_t> times;
  std::vector<EFI_TPL> tpls;
};

VOID EFIAPI RecordTime(EFI_EVENT, VOID *context) {
  // The context is the record, so the platform has to come from Current(). The time noted is when
  // the notification runs, which can be later than the deadline.
  auto &p = hostsim::Platform::Current();
  static_cast<Fired *>(context)->times.push_back(p.GetClock().NowUs());
  static_cast<Fired *>(context)->tpls.push_back(p.Get<hostsim::Events>().CurrentTpl());
}

class TimersTest : public PlatformTest {
 protected:
  EFI_EVENT Timer(Fired *fired, EFI_TPL tpl = TPL_CALLBACK) {
    EFI_EVENT e = nullptr;
    EXPECT_EQ(bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, tpl, &RecordTime, fired, &e), EFI_SUCCESS);
    return e;
  }
};

TEST_F(TimersTest, ARelativeTimerFiresWhenStallReachesItsDeadline) {
  Fired fired;
  EFI_EVENT t = Timer(&fired);
  ASSERT_EQ(bs->SetTimer(t, TimerRelative, 10000), EFI_SUCCESS);  // 1 ms in 100 ns units
  ASSERT_EQ(bs->Stall(999), EFI_SUCCESS);
  EXPECT_TRUE(fired.times.empty());
  // The stall runs from 999 to 1004 and crosses the deadline on the way. The notification sees
  // 1000, so the clock stops at the deadline before it goes on.
  ASSERT_EQ(bs->Stall(5), EFI_SUCCESS);
  EXPECT_EQ(fired.times, (std::vector<uint64_t>{1000}));
  EXPECT_EQ(platform.GetClock().NowUs(), 1004u);
  ASSERT_EQ(bs->Stall(10000), EFI_SUCCESS);
  EXPECT_EQ(fired.times.size(), 1u);  // a relative timer fires once
}

TEST_F(TimersTest, APeriodicTimerFiresOncePerPeriodAtItsOwnTimes) {
  Fired fired;
  EFI_EVENT t = Timer(&fired);
  ASSERT_EQ(bs->SetTimer(t, TimerPeriodic, 20000), EFI_SUCCESS);  // 2 ms
  // Three periods of 2000 us fit into 7000 us; the fourth would end at 8000, after the timer is
  // cancelled.
  events.AdvanceTime(7000);
  EXPECT_EQ(fired.times, (std::vector<uint64_t>{2000, 4000, 6000}));
  ASSERT_EQ(bs->SetTimer(t, TimerCancel, 0), EFI_SUCCESS);
  events.AdvanceTime(10000);
  EXPECT_EQ(fired.times.size(), 3u);
}

TEST_F(TimersTest, TimersFireInDeadlineOrder) {
  Fired late, early;
  EFI_EVENT a = Timer(&late);
  EFI_EVENT b = Timer(&early);
  // The timer with the later deadline is set first, so running them in order of setting would give
  // wrong times.
  ASSERT_EQ(bs->SetTimer(a, TimerRelative, 30000), EFI_SUCCESS);
  ASSERT_EQ(bs->SetTimer(b, TimerRelative, 10000), EFI_SUCCESS);
  events.AdvanceTime(5000);
  EXPECT_EQ(early.times, (std::vector<uint64_t>{1000}));
  EXPECT_EQ(late.times, (std::vector<uint64_t>{3000}));
}

TEST_F(TimersTest, ExplicitClockAdvanceFiresOnlyWhenTimersAreRun) {
  Fired fired;
  EFI_EVENT t = Timer(&fired);
  ASSERT_EQ(bs->SetTimer(t, TimerRelative, 10), EFI_SUCCESS);
  platform.GetClock().Advance(50);
  EXPECT_TRUE(fired.times.empty());
  events.RunTimers();
  // The timer was due at 1 us but is noted at 50, because the clock had already moved when the
  // timers were run.
  EXPECT_EQ(fired.times, (std::vector<uint64_t>{50}));
}

TEST_F(TimersTest, NotificationsOfTimersWaitForTheTplAndInterruptsWaitForHighLevel) {
  Fired fired;
  EFI_EVENT t = Timer(&fired, TPL_CALLBACK);
  ASSERT_EQ(bs->SetTimer(t, TimerRelative, 10000), EFI_SUCCESS);
  EFI_TPL old = bs->RaiseTPL(TPL_NOTIFY);
  ASSERT_EQ(bs->Stall(2000), EFI_SUCCESS);
  EXPECT_TRUE(fired.times.empty());  // due at 1000, held back by the TPL
  // Lowering the TPL lets the pending notification run, at 2000 and not at its deadline.
  bs->RestoreTPL(old);
  EXPECT_EQ(fired.times, (std::vector<uint64_t>{2000}));
  EXPECT_EQ(fired.tpls, (std::vector<EFI_TPL>{TPL_CALLBACK}));

  ASSERT_EQ(bs->SetTimer(t, TimerRelative, 10000), EFI_SUCCESS);
  old = bs->RaiseTPL(TPL_HIGH_LEVEL);
  ASSERT_EQ(bs->Stall(5000), EFI_SUCCESS);
  // Unlike at TPL_NOTIFY, the expiry itself waits, not just the notification. The timer was due at
  // 3000; both happen at 7000, once the TPL is restored.
  EXPECT_FALSE(events.IsNotifyPending(t));  // no timer interrupt at TPL_HIGH_LEVEL
  bs->RestoreTPL(old);
  EXPECT_EQ(fired.times, (std::vector<uint64_t>{2000, 7000}));
}

TEST_F(TimersTest, SetTimerRefusesEventsThatAreNotTimers) {
  EFI_EVENT plain = nullptr;
  ASSERT_EQ(bs->CreateEvent(0, 0, nullptr, nullptr, &plain), EFI_SUCCESS);
  EXPECT_EQ(bs->SetTimer(plain, TimerRelative, 10), EFI_INVALID_PARAMETER);
  EFI_EVENT timer = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
  // 7 is not one of the timer types, so a real timer event is refused as well.
  EXPECT_EQ(bs->SetTimer(timer, static_cast<EFI_TIMER_DELAY>(7), 10), EFI_INVALID_PARAMETER);
}

TEST_F(TimersTest, AnExpiredWatchdogResetsTheMachine) {
  ASSERT_EQ(bs->SetWatchdogTimer(2, 0, 0, nullptr), EFI_SUCCESS);
  // Stops 1 us short of the 2 s deadline, to show that the watchdog does not fire early.
  ASSERT_EQ(bs->Stall(1999999), EFI_SUCCESS);
  try {
    bs->Stall(10);
    FAIL() << "the watchdog did not fire";
  } catch (const hostsim::BootEnded &end) {
    EXPECT_EQ(end.reason, hostsim::BootEnded::Reason::Reset);
    EXPECT_EQ(end.reset_type, EfiResetCold);
  }
  // The stall would have ended at 2000009, but the reset cuts it off at the deadline.
  EXPECT_EQ(platform.GetClock().NowUs(), 2000000u);
  EXPECT_TRUE(TraceHas("watchdog expired"));
}

TEST_F(TimersTest, ADisarmedWatchdogDoesNothing) {
  ASSERT_EQ(bs->SetWatchdogTimer(300, 0, 0, nullptr), EFI_SUCCESS);
  ASSERT_EQ(bs->Stall(1000000), EFI_SUCCESS);
  ASSERT_EQ(bs->SetWatchdogTimer(0, 0, 0, nullptr), EFI_SUCCESS);
  EXPECT_NO_THROW(events.AdvanceTime(600ull * 1000000));
  EXPECT_FALSE(events.WatchdogDeadline().has_value());
}

TEST_F(TimersTest, RearmingTheWatchdogStartsItsCountAgain) {
  ASSERT_EQ(bs->SetWatchdogTimer(1, 0x10000, 0, nullptr), EFI_SUCCESS);
  ASSERT_EQ(bs->Stall(900000), EFI_SUCCESS);
  // Moves the deadline from 1000000 to 1900000. The next stall ends at 1800000, past the old
  // deadline but before the new one, and the last would end at 2000000.
  ASSERT_EQ(bs->SetWatchdogTimer(1, 0x10000, 0, nullptr), EFI_SUCCESS);
  EXPECT_NO_THROW(bs->Stall(900000));
  EXPECT_THROW(bs->Stall(200000), hostsim::BootEnded);
}

TEST_F(TimersTest, ScheduledActionsRunAtTheirVirtualTimeAndWakeAWait) {
  EFI_EVENT key = nullptr;
  ASSERT_EQ(bs->CreateEvent(0, 0, nullptr, nullptr, &key), EFI_SUCCESS);
  events.ScheduleAt(250000, "key press", [&] { bs->SignalEvent(key); });
  // Starts at 9 so that the 0 expected below must have been written by the wait.
  UINTN index = 9;
  // Nothing else would signal the event, so the wait itself must move the clock on to the
  // scheduled action.
  ASSERT_EQ(bs->WaitForEvent(1, &key, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(platform.GetClock().NowUs(), 250000u);
  EXPECT_TRUE(TraceHas("key press"));
}

}  // namespace
}  // namespace host_test
