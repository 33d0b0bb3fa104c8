#include <string>
#include <vector>

#include "tests/common/platform_fixture.h"

namespace host_test {
namespace {

using hostsim::DefectKind;

// What a notification saw when it ran.
struct Seen {
  std::string name;
  // The level in force while the notification ran, read from the simulator rather than taken from
  // the creation call, so a wrong dispatch level shows up here.
  EFI_TPL tpl;
  uint64_t time_us;
};

// Entries stand in the order the notifications started, because RecordNotify appends its entry
// before it signals anything.
struct Recorder {
  std::vector<Seen> seen;
};

// The context of one event. The event is given only its address, so a Tag has to outlive every run
// of the notification.
struct Tag {
  Recorder *recorder;
  std::string name;
  EFI_EVENT signal_when_run = nullptr;  // another event this notification signals
  bool signal_self = false;
};

// Reaches the simulator through Platform::Current(), since it is handed nothing but the event and
// its context. The entry is stored before any signalling, so a notification that preempts this one
// is listed after it.
VOID EFIAPI RecordNotify(EFI_EVENT event, VOID *context) {
  auto *tag = static_cast<Tag *>(context);
  auto &p = hostsim::Platform::Current();
  tag->recorder->seen.push_back({tag->name, p.Get<hostsim::Events>().CurrentTpl(), p.GetClock().NowUs()});
  if (tag->signal_when_run) p.BootServices()->SignalEvent(tag->signal_when_run);
  if (tag->signal_self) p.BootServices()->SignalEvent(event);
}

class EventsTest : public PlatformTest {
 protected:
  Recorder rec;
  // Heap allocation keeps each Tag at a fixed address while the vector grows, which the events
  // rely on. Indexes follow the order of the Make calls, so tags[0] belongs to the first event
  // made.
  std::vector<std::unique_ptr<Tag>> tags;

  EFI_EVENT Make(UINT32 type, EFI_TPL tpl, const std::string &name, const EFI_GUID *group = nullptr) {
    tags.push_back(std::make_unique<Tag>(Tag{&rec, name}));
    EFI_EVENT e = nullptr;
    // A fatal ASSERT cannot be used in a function that returns a value, so a failed creation is
    // recorded and the test carries on with the handle as it is.
    EXPECT_EQ(bs->CreateEventEx(type, tpl, &RecordNotify, tags.back().get(), group, &e), EFI_SUCCESS);
    return e;
  }
  std::vector<std::string> Order() const {
    std::vector<std::string> out;
    for (const auto &s : rec.seen) out.push_back(s.name);
    return out;
  }
};

TEST_F(EventsTest, LoweringTheTplRunsPendingNotificationsHighestFirstAndFifoWithinALevel) {
  EFI_EVENT a = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "a");
  EFI_EVENT b = Make(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, "b");
  EFI_EVENT c = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "c");
  EFI_EVENT d = Make(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, "d");
  // RaiseTPL returns the level it replaced. At TPL_HIGH_LEVEL no notification level is higher than
  // the current one, so the four signals below only queue.
  EXPECT_EQ(bs->RaiseTPL(TPL_HIGH_LEVEL), TPL_APPLICATION);
  for (EFI_EVENT e : {a, b, c, d}) ASSERT_EQ(bs->SignalEvent(e), EFI_SUCCESS);
  EXPECT_TRUE(rec.seen.empty());

  bs->RestoreTPL(TPL_CALLBACK);  // only the levels above TPL_CALLBACK run
  EXPECT_EQ(Order(), (std::vector<std::string>{"b", "d"}));
  // The event a waits at TPL_CALLBACK, which is not above the level just restored, so it stays
  // queued until the next restore.
  EXPECT_TRUE(events.IsNotifyPending(a));

