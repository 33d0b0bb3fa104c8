// Simple Text Input and Simple Text Input Ex: key queue, WaitForKey, key
// notifications (matching, order, TPL), the splitter and late keyboards.
#include <algorithm>
#include <string>
#include <vector>

#include "tests/common/platform_fixture.h"
#include "hostsim/hardware/console.h"
#include "hostsim/core/events.h"
#include "hostsim/core/protocol_db.h"
#include "platform/device_path.h"

namespace host_test {
namespace {

using hostsim::Console;
using hostsim::KeyStroke;

// Notification functions have no context: they log into this list.
std::vector<std::string> *gLog = nullptr;
// Holds the level of the latest notification only and is not reset between tests, so read it after
// a key whose notification has run.
EFI_TPL gSeenTpl = 0;

// Finds the platform through Platform::Current, as the key data is all a notification receives.
// Only the scan code is logged: F4 gives "A:14", while a character key such as 'a' gives "D:0".
EFI_STATUS Log(const char *name, const EFI_KEY_DATA *key) {
  gSeenTpl = hostsim::Platform::Current().Get<hostsim::Events>().CurrentTpl();
  if (gLog != nullptr) gLog->push_back(std::string(name) + ":" + std::to_string(key->Key.ScanCode));
  return EFI_SUCCESS;
}
// Separate functions rather than one, because the function is part of what identifies a
// registration and the letter in the log shows which one ran.
EFI_STATUS EFIAPI NotifyA(EFI_KEY_DATA *key) { return Log("A", key); }
EFI_STATUS EFIAPI NotifyB(EFI_KEY_DATA *key) { return Log("B", key); }
EFI_STATUS EFIAPI NotifyC(EFI_KEY_DATA *key) { return Log("C", key); }
EFI_STATUS EFIAPI NotifyD(EFI_KEY_DATA *key) { return Log("D", key); }
EFI_STATUS EFIAPI NotifyE(EFI_KEY_DATA *key) { return Log("E", key); }

// Builds both registrations and pressed keys. The states are stored as given: zero has no valid
// bit, which differs from a valid state with nothing pressed.
EFI_KEY_DATA Registered(UINT16 scan, CHAR16 ch, UINT32 shift, EFI_KEY_TOGGLE_STATE toggle) {
  EFI_KEY_DATA k{};
  k.Key.ScanCode = scan;
  k.Key.UnicodeChar = ch;
  k.KeyState.KeyShiftState = shift;
  k.KeyState.KeyToggleState = toggle;
  return k;
}

class ConsoleInTest : public PlatformTest {
 protected:
  void SetUp() override { gLog = &log; }
  void TearDown() override { gLog = nullptr; }

  // Not part of SetUp, so that a test can choose the configuration or add keyboards first. The
  // console has to be added before the components start, and the other helpers need the pointer
  // set here.
  void Start(Console::Config config = {}) {
    console = &platform.Add<Console>(std::move(config));
    platform.StartComponents();
  }
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *KeyboardEx(size_t i = 0) { return console->Keyboard(i).SimpleTextInEx(); }
  // Takes the key by value because the protocol wants a pointer it may write through. A failed
  // registration is reported and yields null, and the test goes on.
  void *Register(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *ex, EFI_KEY_DATA key, EFI_KEY_NOTIFY_FUNCTION fn) {
    void *handle = nullptr;
    EXPECT_EQ(ex->RegisterKeyNotify(ex, &key, fn, &handle), EFI_SUCCESS);
    return handle;
  }

  bool Traced(const std::string &text) {
    const auto &events = platform.GetTrace().Events();
    return std::any_of(events.begin(), events.end(), [&](const hostsim::TraceEvent &e) { return e.text == text; });
  }

