// BootLoadOption step by step: the order of the steps, permission, the
// Boot#### number, BootNext, BootCurrent, ReadyToBoot, the watchdog, the
// outcome in the record, and the legacy path.
#include <gtest/gtest.h>

#include "boot_manager/boot_hooks.h"
#include "tests/boot_manager/boot_fixture.h"
#include "hostsim/agents/boot_logo.h"
#include "hostsim/hardware/console.h"
#include "hostsim/pi/firmware_volume.h"
#include "hostsim/storage/load_file_device.h"
#include "hostsim/agents/network_boot_hook.h"
#include "platform/event_groups.h"
#include "platform/pi/status_code.h"

namespace boot_test {
namespace {

using option_test::OptionData;
using option_test::U16List;

// The tests look these codes up through Codes(), but StepsRunInTheirOrder spells three of them out
// inside its trace strings, so a changed value has to be changed there as well.
constexpr uint32_t kReadyToBoot = 0x03051001;
constexpr uint32_t kLoadError = 0x03051002;
constexpr uint32_t kBootFailed = 0x03051003;
constexpr uint32_t kLoaderLoad = 0x03058000;
constexpr uint32_t kLoaderStart = 0x03058001;
// Compared with the type of a status code record, not with its code. Both the load error and the
// failed boot are expected to carry it.
constexpr uint32_t kMinorError = 0x40000002;

// One 16-bit value in the byte form of a variable's data, so BootNext and BootCurrent can be
// written and compared as plain bytes.
Bytes Number(uint16_t n) { return U16List({n}); }

// The store holds no Boot#### for the loader when the boot starts, so the number step has to
// create one, and with nothing taken that is Boot0000.
TEST_F(BootTest, StepsRunInTheirOrder) {
  Boot();
  LoadOption *option = Option(kLoaderPath);

  BootLoadOption(option);

  // Each entry is a piece of a trace line, and other lines may stand between two steps. The first
  // "SetVariable BootCurrent" stands for the write; the later entry adds the GUID and "delete" so
  // that it can match nothing but the removal.
  const char *steps[] = {"GetVariable QV_UefiBootOrder",          // permission
                         "SetVariable Boot0000",                  // number
                         "SetVariable BootCurrent",               // BootCurrent
                         "progress 0x03051001",                   // ReadyToBoot code
                         "signal group EfiEventReadyToBoot",      // ReadyToBoot
                         "progress 0x03058000",                   // loader being loaded
                         "LoadImage " ,                            // load
                         "watchdog armed: 300 s",                 // watchdog
                         "progress 0x03058001",                   // loader being started
                         "returned EFI_SUCCESS exit data 'done'",  // the image ran
                         "watchdog disarmed",
                         "SetVariable BootCurrent {8BE4DF61-93CA-11D2-AA0D-00E098032B8C} delete",
                         "screen cleared"};
  size_t at = 0;
  for (const char *step : steps) {
    // The search starts behind the line of the step before, so a step that came too early counts
    // as missing. This is what turns a list of texts into a check of their order.
    size_t next = TraceIndex(step, at);
    // It has to be an ASSERT: going on with npos would make next + 1 wrap round to 0, and the
    // following steps would be searched from the top of the trace again.
    ASSERT_NE(next, std::string::npos) << "missing after line " << at << ": " << step << "\n" << TraceText();
    at = next + 1;
  }
  EXPECT_EQ(option->Status, EFI_SUCCESS);
  EXPECT_TRUE(seen_.ran);
  // The exit data is still held by the record after BootLoadOption returns, so a test whose image
  // ran releases it at the end.
  FreeExitData(option);
}

TEST_F(BootTest, ExitDataAndLoadOptionsPassBetweenRecordAndImage) {
  Boot();
  // Raw bytes without a terminator, which shows that the load options reach the image as data and
  // not as a string.
  const Bytes optional = {0xA1, 0xB2, 0xC3};
  LoadOption *option = Option(kLoaderPath, LOAD_OPTION_ACTIVE, u"OS loader", optional);
  // Set before the boot because the image answers with it when it returns. A failing status also
  // makes the test cover the report of a failed boot.
  loader_status_ = EFI_ABORTED;

  BootLoadOption(option);

  EXPECT_EQ(option->Status, EFI_ABORTED);
  ASSERT_NE(option->ExitData, nullptr);
  // The size is in bytes and includes the terminator: five 16-bit characters for "done" make 10
  // bytes.
  EXPECT_EQ(option->ExitDataSize, sizeof(u"done"));
  // Building the string from the bare pointer reads up to the terminator, which is why the null
  // check above must stop the test.
  EXPECT_EQ(std::u16string(option->ExitData), u"done");
  FreeExitData(option);
  EXPECT_EQ(seen_.load_options, optional);
  EXPECT_EQ(seen_.parent, nullptr);
  // An image that loads and then returns an error is reported once as a failed boot. The count is
  // asserted first because the next line reads element 0.
  ASSERT_EQ(Codes(kBootFailed).size(), 1u);
  EXPECT_EQ(Codes(kBootFailed)[0].type, kMinorError);
}

TEST_F(BootTest, WatchdogRunsOnlyWhileTheImageRuns) {
  Boot();
  LoadOption *option = Option(kLoaderPath);
  // No deadline may be set beforehand, or the one seen by the image would not prove that the boot
  // step armed it.
  ASSERT_FALSE(P().Get<hostsim::Events>().WatchdogDeadline().has_value());

  BootLoadOption(option);

  ASSERT_TRUE(seen_.watchdog_deadline_us.has_value());
  // The deadline is an absolute time, so the image's own clock reading is taken off: 300 s times
  // 1000000 gives 300000000 microseconds, whatever the time was when the image started.
  EXPECT_EQ(*seen_.watchdog_deadline_us - seen_.now_us, 300u * 1000000u);
  EXPECT_FALSE(P().Get<hostsim::Events>().WatchdogDeadline().has_value());
  FreeExitData(option);
}

TEST_F(BootTest, BootCurrentHoldsTheNumberWhileTheImageRunsAndIsDeletedAfter) {
  Boot();
  // This variable holds the loader's path and is listed in BootOrder, so the boot is expected to
  // find number 3 instead of creating a variable.
  PutVar(u"Boot0003", OptionData(LOAD_OPTION_ACTIVE, u"OS loader", Path(kLoaderPath)));
  PutVar(u"BootOrder", U16List({3}));
  LoadOption *option = Option(kLoaderPath);

  BootLoadOption(option);

  EXPECT_EQ(seen_.boot_current, Number(3));
  const hostsim::VariableRecord *record = nullptr;
  EXPECT_EQ(record = Record(u"BootCurrent"), nullptr);
  // Number 0 is free here, so a failed match would show up as a new Boot0000.
  EXPECT_EQ(Record(u"Boot0000"), nullptr) << "an option that has its Boot#### gets no new one";
  EXPECT_EQ(option->OptionNumber, LOAD_OPTION_NUMBER_UNASSIGNED) << "the record keeps its own number";
  FreeExitData(option);
}

TEST_F(BootTest, UnknownOptionGetsTheLowestFreeNumberOutsideBootOrder) {
  Boot();
  // Both stored options name other files on the same volume, so neither matches the loader. With 0
  // and 1 taken, the lowest free number is 2.
  PutVar(u"Boot0000", OptionData(LOAD_OPTION_ACTIVE, u"Other", Path(std::string(kVolume) + "/\\other.efi")));
  PutVar(u"Boot0001", OptionData(LOAD_OPTION_ACTIVE, u"Other 2", Path(std::string(kVolume) + "/\\other2.efi")));
  PutVar(u"BootOrder", U16List({0, 1}));
  LoadOption *option = Option(kLoaderPath);

  BootLoadOption(option);

  EXPECT_EQ(seen_.boot_current, Number(2));
  ASSERT_NE(Record(u"Boot0002"), nullptr);
  // The new Boot#### is non-volatile, unlike BootCurrent, so a later boot can find it again.
  EXPECT_EQ(Record(u"Boot0002")->attributes, option_test::kNvBsRt);
  // Booting an unknown option gives it a variable but no place in the boot order.
  EXPECT_EQ(Record(u"BootOrder")->data, U16List({0, 1}));
  EXPECT_EQ(option->OptionNumber, LOAD_OPTION_NUMBER_UNASSIGNED);
  const hostsim::VariableRecord *current = Record(u"BootCurrent");
  EXPECT_EQ(current, nullptr);
  FreeExitData(option);
}

// The Boot#### an unknown option got at an earlier boot is in no order; the
// option's next boots use it again instead of leaving one more behind each
// time. An unlisted Boot#### holding another option keeps its number.
TEST_F(BootTest, UnknownOptionBootedAgainUsesTheVariableItGotBefore) {
  Boot();
  PutVar(u"Boot0000", OptionData(LOAD_OPTION_ACTIVE, u"Other", Path(std::string(kVolume) + "/\\other.efi")));
  PutVar(u"BootOrder", U16List({0}));
  // Not listed in BootOrder, yet holding another file. It must be neither reused for the loader
  // nor overwritten, so the first boot moves on to number 2.
  PutVar(u"Boot0001", OptionData(LOAD_OPTION_ACTIVE, u"Someone's", Path(std::string(kVolume) + "/\\tool.efi")));
  LoadOption *option = Option(kLoaderPath);

  BootLoadOption(option);
  ASSERT_EQ(seen_.boot_current, Number(2));
  // The same record is booted again below and receives new exit data, so the first block is
  // released before that.
  FreeExitData(option);
  // What the image saw is cleared between the boots; otherwise the check after the second one
  // could pass on the values of the first.
  seen_ = {};
  BootLoadOption(option);

  EXPECT_EQ(seen_.boot_current, Number(2));
  // Number 3 is the next free one, and would be taken if the second boot did not recognise
  // Boot0002 as its own.
  EXPECT_EQ(Record(u"Boot0003"), nullptr);
  EXPECT_EQ(Record(u"BootOrder")->data, U16List({0}));
  FreeExitData(option);
}

TEST_F(BootTest, FailedBootVariableWriteEndsTheAttemptBeforeBootCurrent) {
  json description = BasePlatform();
  // Counted from 1, so the first non-volatile write already fails. On this path that is the write
  // of the new Boot0000.
  description["faults"] = {{"fail_nv_write_from", 1u}};
  Boot(description);
  LoadOption *option = Option(kLoaderPath);

  BootLoadOption(option);

  EXPECT_EQ(option->Status, EFI_OUT_OF_RESOURCES) << "the store's answer to the Boot#### write";
  EXPECT_EQ(Record(u"Boot0000"), nullptr);
  EXPECT_EQ(Record(u"BootCurrent"), nullptr);
  EXPECT_FALSE(seen_.ran);
  // The number is settled before ReadyToBoot, so a failure there ends the attempt before anything
  // is reported. As the image never ran, there is no exit data to release either.
  EXPECT_TRUE(Codes(kReadyToBoot).empty());
}

TEST_F(BootTest, BootCurrentIsWrittenVolatile) {
  Boot();
  LoadOption *option = Option(kLoaderPath);
  uint32_t attributes = 0;
  // BootCurrent is deleted once the image has returned, so its attributes can only be read from
  // inside the running image. The starting value 0 makes a variable that was not there fail the
  // comparison.
  during_ = [&] {
    if (const auto *v = Record(u"BootCurrent")) attributes = v->attributes;
  };

  BootLoadOption(option);

  // An exact comparison, so a non-volatile bit added to these two would fail the test.
  EXPECT_EQ(attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
  FreeExitData(option);
}

// The flag put into the record and whether BootNext must be gone after the boot. The name becomes
// the ending of the test's name, where gtest accepts only letters, digits and underscores.
struct BootNextCase {
  const char *name;
  bool boot_next;
  bool deleted;
};

class BootNextTest : public BootTest, public ::testing::WithParamInterface<BootNextCase> {};

TEST_P(BootNextTest, OnlyAnOptionTakenFromBootNextDeletesItFirst) {
  Boot();
  // Number 7 belongs to no option here, and the loader itself gets number 0. The deletion
  // therefore depends on the record's flag and not on the value stored in BootNext.
  PutVar(u"BootNext", Number(7));
  LoadOption *option = Option(kLoaderPath);
  option->BootNext = GetParam().boot_next;

  BootLoadOption(option);

  EXPECT_EQ(Record(u"BootNext") == nullptr, GetParam().deleted);
  if (GetParam().deleted) {
    size_t deleted = TraceIndex("SetVariable BootNext {8BE4DF61-93CA-11D2-AA0D-00E098032B8C} delete");
    size_t current = TraceIndex("SetVariable BootCurrent");
    ASSERT_NE(deleted, std::string::npos);
    // BootNext has to be gone before BootCurrent is written, thus well before the image starts. A
    // boot that hangs or resets then does not take the same BootNext again.
    EXPECT_LT(deleted, current);
  }
  FreeExitData(option);
}

INSTANTIATE_TEST_SUITE_P(Cases, BootNextTest,
                         ::testing::Values(BootNextCase{"FromBootNext", true, true},
                                           BootNextCase{"FromBootOrder", false, false}),
                         [](const auto &info) { return std::string(info.param.name); });

struct RefusalCase {
  const char *name;
  uint8_t table_enabled;
  uint32_t flags;
  const char *reason;  // the debug message's reason
};

class PermissionTest : public BootTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(PermissionTest, RefusedOptionChangesNothing) {
  json description = BasePlatform();
  description["variables"][0]["data"] = Hex(option_test::QvOrder({1}, {}, {}, GetParam().table_enabled));
  Boot(description);
  LoadOption *option = Option(kLoaderPath);
  option->OptionFlags |= GetParam().flags;
  const size_t writes = P().Get<hostsim::Variables>().Counters().writes;

  BootLoadOptionCore(option);

  EXPECT_EQ(option->Status, EFI_UNSUPPORTED);
  EXPECT_EQ(P().Get<hostsim::Variables>().Counters().writes, writes);
  // One status code: the debug message that says why, nothing else.
  const auto messages = P().Get<hostsim::StatusCode>().DebugMessages();
  EXPECT_EQ(P().Get<hostsim::StatusCode>().Records().size(), 1u);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find(std::string("warn: Boot")), std::string::npos) << messages[0];
  EXPECT_NE(messages[0].find(std::string("not booted: ") + GetParam().reason), std::string::npos) << messages[0];
  EXPECT_FALSE(seen_.ran);
  EXPECT_EQ(TraceIndex("LoadImage "), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, PermissionTest,
                         ::testing::Values(RefusalCase{"SetupTableOff", 0, 0, "its setup order table is switched off"},
                                           RefusalCase{"OptionDenied", 1, OPTION_FLAG_BOOT_DENIED,
                                                       "the option is marked boot denied"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(BootTest, NullPathIsAnInvalidParameterAndNullRecordIsNothing) {
  Boot();
  LoadOption option{};
  // The status starts as success, so the error checked below must have been set by the call. The
  // record is otherwise zeroed, which leaves its path null.
  option.Status = EFI_SUCCESS;
  BootLoadOptionCore(&option);
  EXPECT_EQ(option.Status, EFI_INVALID_PARAMETER);
  BootLoadOptionCore(nullptr);
  EXPECT_TRUE(P().Get<hostsim::StatusCode>().Records().empty());
}

// Counts the ReadyToBoot signals and what was reported before each.
struct ReadyToBootListener {
  // Static because the firmware takes a plain function pointer; the listener itself arrives as the
  // context given when the event was created.
  static VOID EFIAPI Notify(EFI_EVENT, VOID *context) {
    auto *self = static_cast<ReadyToBootListener *>(context);
    ++self->signals;
    // The codes are counted at the moment of the signal. That gives 1 if the progress code was
    // sent first and 0 if the signal came before it.
    self->codes_before = self->status->Find(kReadyToBoot).size();
  }
  // Must be set before the event is created, since Notify uses it without a check.
  hostsim::StatusCode *status = nullptr;
  int signals = 0;
  size_t codes_before = 0;
  EFI_EVENT event = nullptr;
};

TEST_F(BootTest, ReadyToBootIsSignalledOnceAfterItsProgressCode) {
  Boot();
  ReadyToBootListener listener;
  listener.status = &P().Get<hostsim::StatusCode>();
  // Members of an event group are notified when the group is signalled, so the listener needs no
  // link to the event used by the boot code.
  ASSERT_EQ(P().BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &ReadyToBootListener::Notify,
                                              &listener, &gEfiEventReadyToBootGuid, &listener.event),
            EFI_SUCCESS);
  LoadOption *option = Option(kLoaderPath);

  BootLoadOption(option);

  EXPECT_EQ(listener.signals, 1);
  EXPECT_EQ(listener.codes_before, 1u);
  ASSERT_EQ(Codes(kReadyToBoot).size(), 1u);
  EXPECT_EQ(Codes(kReadyToBoot)[0].type, EFI_PROGRESS_CODE);
  EXPECT_EQ(Codes(kLoaderLoad).size(), 1u);
  EXPECT_EQ(Codes(kLoaderStart).size(), 1u);
  // The listener lives on the stack, so its event is closed before the test returns; a later
  // signal would otherwise reach a dead object.
  EXPECT_EQ(P().BootServices()->CloseEvent(listener.event), EFI_SUCCESS);
  FreeExitData(option);
}

TEST_F(BootTest, BelowUefi2NothingIsSignalled) {
  json description = BasePlatform();
  // Event groups arrived with CreateEventEx in UEFI 2.0, so a system table with an older revision
  // cannot signal one.
  description["system_table_revision"] = "1.10";
  Boot(description);
  LoadOption *option = Option(kLoaderPath);

  BootLoadOption(option);

  EXPECT_EQ(TraceIndex("group EfiEventReadyToBoot"), std::string::npos);
  EXPECT_EQ(Codes(kReadyToBoot).size(), 1u) << "the progress code is sent all the same";
  EXPECT_TRUE(seen_.ran);
  FreeExitData(option);
}

TEST_F(BootTest, MissingBootFileIsNotFoundWithTheLoadErrorCode) {
  Boot();
  // The volume exists and only the file is absent, so the attempt gets past the number and
  // BootCurrent and ends at the load.
  LoadOption *option = Option(std::string(kVolume) + "/\\EFI\\OS\\missing.efi");

  BootLoadOption(option);

  EXPECT_EQ(option->Status, EFI_NOT_FOUND);
  ASSERT_EQ(Codes(kLoadError).size(), 1u);
  EXPECT_EQ(Codes(kLoadError)[0].type, kMinorError);
  // The code for a loader being loaded is sent once the file has been found, so here the load
  // error stands alone.
  EXPECT_TRUE(Codes(kLoaderLoad).empty());
  EXPECT_NE(Record(u"BootCurrent"), nullptr) << "an early return leaves BootCurrent in place";
  EXPECT_FALSE(P().Get<hostsim::Events>().WatchdogDeadline().has_value());
}

TEST_F(BootTest, ImageInAFirmwareVolumeBootsWithoutReadyToBoot) {
  constexpr EFI_GUID kApplication =
      EFI_GUID_INIT(0x6A1E0C55, 0x2B7D, 0x4E31, 0x9F, 0x40, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66);
  Bytes path;
  // The callback runs while the platform is being set up and fills in the path, which is why the
  // option is created only after Boot.
  Boot(BasePlatform(), [&](hostsim::Platform &p) {
    hostsim::FirmwareVolume *own = hostsim::FirmwareVolume::DriverVolume(p);
    hostsim::FirmwareVolume::File file;
    file.name = kApplication;
    file.type = EFI_FV_FILETYPE_APPLICATION;
    file.sections.push_back({EFI_SECTION_PE32, loader_});
    own->AddFile(file);
    path = own->FilePath(kApplication);
  });
  ReadyToBootListener listener;
  listener.status = &P().Get<hostsim::StatusCode>();
  ASSERT_EQ(P().BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &ReadyToBootListener::Notify,
                                              &listener, &gEfiEventReadyToBootGuid, &listener.event),
            EFI_SUCCESS);
  LoadOption *option = Option(path);

  BootLoadOption(option);

  EXPECT_TRUE(seen_.ran);
  EXPECT_EQ(option->Status, EFI_SUCCESS);
  EXPECT_EQ(listener.signals, 0);
  // For an image in a firmware volume both halves are left out, the event and its progress code,
  // while the loader start is still reported.
  EXPECT_TRUE(Codes(kReadyToBoot).empty());
  EXPECT_EQ(Codes(kLoaderStart).size(), 1u);
  EXPECT_EQ(P().BootServices()->CloseEvent(listener.event), EFI_SUCCESS);
  FreeExitData(option);
}

TEST_F(BootTest, BootLogoIsTakenOffAfterTheImageReturns) {
  json description = BasePlatform();
  description["boot_logo"] = json::object();
  Boot(description);
  bool shown_while_running = false;
  // The logo is gone by the time the call returns, so its state is noted while the image runs.
  during_ = [&] { shown_while_running = P().Get<hostsim::BootLogo>().LogoShown(); };
  LoadOption *option = Option(kLoaderPath);

  BootLoadOption(option);

  EXPECT_TRUE(shown_while_running);
  ASSERT_EQ(P().Get<hostsim::BootLogo>().Calls().size(), 1u);
  const hostsim::BootLogoCall &call = P().Get<hostsim::BootLogo>().Calls()[0];
  // The logo is taken off through a call with no picture and with zero position and size.
  EXPECT_FALSE(call.has_buffer);
  EXPECT_EQ(call.x + call.y + call.width + call.height, 0u);
  EXPECT_LT(TraceIndex("watchdog disarmed"), TraceIndex("boot logo taken off the screen"));
  // The word "delete" belongs to the search text because BootCurrent is also written before the
  // image starts, and that line would be found first.
  EXPECT_LT(TraceIndex("boot logo taken off the screen"), TraceIndex("BootCurrent {8BE4DF61-93CA-11D2-AA0D-00E098032B8C} delete"));
  FreeExitData(option);
}

struct NetworkCase {
  const char *name;
  bool hook;
};

class NetworkBootTest : public BootTest, public ::testing::WithParamInterface<NetworkCase> {};

TEST_P(NetworkBootTest, HookRunsWhenPresentAndTheScreenIsClearedBeforeAndAfter) {
  const std::string nic = "PciRoot(0x0)/Pci(0x19,0x0)/MAC(001122334455,0x1)/IPv4(0.0.0.0)";
  json description = BasePlatform();
  if (GetParam().hook) description["network_boot_hook"] = json::object();
  hostsim::NetworkBootHook *hook = nullptr;
  Boot(description, [&](hostsim::Platform &p) {
    // The option's path names the network device and no file; the device hands out the boot file
    // itself.
    hostsim::LoadFileDevice::Config config;
    config.device_path = Path(nic);
    config.boot_file = loader_;
    p.Add<hostsim::LoadFileDevice>(config);
    hook = p.Find<hostsim::NetworkBootHook>();
  });
  LoadOption *option = Option(nic);
  // The difference to this count is checked, so screen clears during platform setup do not matter.
  // The boot adds two, one before the image and one after it.
  const uint64_t clears = P().Get<hostsim::Console>().ClearScreenCount();

  BootLoadOption(option);

  EXPECT_TRUE(seen_.ran);
  EXPECT_EQ(P().Get<hostsim::Console>().ClearScreenCount() - clears, 2u);
  if (GetParam().hook) {
    ASSERT_NE(hook, nullptr);
    EXPECT_EQ(hook->Calls().size(), 1u);
    // The hook has to run early, before the steps that write variables.
    EXPECT_LT(TraceIndex("network-boot hook called"), TraceIndex("SetVariable BootCurrent"));
  }
  FreeExitData(option);
}

INSTANTIATE_TEST_SUITE_P(Cases, NetworkBootTest,
                         ::testing::Values(NetworkCase{"WithHook", true}, NetworkCase{"WithoutHook", false}),
                         [](const auto &info) { return std::string(info.param.name); });

// The legacy boot routine of these tests: records the option and answers.
LoadOption *gLegacyBooted = nullptr;
VOID RecordLegacyBoot(const BootRequest &Request) {
  LoadOption *Option = Request.Option;
  gLegacyBooted = Option;
  Option->Status = EFI_ABORTED;
}

// A single node of the BBS type with the wanted subtype, followed by the path of the volume. The
// node takes 11 bytes, a 4-byte header and the 7 of the body.
Bytes BbsPath(uint8_t subtype) {
  Bytes body = {0x02, 0x00, 0x00, 0x00, 'H', 'D', 0};  // hard drive, status 0, "HD"
  Bytes path = option_test::Node(BBS_DEVICE_PATH, subtype, body);
  option_test::Append(path, Path(kVolume));
  return path;
}

struct LegacyCase {
  const char *name;
  uint8_t subtype;
  bool routine;
  EFI_STATUS status;
  bool called;
};

class LegacyBootTest : public BootTest, public ::testing::WithParamInterface<LegacyCase> {};

TEST_P(LegacyBootTest, LegacyOptionsGoToTheRoutineWithoutWatchdogOrImage) {
  Boot();
  gLegacyBooted = nullptr;
  if (GetParam().routine) RegisterBootHooks(BootHooks{.LegacyBoot = &RecordLegacyBoot});
  LoadOption *option = Option(BbsPath(GetParam().subtype));

  BootLoadOption(option);

  EXPECT_EQ(option->Status, GetParam().status);
  EXPECT_EQ(gLegacyBooted, GetParam().called ? option : nullptr);
  EXPECT_EQ(TraceIndex("LoadImage "), std::string::npos);
  EXPECT_EQ(TraceIndex("watchdog armed"), std::string::npos);
  EXPECT_NE(Record(u"BootCurrent"), nullptr) << "the legacy path leaves BootCurrent";
}

// The third case has the BBS node type but another subtype. Although a routine is set it is not
// called, so the subtype decides as well as the type.
INSTANTIATE_TEST_SUITE_P(
    Cases, LegacyBootTest,
    ::testing::Values(LegacyCase{"WithRoutine", BBS_BBS_DP, true, EFI_ABORTED, true},
                      LegacyCase{"WithoutRoutine", BBS_BBS_DP, false, EFI_UNSUPPORTED, false},
                      LegacyCase{"NotABbsNode", 0x02, true, EFI_UNSUPPORTED, false}),
    [](const auto &info) { return std::string(info.param.name); });

// The pre-boot authentication routine of these tests: records the request.
LoadOption *gPrebootOption = nullptr;
bool gPrebootSkip = false;
VOID RecordPrebootRequest(const BootRequest &Request) {
  gPrebootOption = Request.Option;
  gPrebootSkip = Request.SkipPrebootAuthentication;
}

struct TargetCase {
  const char *name;
  bool legacy;
  std::string path;
  UINT32 attributes;
  bool preboot;  // a local disk: the pre-boot routine runs
};

class BootTargetTest : public BootTest, public ::testing::WithParamInterface<TargetCase> {};

// Whatever the option names, its walk through the boot (permission, the
// network hook, the pre-boot check, the BIOS path test, BitLocker, the
// hand-off) asks what it is once.
TEST_P(BootTargetTest, TheBootOfOneOptionClassifiesItsTargetOnce) {
  Boot();
  gPrebootOption = nullptr;
  gPrebootSkip = true;
  RegisterBootHooks(BootHooks{.LegacyBoot = &RecordLegacyBoot, .PrebootAuth = &RecordPrebootRequest});
  LoadOption *option =
      GetParam().legacy ? Option(BbsPath(BBS_BBS_DP)) : Option(GetParam().path, GetParam().attributes);
  const UINT64 before = BootTargetClassifications();

  BootLoadOption(option);

  EXPECT_EQ(BootTargetClassifications() - before, 1u);
  EXPECT_EQ(gPrebootOption, GetParam().preboot ? option : nullptr);
  if (GetParam().preboot) EXPECT_FALSE(gPrebootSkip) << "an ordinary boot lets the authentication run";
  FreeExitData(option);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BootTargetTest,
    ::testing::Values(
        TargetCase{"LocalFile", false, kLoaderPath, LOAD_OPTION_ACTIVE, true},
        TargetCase{"Application", false, kLoaderPath, LOAD_OPTION_ACTIVE | LOAD_OPTION_CATEGORY_APP, true},
        TargetCase{"Network", false, "PciRoot(0x0)/Pci(0x19,0x0)/MAC(001122334455,0x1)/IPv4(0.0.0.0)",
                   LOAD_OPTION_ACTIVE, false},
        TargetCase{"Usb", false, "PciRoot(0x0)/Pci(0x14,0x0)/USB(0x1,0x0)/\\EFI\\BOOT\\BOOTX64.EFI", LOAD_OPTION_ACTIVE,
                   false},
        TargetCase{"Legacy", true, "", LOAD_OPTION_ACTIVE, true}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace boot_test