  bs->RestoreTPL(TPL_APPLICATION);
  EXPECT_EQ(Order(), (std::vector<std::string>{"b", "d", "a", "c"}));
  for (const Seen &s : rec.seen) EXPECT_EQ(s.tpl, s.name == "b" || s.name == "d" ? TPL_NOTIFY : TPL_CALLBACK) << s.name;
  EXPECT_EQ(events.CurrentTpl(), TPL_APPLICATION);
  EXPECT_TRUE(platform.Defects().empty());
}

TEST_F(EventsTest, SignalRunsTheNotificationAtOnceOnlyBelowItsLevel) {
  EFI_EVENT e = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "e");
  ASSERT_EQ(bs->SignalEvent(e), EFI_SUCCESS);
  ASSERT_EQ(rec.seen.size(), 1u);
  EXPECT_EQ(rec.seen[0].tpl, TPL_CALLBACK);
  EXPECT_EQ(events.CurrentTpl(), TPL_APPLICATION);

  // The current level now equals the level of the event, which is enough to hold its notification
  // back. The count goes from 1 to 2 on the restore, not to 3.
  EFI_TPL old = bs->RaiseTPL(TPL_CALLBACK);
  ASSERT_EQ(bs->SignalEvent(e), EFI_SUCCESS);
  ASSERT_EQ(bs->SignalEvent(e), EFI_SUCCESS);  // signalled twice before it runs: one notification
  EXPECT_EQ(rec.seen.size(), 1u);
  bs->RestoreTPL(old);
  EXPECT_EQ(rec.seen.size(), 2u);
}

TEST_F(EventsTest, ANotificationThatSignalsAHigherLevelEventIsPreempted) {
  EFI_EVENT high = Make(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, "high");
  EFI_EVENT low = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "low");
  EFI_EVENT low2 = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "low2");
  // The tags follow creation order: 0 is high, 1 is low and 2 is low2. The links are set after
  // creation because they need the other event's handle.
  tags[1]->signal_when_run = high;
  tags[2]->signal_when_run = low;  // same level: queued behind
  ASSERT_EQ(bs->SignalEvent(low2), EFI_SUCCESS);
  // low2 signals low, which has to wait for low2 to return. Then low signals high, which starts
  // inside low because TPL_NOTIFY is above TPL_CALLBACK.
  EXPECT_EQ(Order(), (std::vector<std::string>{"low2", "low", "high"}));
  EXPECT_EQ(rec.seen[2].tpl, TPL_NOTIFY);
}

// Returns without a RestoreTPL, so the dispatcher finds TPL_NOTIFY where it had set TPL_CALLBACK.
VOID EFIAPI RaiseAndForget(EFI_EVENT, VOID *) { hostsim::Platform::Current().BootServices()->RaiseTPL(TPL_NOTIFY); }

TEST_F(EventsTest, ANotificationThatLeavesTheTplRaisedIsReported) {
  EFI_EVENT e = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &RaiseAndForget, nullptr, &e), EFI_SUCCESS);
  ASSERT_EQ(bs->SignalEvent(e), EFI_SUCCESS);
  EXPECT_EQ(DefectCount(DefectKind::TplMisuse), 1u);
  // The level is put back to what it was before the signal, so one faulty notification does not
  // hold back later ones.
  EXPECT_EQ(events.CurrentTpl(), TPL_APPLICATION);
}

TEST_F(EventsTest, TplMisuseIsReportedAndLeavesTheLevelAlone) {
  ASSERT_EQ(bs->RaiseTPL(TPL_NOTIFY), TPL_APPLICATION);
  EXPECT_EQ(bs->RaiseTPL(TPL_CALLBACK), TPL_NOTIFY);  // below the current level
  EXPECT_EQ(events.CurrentTpl(), TPL_NOTIFY);
  bs->RestoreTPL(TPL_HIGH_LEVEL);  // above the current level
  EXPECT_EQ(events.CurrentTpl(), TPL_NOTIFY);
  // The value 17 is above the current TPL_NOTIFY (16), so this call is refused for not being a
  // defined level, not for lowering the level.
  EXPECT_EQ(bs->RaiseTPL(17), TPL_NOTIFY);  // not a level
  EXPECT_EQ(events.CurrentTpl(), TPL_NOTIFY);
  EXPECT_EQ(DefectCount(DefectKind::TplMisuse), 3u);
  bs->RestoreTPL(TPL_APPLICATION);
  EXPECT_EQ(DefectCount(DefectKind::TplMisuse), 3u);
}