  std::vector<std::string> log;
  Console *console = nullptr;
};

TEST_F(ConsoleInTest, ReadKeyStrokeGivesQueuedKeysInOrderThenNotReady) {
  Start();
  // Starts with values that no key in this test has, so a successful read must have written them.
  EFI_INPUT_KEY key{0xFFFF, 0xFFFF};
  EXPECT_EQ(st->ConIn->ReadKeyStroke(st->ConIn, &key), EFI_NOT_READY);
  console->PressKey(EFI_INPUT_KEY{SCAN_F6, 0});
  console->PressKey(EFI_INPUT_KEY{SCAN_NULL, u'y'});
  EXPECT_EQ(console->ConIn().QueuedKeys(), 2u);
  ASSERT_EQ(st->ConIn->ReadKeyStroke(st->ConIn, &key), EFI_SUCCESS);
  // The splitter took the first key, F6, which leaves 'y' for the keyboard's own protocol below.
  EXPECT_EQ(key.ScanCode, SCAN_F6);
  // The keyboard's own protocol reads from the same queue.
  EFI_KEY_DATA data{};
  ASSERT_EQ(KeyboardEx()->ReadKeyStrokeEx(KeyboardEx(), &data), EFI_SUCCESS);
  EXPECT_EQ(data.Key.UnicodeChar, u'y');
  // A key pressed without state information is delivered with the shift state marked valid and no
  // modifier set.
  EXPECT_EQ(data.KeyState.KeyShiftState, EFI_SHIFT_STATE_VALID);
  EXPECT_EQ(st->ConIn->ReadKeyStroke(st->ConIn, &key), EFI_NOT_READY);
  EXPECT_EQ(console->ConIn().QueuedKeys(), 0u);
}

// The queue holds two lone shift presses and then 'A'. The Ex read returns the first press as it
// is; the plain read discards the second and returns 'A', which leaves the queue empty.
TEST_F(ConsoleInTest, ReadKeyStrokeSkipsPartialKeystrokesReadKeyStrokeExDoesNot) {
  Start();
  console->PressKey(Registered(SCAN_NULL, 0, EFI_SHIFT_STATE_VALID | EFI_LEFT_SHIFT_PRESSED, 0));
  console->PressKey(Registered(SCAN_NULL, 0, EFI_SHIFT_STATE_VALID | EFI_LEFT_SHIFT_PRESSED, 0));
  console->PressKey(EFI_INPUT_KEY{SCAN_NULL, u'A'});
  EFI_KEY_DATA data{};
  ASSERT_EQ(KeyboardEx()->ReadKeyStrokeEx(KeyboardEx(), &data), EFI_SUCCESS);
  EXPECT_EQ(data.Key.UnicodeChar, 0);
  EFI_INPUT_KEY key{};
  ASSERT_EQ(st->ConIn->ReadKeyStroke(st->ConIn, &key), EFI_SUCCESS);
  EXPECT_EQ(key.UnicodeChar, u'A');
  EXPECT_EQ(console->ConIn().QueuedKeys(), 0u);
}

TEST_F(ConsoleInTest, WaitForKeyCompletesWhenATimedKeyArrives) {
  Start();
  // Only schedules the key; nothing is queued until the simulated clock reaches 250000
  // microseconds.
  console->PressKeyAt(250000, EFI_INPUT_KEY{SCAN_F4, 0});
  EXPECT_EQ(bs->CheckEvent(st->ConIn->WaitForKey), EFI_NOT_READY);
  // A value the call cannot return for a single event, so the 0 checked below was written by
  // WaitForEvent.
  UINTN index = 99;
  EFI_EVENT wait = st->ConIn->WaitForKey;
  // Waiting moves the simulated clock on to the key's arrival, so the time is exactly 250000
  // afterwards and the test does not wait in real time.
  ASSERT_EQ(bs->WaitForEvent(1, &wait, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(platform.GetClock().NowUs(), 250000u);
  EFI_INPUT_KEY key{};
  ASSERT_EQ(st->ConIn->ReadKeyStroke(st->ConIn, &key), EFI_SUCCESS);
  EXPECT_EQ(key.ScanCode, SCAN_F4);
  EXPECT_TRUE(platform.Defects().empty());
}

TEST_F(ConsoleInTest, CheckEventSeesAWaitingKeyUntilItIsRead) {
  Start();
  console->PressKey(EFI_INPUT_KEY{SCAN_NULL, u'q'});
  EXPECT_EQ(bs->CheckEvent(st->ConIn->WaitForKey), EFI_SUCCESS);
  // Still waiting: the wait event's notification signals it again.
  EXPECT_EQ(bs->CheckEvent(st->ConIn->WaitForKey), EFI_SUCCESS);
  EFI_INPUT_KEY key{};
  ASSERT_EQ(st->ConIn->ReadKeyStroke(st->ConIn, &key), EFI_SUCCESS);
  EXPECT_EQ(bs->CheckEvent(st->ConIn->WaitForKey), EFI_NOT_READY);
  // The keyboard's own wait event goes quiet too, since the read through the splitter emptied the
  // queue they share.
  EXPECT_EQ(bs->CheckEvent(KeyboardEx()->WaitForKeyEx), EFI_NOT_READY);
}

// A menu drawn as boot managers draw theirs: each entry at its row, the
// cursor parked on the highlighted one.
void DrawMenu(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out, const std::vector<std::u16string> &entries) {
  for (size_t i = 0; i < entries.size(); ++i) {
    out->SetCursorPosition(out, 4, 2 + i);
    out->OutputString(out, const_cast<CHAR16 *>(reinterpret_cast<const CHAR16 *>(entries[i].c_str())));
  }
  out->SetCursorPosition(out, 4, 2);
}

TEST_F(ConsoleInTest, KeysWaitingForATextArePressedWhenAProgramNextLooksAfterItIsShown) {
  Start();
  console->PressKeyWhenShown("Second entry", EFI_INPUT_KEY{SCAN_DOWN, 0});
  console->PressKeyWhenShown("Second entry", EFI_INPUT_KEY{SCAN_NULL, CHAR_CARRIAGE_RETURN});
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *ex = KeyboardEx();
  EFI_KEY_DATA data{};
  EXPECT_EQ(ex->ReadKeyStrokeEx(ex, &data), EFI_NOT_READY);
  // The row shows once the cursor leaves it; the keys come at the next look.
  DrawMenu(st->ConOut, {u"First entry", u"Second entry"});
  EXPECT_EQ(console->ConIn().QueuedKeys(), 0u);
  EXPECT_EQ(bs->CheckEvent(st->ConIn->WaitForKey), EFI_SUCCESS);
  ASSERT_EQ(ex->ReadKeyStrokeEx(ex, &data), EFI_SUCCESS);
  EXPECT_EQ(data.Key.ScanCode, SCAN_DOWN);
  EFI_INPUT_KEY key{};
  ASSERT_EQ(st->ConIn->ReadKeyStroke(st->ConIn, &key), EFI_SUCCESS);
  EXPECT_EQ(key.UnicodeChar, CHAR_CARRIAGE_RETURN);
  EXPECT_EQ(st->ConIn->ReadKeyStroke(st->ConIn, &key), EFI_NOT_READY);
  EXPECT_TRUE(Traced("the screen shows \"Second entry\": 2 key(s) due"));
}

TEST_F(ConsoleInTest, AKeyWaitingForATextNeverShownIsTracedAtTheEnd) {
  Start();
  console->PressKeyWhenShown("Third entry", EFI_INPUT_KEY{SCAN_DOWN, 0});
  DrawMenu(st->ConOut, {u"First entry", u"Second entry"});
  EFI_INPUT_KEY key{};
  EXPECT_EQ(st->ConIn->ReadKeyStroke(st->ConIn, &key), EFI_NOT_READY);
  console->Finish(false);
  EXPECT_TRUE(Traced("key Down never pressed: the screen never showed \"Third entry\""));
}

TEST_F(ConsoleInTest, EndlessReadsWithNoKeyToComeEndTheBootButNotWhileAKeyIsAwaited) {
  Start();
  console->PressKeyWhenShown("never shown", EFI_INPUT_KEY{SCAN_DOWN, 0});
  EFI_INPUT_KEY key{};
  for (uint64_t i = 0; i < Console::kUnattendedPolls + 10; ++i)
    ASSERT_EQ(st->ConIn->ReadKeyStroke(st->ConIn, &key), EFI_NOT_READY);
  // Nothing is to come any more: the prompt would wait forever.
  console->Finish(false);
  uint64_t reads = 0;
  try {
    for (; reads <= Console::kUnattendedPolls; ++reads) st->ConIn->ReadKeyStroke(st->ConIn, &key);
  } catch (const hostsim::BootEnded &ended) {
    EXPECT_EQ(ended.reason, hostsim::BootEnded::Reason::Halt);
  }
  EXPECT_EQ(reads + 1, Console::kUnattendedPolls);
  EXPECT_TRUE(Traced("a program waits for a key nobody will press (200000 reads found none, and no key is to come)"));
}

// One pressed key and the full log expected for it, in call order; an empty list means that no
// registration matches.
struct PressCase {
  const char *name;
  EFI_KEY_DATA pressed;
  std::vector<std::string> calls;
};

class KeyMatchTest : public ConsoleInTest, public ::testing::WithParamInterface<PressCase> {};

TEST_P(KeyMatchTest, MatchingNotificationsRunInRegistrationOrder) {
  Start();
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *ex = KeyboardEx();
  Register(ex, Registered(SCAN_F4, 0, 0, 0), &NotifyA);  // no valid bits: any state
  // With the valid bit set, the shift state must match exactly: left shift held and nothing else.
  Register(ex, Registered(SCAN_F4, 0, EFI_SHIFT_STATE_VALID | EFI_LEFT_SHIFT_PRESSED, 0), &NotifyB);
  // Valid with no modifier means that none may be held, so shifted F4 does not match, while the
  // registration for NotifyA takes both.
  Register(ex, Registered(SCAN_F4, 0, EFI_SHIFT_STATE_VALID, 0), &NotifyC);  // the hot-key form
  Register(ex, Registered(SCAN_NULL, u'a', 0, 0), &NotifyD);
  // Leaves the shift state open but requires caps lock, so it shows that the two states are
  // matched separately.
  Register(ex, Registered(SCAN_F4, 0, 0, EFI_TOGGLE_STATE_VALID | EFI_CAPS_LOCK_ACTIVE), &NotifyE);
  console->PressKey(GetParam().pressed);
  EXPECT_EQ(log, GetParam().calls);
  // Notifications leave the key in the queue.
  EXPECT_EQ(console->Keyboard(0).QueuedKeys(), 1u);
}

// SCAN_F4 is 14 in decimal. Shifted F4 satisfies A, which ignores state, and B, which wants left
// shift; C wants no shift and E wants caps lock. F4 without any valid bits reaches A alone,
// because B, C and E each require a state the key does not report.
INSTANTIATE_TEST_SUITE_P(
    Keys, KeyMatchTest,
    ::testing::Values(
        PressCase{"plain_f4", KeyStroke(SCAN_F4, 0), {"A:14", "C:14"}},
        PressCase{"shifted_f4", Registered(SCAN_F4, 0, EFI_SHIFT_STATE_VALID | EFI_LEFT_SHIFT_PRESSED,
                                           EFI_TOGGLE_STATE_VALID),
                  {"A:14", "B:14"}},
        PressCase{"caps_lock_f4",
                  Registered(SCAN_F4, 0, EFI_SHIFT_STATE_VALID, EFI_TOGGLE_STATE_VALID | EFI_CAPS_LOCK_ACTIVE),
                  {"A:14", "C:14", "E:14"}},
        PressCase{"f4_without_state", Registered(SCAN_F4, 0, 0, 0), {"A:14"}},
        PressCase{"char_a", KeyStroke(SCAN_NULL, u'a'), {"D:0"}},
        PressCase{"char_b", KeyStroke(SCAN_NULL, u'b'), {}},
        PressCase{"f6", KeyStroke(SCAN_F6, 0), {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ConsoleInTest, NotificationsRunAtCallbackOnceTheTplAllows) {
  Start();
  Register(KeyboardEx(), Registered(SCAN_F6, 0, EFI_SHIFT_STATE_VALID, 0), &NotifyA);
  // TPL_NOTIFY is above TPL_CALLBACK, so the notification has to wait although the key has been
  // pressed.
  EFI_TPL old = bs->RaiseTPL(TPL_NOTIFY);
  console->PressKey(EFI_INPUT_KEY{SCAN_F6, 0});
  EXPECT_TRUE(log.empty());
  // Lowering the level lets the pending notification run inside this call, so the log can be
  // checked straight after it.
  bs->RestoreTPL(old);
  EXPECT_EQ(log, (std::vector<std::string>{"A:16"}));
  EXPECT_EQ(gSeenTpl, TPL_CALLBACK);
}

// A registration is identified by key data and function together. The second call with the same
// pair returns the existing handle, while NotifyB with the same key gets its own, so one press
// logs A and B once each.
TEST_F(ConsoleInTest, SameRegistrationTwiceGivesTheSameHandleAndRunsOnce) {
  Start();
  void *first = Register(KeyboardEx(), Registered(SCAN_F4, 0, EFI_SHIFT_STATE_VALID, 0), &NotifyA);
  void *second = Register(KeyboardEx(), Registered(SCAN_F4, 0, EFI_SHIFT_STATE_VALID, 0), &NotifyA);
  void *other = Register(KeyboardEx(), Registered(SCAN_F4, 0, EFI_SHIFT_STATE_VALID, 0), &NotifyB);
  EXPECT_EQ(first, second);
  EXPECT_NE(first, other);
  console->PressKey(EFI_INPUT_KEY{SCAN_F4, 0});
  EXPECT_EQ(log, (std::vector<std::string>{"A:14", "B:14"}));
}

TEST_F(ConsoleInTest, UnregisterStopsTheNotificationAndRefusesUnknownHandles) {
  Start();
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *ex = KeyboardEx();
  void *a = Register(ex, Registered(SCAN_F4, 0, 0, 0), &NotifyA);
  Register(ex, Registered(SCAN_F4, 0, 0, 0), &NotifyB);
  EXPECT_EQ(ex->UnregisterKeyNotify(ex, a), EFI_SUCCESS);
  // Only the registration for NotifyB is left, although both were made for the same key.
  EXPECT_EQ(console->Keyboard(0).Registrations(), 1u);
  console->PressKey(EFI_INPUT_KEY{SCAN_F4, 0});
  EXPECT_EQ(log, (std::vector<std::string>{"B:14"}));
  EXPECT_EQ(DefectCount(hostsim::DefectKind::InvalidArgument), 0u);
  // The handle was valid for the first call only. Using it again is refused and also recorded as a
  // defect, which is why the count is taken before and after.
  EXPECT_EQ(ex->UnregisterKeyNotify(ex, a), EFI_INVALID_PARAMETER);
  EXPECT_EQ(DefectCount(hostsim::DefectKind::InvalidArgument), 1u);
  EFI_KEY_DATA key = KeyStroke(SCAN_F4, 0);
  void *handle = nullptr;
  // Key data, function and the place for the handle are all required; these three calls leave out
  // one at a time.
  EXPECT_EQ(ex->RegisterKeyNotify(ex, &key, nullptr, &handle), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ex->RegisterKeyNotify(ex, nullptr, &NotifyA, &handle), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ex->RegisterKeyNotify(ex, &key, &NotifyA, nullptr), EFI_INVALID_PARAMETER);
}

// A notification that unregisters the next one: the next one does not run.
void *gVictim = nullptr;
// Notifications receive no context, so the one that unregisters finds the protocol and the handle
// in globals. Both must be set before the key is pressed.
EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *gVictimOwner = nullptr;
EFI_STATUS EFIAPI NotifyUnregistering(EFI_KEY_DATA *key) {
  // Unregisters before logging, while the same key press is still being handed out.
  gVictimOwner->UnregisterKeyNotify(gVictimOwner, gVictim);
  return Log("U", key);
}

TEST_F(ConsoleInTest, NotificationUnregisteredByAnEarlierOneDoesNotRun) {
  Start();
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *ex = KeyboardEx();
  // Registered before its victim because notifications run in registration order; the other way
  // round, NotifyA would have run before it could be removed.
  Register(ex, Registered(SCAN_F4, 0, 0, 0), &NotifyUnregistering);
  gVictim = Register(ex, Registered(SCAN_F4, 0, 0, 0), &NotifyA);
  gVictimOwner = ex;
  console->PressKey(EFI_INPUT_KEY{SCAN_F4, 0});
  EXPECT_EQ(log, (std::vector<std::string>{"U:14"}));
  // Removing a registration during delivery is allowed and leaves no defect behind.
  EXPECT_TRUE(platform.Defects().empty());
}

TEST_F(ConsoleInTest, SetStateNeedsTheValidBitAndColoursLaterKeys) {
  Start();
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *ex = KeyboardEx();
  // Num lock without the valid bit, which SetState refuses.
  EFI_KEY_TOGGLE_STATE state = EFI_NUM_LOCK_ACTIVE;
  EXPECT_EQ(ex->SetState(ex, &state), EFI_UNSUPPORTED);
  EXPECT_EQ(ex->SetState(ex, nullptr), EFI_INVALID_PARAMETER);
  // Neither refused call changed the keyboard's state.
  EXPECT_EQ(console->Keyboard(0).ToggleState(), 0);
  state = EFI_TOGGLE_STATE_VALID | EFI_NUM_LOCK_ACTIVE;
  // Through the splitter: it passes the state on to its keyboards.
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *con_in_ex = console->ConIn().SimpleTextInEx();
  EXPECT_EQ(con_in_ex->SetState(con_in_ex, &state), EFI_SUCCESS);
  console->PressKey(EFI_INPUT_KEY{SCAN_NULL, u'1'});
  EFI_KEY_DATA data{};
  ASSERT_EQ(ex->ReadKeyStrokeEx(ex, &data), EFI_SUCCESS);
  // Read from the keyboard itself, so the state set through the splitter did reach it and is
  // stamped on keys pressed afterwards.
  EXPECT_EQ(data.KeyState.KeyToggleState, EFI_TOGGLE_STATE_VALID | EFI_NUM_LOCK_ACTIVE);
}

TEST_F(ConsoleInTest, SplitterRegistrationReachesAKeyboardArrivingLater) {
  Console::Config config;
  // With no keyboards, the splitter alone holds the registration made below.
  config.keyboards.clear();
  Start(config);
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *con_in_ex = console->ConIn().SimpleTextInEx();
  void *handle = Register(con_in_ex, Registered(SCAN_F6, 0, EFI_SHIFT_STATE_VALID, 0), &NotifyA);

  // A key with no keyboard is lost.
  console->PressKey(EFI_INPUT_KEY{SCAN_F6, 0});
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(TraceCount("console", "lost"), 1u);

  const std::vector<uint8_t> usb_path = Console::DefaultKeyboardPath();
  console->AddKeyboardAt(100000, usb_path);
  // Scheduled while there is still no keyboard. What counts is that one exists when the key fires
  // at 200000, after the arrival at 100000.
  console->PressKeyAt(200000, EFI_INPUT_KEY{SCAN_F6, 0});
  // Stops one microsecond short of the arrival, and the next step covers the last one, which pins
  // the arrival to exactly 100000.
  events.AdvanceTime(99999);
  EXPECT_EQ(console->KeyboardCount(), 0u);
  events.AdvanceTime(1);
  ASSERT_EQ(console->KeyboardCount(), 1u);
  auto &db = platform.Get<hostsim::ProtocolDb>();
  EFI_HANDLE kb = console->Keyboard(0).Handle();
  EXPECT_NE(db.InterfaceOf(kb, gEfiSimpleTextInputExProtocolGuid), nullptr);
  EXPECT_NE(db.InterfaceOf(kb, gEfiSimpleTextInProtocolGuid), nullptr);
  EXPECT_NE(db.InterfaceOf(kb, gEfiDevicePathProtocolGuid), nullptr);
  // The splitter has passed its earlier registration on to the new keyboard.
  EXPECT_EQ(console->Keyboard(0).Registrations(), 1u);

  // From 100000 to 200000, the moment of the timed key. SCAN_F6 is 16 in decimal, hence "A:16".
  events.AdvanceTime(100000);
  EXPECT_EQ(log, (std::vector<std::string>{"A:16"}));
  // Read through the splitter.
  EFI_INPUT_KEY key{};
  ASSERT_EQ(st->ConIn->ReadKeyStroke(st->ConIn, &key), EFI_SUCCESS);
  EXPECT_EQ(key.ScanCode, SCAN_F6);

  // Unregistering at the splitter takes it off the keyboard too.
  EXPECT_EQ(con_in_ex->UnregisterKeyNotify(con_in_ex, handle), EFI_SUCCESS);
  EXPECT_EQ(console->Keyboard(0).Registrations(), 0u);
  console->PressKey(EFI_INPUT_KEY{SCAN_F6, 0});
  // The one entry is from the timed key; the press after unregistering adds none.
  EXPECT_EQ(log.size(), 1u);
}

TEST_F(ConsoleInTest, SameNotificationOnSplitterAndKeyboardRunsOncePerKey) {
  Start();
  const EFI_KEY_DATA f6 = Registered(SCAN_F6, 0, EFI_SHIFT_STATE_VALID, 0);
  // As a driver that serves every Simple Text Input Ex handle does: the
  // splitter first, then the keyboard.
  Register(console->ConIn().SimpleTextInEx(), f6, &NotifyA);
  Register(KeyboardEx(), f6, &NotifyA);
  // The splitter's registration is already on the keyboard, so the direct one with the same key
  // and function merges with it and the key is reported once.
  EXPECT_EQ(console->Keyboard(0).Registrations(), 1u);
  console->PressKey(EFI_INPUT_KEY{SCAN_F6, 0});
  EXPECT_EQ(log, (std::vector<std::string>{"A:16"}));
}

TEST_F(ConsoleInTest, KeyboardAddedBeforeStartIsPresentFromTheStart) {
  // Start is not used because AddKeyboard has to come between adding the console and starting the
  // components.
  console = &platform.Add<Console>();
  console->AddKeyboard(Console::DefaultOutputPath());  // any path will do
  EXPECT_EQ(console->KeyboardCount(), 0u);
  platform.StartComponents();
  // The default configuration brings one keyboard and the added one is the second, at index 1.
  ASSERT_EQ(console->KeyboardCount(), 2u);
  // The last argument picks the keyboard. The key stays in that keyboard's queue and does not show
  // up in the other one.
  console->PressKey(EFI_INPUT_KEY{SCAN_ESC, 0}, 1);
  EXPECT_EQ(console->Keyboard(1).QueuedKeys(), 1u);
  EXPECT_EQ(console->Keyboard(0).QueuedKeys(), 0u);
}

// Counts how often the protocol notification for Simple Text Input Ex fired.
int gArrivals = 0;
VOID EFIAPI CountArrival(EFI_EVENT, VOID *) { ++gArrivals; }

TEST_F(ConsoleInTest, LateKeyboardIsSeenByAProtocolNotification) {
  Start();
  // The counter is global, so it is cleared in case an earlier test has left a count.
  gArrivals = 0;
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &CountArrival, nullptr, &event), EFI_SUCCESS);
  void *registration = nullptr;
  ASSERT_EQ(bs->RegisterProtocolNotify(&gEfiSimpleTextInputExProtocolGuid, event, &registration), EFI_SUCCESS);
  console->AddKeyboardAt(5000, Console::DefaultKeyboardPath());
  events.AdvanceTime(5000);
  // Devices that already carried the protocol at registration do not raise the event; only the
  // late keyboard does.
  EXPECT_EQ(gArrivals, 1);
  // The registration's looks give the devices that carried the protocol
  // already (the splitter and the first keyboard), then the late keyboard.
  std::vector<EFI_HANDLE> seen;
  for (;;) {
    EFI_HANDLE found = nullptr;
    // LocateHandle writes the size back, so it is set again for each look. There is room for one
    // handle, the amount a ByRegisterNotify search gives per call.
    UINTN size = sizeof found;
    // Each successful look moves the registration on to its next handle; the loop ends when none
    // is left.
    if (bs->LocateHandle(ByRegisterNotify, nullptr, registration, &size, &found) != EFI_SUCCESS) break;
    seen.push_back(found);
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), console->Keyboard(1).Handle());
  // Being last is not enough: the late keyboard must also be reported only once.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), console->Keyboard(1).Handle()), 1);
  EXPECT_EQ(bs->CloseEvent(event), EFI_SUCCESS);
}

}  // namespace
}  // namespace host_test