TEST_F(EventsTest, CreateEventChecksTypeNotifyFunctionAndLevel) {
  struct Case {
    UINT32 type;
    EFI_TPL tpl;
    bool with_notify;
    EFI_STATUS expected;
  };
  const Case cases[] = {
      {0, 0, false, EFI_SUCCESS},
      {EVT_TIMER, 0, false, EFI_SUCCESS},
      {EVT_NOTIFY_SIGNAL, TPL_CALLBACK, true, EFI_SUCCESS},
      {EVT_TIMER | EVT_NOTIFY_WAIT, TPL_NOTIFY, true, EFI_SUCCESS},
      {EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, true, EFI_SUCCESS},
      {EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, true, EFI_SUCCESS},
      {EVT_NOTIFY_SIGNAL, TPL_CALLBACK, false, EFI_INVALID_PARAMETER},
      {EVT_NOTIFY_WAIT, TPL_APPLICATION, true, EFI_INVALID_PARAMETER},
      {EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL + 1, true, EFI_INVALID_PARAMETER},
      {EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, true, EFI_INVALID_PARAMETER},
      {0x00000400, TPL_CALLBACK, true, EFI_INVALID_PARAMETER},
  };
  // One Tag on the stack serves all rows, because each event that gets created is closed in the
  // same pass and none is signalled.
  Tag tag{&rec, "x"};
  for (const Case &c : cases) {
    EFI_EVENT e = nullptr;
    EXPECT_EQ(bs->CreateEvent(c.type, c.tpl, c.with_notify ? &RecordNotify : nullptr, &tag, &e), c.expected)
        << std::hex << c.type << " tpl " << c.tpl;
    EXPECT_EQ(e != nullptr, c.expected == EFI_SUCCESS);
    if (e) EXPECT_EQ(bs->CloseEvent(e), EFI_SUCCESS);
  }
  EXPECT_EQ(bs->CreateEvent(0, 0, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
  const EFI_GUID group = kGuidA;
  EFI_EVENT e = nullptr;
  // CreateEvent accepts this type in the table above, but CreateEventEx refuses it when a group
  // GUID is passed as well.
  EXPECT_EQ(bs->CreateEventEx(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, &RecordNotify, &tag, &group, &e),
            EFI_INVALID_PARAMETER);
}

TEST_F(EventsTest, SignallingOneGroupMemberSignalsTheWholeGroupOnly) {
  const EFI_GUID g = kGuidA;
  const EFI_GUID h = kGuidB;
  EFI_EVENT g1 = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "g1", &g);
  Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "g2", &g);
  Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "h1", &h);
  EFI_EVENT plain = nullptr;
  ASSERT_EQ(bs->CreateEventEx(0, 0, nullptr, nullptr, &g, &plain), EFI_SUCCESS);

  ASSERT_EQ(bs->SignalEvent(g1), EFI_SUCCESS);
  EXPECT_EQ(Order(), (std::vector<std::string>{"g1", "g2"}));
  // CheckEvent can be used on this member because it is not an EVT_NOTIFY_SIGNAL event, which
  // CheckEvent refuses.
  EXPECT_EQ(bs->CheckEvent(plain), EFI_SUCCESS);  // a member without a notification is signalled too
}

TEST_F(EventsTest, ClosedEventLeavesItsGroupAndLosesItsPendingNotification) {
  const EFI_GUID g = kGuidA;
  EFI_EVENT g1 = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "g1", &g);
  EFI_EVENT g2 = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "g2", &g);
  EFI_EVENT lone = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "lone");
  // Raising to TPL_NOTIFY keeps the notification of lone in the queue, so CloseEvent has something
  // to discard before the restore.
  EFI_TPL old = bs->RaiseTPL(TPL_NOTIFY);
  ASSERT_EQ(bs->SignalEvent(lone), EFI_SUCCESS);
  ASSERT_EQ(bs->CloseEvent(lone), EFI_SUCCESS);
  bs->RestoreTPL(old);
  EXPECT_TRUE(rec.seen.empty());

  ASSERT_EQ(bs->CloseEvent(g2), EFI_SUCCESS);
  ASSERT_EQ(bs->SignalEvent(g1), EFI_SUCCESS);
  EXPECT_EQ(Order(), (std::vector<std::string>{"g1"}));
}

TEST_F(EventsTest, UnknownAndClosedEventsAreRefusedWithoutBeingTouched) {
  EFI_EVENT e = Make(0, 0, "plain");
  ASSERT_EQ(bs->CloseEvent(e), EFI_SUCCESS);
  EXPECT_FALSE(events.IsEvent(e));
  EXPECT_EQ(bs->SignalEvent(e), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->CheckEvent(e), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->CloseEvent(e), EFI_INVALID_PARAMETER);
  UINT64 bogus_storage = 0;
  // The handle is the address of a real variable, so a service that wrote through an unknown
  // handle would change the zero checked below.
  EFI_EVENT bogus = &bogus_storage;
  EXPECT_EQ(bs->SetTimer(bogus, TimerRelative, 10), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bogus_storage, 0u);
  EXPECT_EQ(DefectCount(DefectKind::InvalidEvent), 4u);
}

TEST_F(EventsTest, CheckEventClearsTheSignalAndRefusesSignalEvents) {
  EFI_EVENT plain = Make(0, 0, "plain");
  EXPECT_EQ(bs->CheckEvent(plain), EFI_NOT_READY);
  ASSERT_EQ(bs->SignalEvent(plain), EFI_SUCCESS);
  EXPECT_EQ(bs->CheckEvent(plain), EFI_SUCCESS);
  EXPECT_EQ(bs->CheckEvent(plain), EFI_NOT_READY);

  EFI_EVENT sig = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "sig");
  EXPECT_EQ(bs->CheckEvent(sig), EFI_INVALID_PARAMETER);
  EXPECT_EQ(DefectCount(DefectKind::InvalidArgument), 1u);
}

TEST_F(EventsTest, CheckEventOfAWaitEventRunsItsNotificationFirst) {
  EFI_EVENT wait = Make(EVT_NOTIFY_WAIT, TPL_CALLBACK, "poll");
  EXPECT_EQ(bs->CheckEvent(wait), EFI_NOT_READY);
  EXPECT_EQ(rec.seen.size(), 1u);
  // RecordNotify reads the flag when it runs, so setting it after creation takes effect on the
  // next check. That check runs the notification, which signals the event, and succeeds in the
  // same call.
  tags[0]->signal_self = true;  // the poll finds what it waits for
  EXPECT_EQ(bs->CheckEvent(wait), EFI_SUCCESS);
  EXPECT_EQ(rec.seen.size(), 2u);
  EXPECT_EQ(rec.seen[1].tpl, TPL_CALLBACK);
}

TEST_F(EventsTest, WaitForEventIsRefusedAboveApplicationLevel) {
  EFI_EVENT plain = Make(0, 0, "plain");
  ASSERT_EQ(bs->SignalEvent(plain), EFI_SUCCESS);
  EFI_TPL old = bs->RaiseTPL(TPL_CALLBACK);
  // The value 99 is no valid index, so finding it unchanged shows that the refused wait wrote
  // nothing. The signal also survives the refusal and satisfies the second wait.
  UINTN index = 99;
  EXPECT_EQ(bs->WaitForEvent(1, &plain, &index), EFI_UNSUPPORTED);
  EXPECT_EQ(index, 99u);
  EXPECT_EQ(DefectCount(DefectKind::TplMisuse), 1u);
  bs->RestoreTPL(old);
  EXPECT_EQ(bs->WaitForEvent(1, &plain, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 0u);
}

TEST_F(EventsTest, WaitForEventLetsTimePassToTheTimerThatSignalsIt) {
  EFI_EVENT plain = Make(0, 0, "plain");
  EFI_EVENT timer = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
  // Timer values count units of 100 ns, so 50000 units are 5000 microseconds. Nothing in the test
  // advances the clock; the wait itself has to move it to the due time.
  ASSERT_EQ(bs->SetTimer(timer, TimerRelative, 50000), EFI_SUCCESS);  // 5 ms
  EFI_EVENT list[] = {plain, timer};
  UINTN index = 99;
  ASSERT_EQ(bs->WaitForEvent(2, list, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(platform.GetClock().NowUs(), 5000u);
  EXPECT_EQ(bs->CheckEvent(timer), EFI_NOT_READY);  // the wait consumed the signal
}

TEST_F(EventsTest, WaitForEventThatNothingCanEverSignalEndsTheBootAsAHang) {
  EFI_EVENT plain = Make(0, 0, "plain");
  UINTN index = 0;
  // No timer is set and no notification can signal the event, so the simulator ends the boot with
  // an exception instead of looping.
  try {
    bs->WaitForEvent(1, &plain, &index);
    FAIL() << "the wait returned";
  } catch (const hostsim::BootEnded &end) {
    EXPECT_EQ(end.reason, hostsim::BootEnded::Reason::Halt);
  }
  ASSERT_EQ(platform.Defects().size(), 1u);
  EXPECT_NE(platform.Defects()[0].message.find("WaitForEvent would hang"), std::string::npos);
}

TEST_F(EventsTest, WaitForEventRefusesSignalEventsAndNamesTheIndex) {
  EFI_EVENT plain = Make(0, 0, "plain");
  EFI_EVENT sig = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "sig");
  EFI_EVENT list[] = {plain, sig};
  UINTN index = 99;
  EXPECT_EQ(bs->WaitForEvent(2, list, &index), EFI_INVALID_PARAMETER);
  EXPECT_EQ(index, 1u);
}

TEST_F(EventsTest, SmallServicesComputeCrcAndMoveMemory) {
  const char text[] = "123456789";
  UINT32 crc = 0;
  ASSERT_EQ(bs->CalculateCrc32(const_cast<char *>(text), 9, &crc), EFI_SUCCESS);
  // This is the well-known CRC-32 check value for the nine digits; the length 9 leaves out the
  // terminating NUL.
  EXPECT_EQ(crc, 0xCBF43926u);
  EXPECT_EQ(bs->CalculateCrc32(const_cast<char *>(text), 0, &crc), EFI_INVALID_PARAMETER);

  char buf[] = "abcdef";
  // The bytes "abcd" move up by one. A plain forward copy would read bytes it had already
  // overwritten and give "aaaaaf".
  bs->CopyMem(buf + 1, buf, 4);  // overlapping
  EXPECT_STREQ(buf, "aabcdf");
  // The size comes before the value here, the reverse of memset.
  bs->SetMem(buf, 3, 'z');
  EXPECT_STREQ(buf, "zzzcdf");

  UINT64 a = 0, b = 0;
  ASSERT_EQ(bs->GetNextMonotonicCount(&a), EFI_SUCCESS);
  ASSERT_EQ(bs->GetNextMonotonicCount(&b), EFI_SUCCESS);
  EXPECT_GT(b, a);
}

}  // namespace
}  // namespace host_test
