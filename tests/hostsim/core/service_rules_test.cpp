// The rules every service checks on entry: the highest TPL it may be called
// at, and what may still be called around ExitBootServices.
#include "hostsim/core/service_rules.h"

#include <functional>
#include <string>
#include <vector>

#include "hostsim/core/crc32.h"
#include "hostsim/images/images.h"
#include "hostsim/pe/pe_header.h"
#include "hostsim/core/real_time_clock.h"
#include "hostsim/core/variables.h"
#include "hostsim/storage/memory_medium.h"
#include "platform/event_groups.h"
#include "tests/common/platform_fixture.h"

namespace host_test {
namespace {

using hostsim::DefectKind;

// A service limited to TPL_CALLBACK, for instance, must pass at the first two levels and be
// reported at the last two.
constexpr EFI_TPL kLevels[] = {TPL_APPLICATION, TPL_CALLBACK, TPL_NOTIFY, TPL_HIGH_LEVEL};
const CHAR16 kName[] = u"Probe";

class ServiceRulesTest : public PlatformTest {
 protected:
  ServiceRulesTest() {
    platform.Add<hostsim::Variables>();
    platform.Add<hostsim::RealTimeClock>();
    images = &platform.Add<hostsim::Images>();
    platform.StartComponents();
  }

  // Initialised before the constructor body adds any component, so it relies on the table staying
  // at the same address afterwards.
  EFI_RUNTIME_SERVICES *rt = platform.RuntimeServices();
  hostsim::Images *images = nullptr;
  hostsim::MemoryMedium medium{hostsim::MemoryMedium::Config{}};
  uint8_t block[512] = {};

  // Defects of `kind` whose message starts with `prefix`.
  size_t Named(DefectKind kind, const std::string &prefix) const {
    size_t n = 0;
    // rfind from position 0 can match only at the start of the message, which makes it a
    // starts-with test. The boolean result adds 1 for each defect that meets both conditions.
    for (const auto &d : platform.Defects()) n += d.kind == kind && d.message.rfind(prefix, 0) == 0;
    return n;
  }
  // Gets the key the way a loader does: a first call with size 0 fails but reports the size, and a
  // second fills a buffer of that size. The buffer is a std::vector and not pool memory from the
  // boot services, so fetching the map does not itself make the key stale.
  UINTN MapKey() {
    UINTN size = 0, key = 0, descriptor_size = 0;
    UINT32 version = 0;
    if (bs->GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version) != EFI_BUFFER_TOO_SMALL) return key;
    std::vector<uint8_t> map(size);
    bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map.data()), &key, &descriptor_size, &version);
    return key;
  }
  // One GetMemoryMap call: the size of the map.
  void ProbeMap() {
    UINTN size = 0, key = 0, descriptor_size = 0;
    UINT32 version = 0;
    // Size 0 makes this a pure size query. Tests that count defects use it and not MapKey, whose
    // two calls could be reported twice.
    bs->GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version);
  }
  // Reads a fresh key right before using it, so a caller need not think about earlier allocations.
  // Tests that want a wrong key call the service directly.
  EFI_STATUS ExitBootServices() { return bs->ExitBootServices(images->FirmwareImageHandle(), MapKey()); }
};

// One service call each, with arguments it accepts; `undo` (run back at
// TPL_APPLICATION) gives back what the call took.
struct Call {
  const char *name;  // the start of the defect message
  EFI_TPL highest;
  std::function<void()> call;
  // Left empty for a call with nothing to give back; the loop checks for that before running it.
  std::function<void()> undo;
};

// Makes each call once at each of the four levels. Up to its limit a call must add no TPL defect;
// above it, it must add exactly one, naming the service, the level and the limit. AllocatePool,
// limited to TPL_NOTIFY, passes at three levels and is reported once, at TPL_HIGH_LEVEL.
TEST_F(ServiceRulesTest, EachServiceIsTplMisuseExactlyAboveItsLevel) {
  std::vector<VOID *> buffers;
  std::vector<EFI_EVENT> created;
  std::vector<EFI_HANDLE> images_loaded;
  EFI_HANDLE installed = nullptr;
  EFI_EVENT signalled = nullptr;
  ASSERT_EQ(bs->CreateEvent(0, 0, nullptr, nullptr, &signalled), EFI_SUCCESS);
  EFI_HANDLE controller = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&controller, &kGuidB, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
  std::vector<uint8_t> app = hostsim::BuildPeImage({hostsim::kPeMachineX64, 10, "tpl"});
  EFI_BLOCK_IO_PROTOCOL *bio = medium.BlockIo();
  EFI_STATUS wait_status = EFI_SUCCESS;

  const std::vector<Call> calls = {
      {"AllocatePool", TPL_NOTIFY,
       [&] {
         VOID *b = nullptr;
         // Success is expected above the limit too: the misuse is recorded, but the call still
         // does its work, so there is always a buffer to give back.
         EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 16, &b), EFI_SUCCESS);
         buffers.push_back(b);
       },
       [&] {
         for (VOID *b : buffers) bs->FreePool(b);
         buffers.clear();
       }},
      {"GetMemoryMap", TPL_NOTIFY, [&] { ProbeMap(); }, {}},
      {"CreateEvent", TPL_NOTIFY,
       [&] {
         EFI_EVENT e = nullptr;
         EXPECT_EQ(bs->CreateEvent(0, 0, nullptr, nullptr, &e), EFI_SUCCESS);
         created.push_back(e);
       },
       [&] {
         for (EFI_EVENT e : created) bs->CloseEvent(e);
         created.clear();
       }},
      {"WaitForEvent", TPL_APPLICATION,
       [&] {
         // Signalled first so that the permitted wait at TPL_APPLICATION finds the event ready and
         // returns at once. SignalEvent is allowed at each of the levels, so it adds no defect of
         // its own.
         bs->SignalEvent(signalled);
         UINTN index = 0;
         wait_status = bs->WaitForEvent(1, &signalled, &index);
       },
       {}},
      {"SignalEvent", TPL_HIGH_LEVEL, [&] { bs->SignalEvent(signalled); }, [&] { bs->CheckEvent(signalled); }},
      {"Stall", TPL_HIGH_LEVEL, [&] { bs->Stall(1); }, {}},
      {"InstallProtocolInterface", TPL_NOTIFY,
       [&] { EXPECT_EQ(bs->InstallProtocolInterface(&installed, &kGuidA, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS); },
       [&] {
         bs->UninstallProtocolInterface(installed, &kGuidA, nullptr);
         // Removing its only interface ends the handle's life. The variable must be null again so
         // that the next level creates a new handle instead of using the dead one.
         installed = nullptr;
       }},
      {"LocateProtocol", TPL_NOTIFY,
       [&] {
         VOID *i = nullptr;
         bs->LocateProtocol(&kGuidB, nullptr, &i);
       },
       {}},
      {"ConnectController", TPL_CALLBACK, [&] { bs->ConnectController(controller, nullptr, nullptr, FALSE); }, {}},
      {"LoadImage", TPL_APPLICATION,
       [&] {
         EFI_HANDLE h = nullptr;
         EXPECT_EQ(bs->LoadImage(FALSE, images->FirmwareImageHandle(), nullptr, app.data(), app.size(), &h),
                   EFI_SUCCESS);
         images_loaded.push_back(h);
       },
       [&] {
         // The images are loaded but not started, so unloading them is enough to release them.
         for (EFI_HANDLE h : images_loaded) bs->UnloadImage(h);
         images_loaded.clear();
       }},
      {"SetWatchdogTimer", TPL_CALLBACK, [&] { bs->SetWatchdogTimer(0, 0, 0, nullptr); }, {}},
      {"GetVariable", TPL_CALLBACK,
       [&] {
         UINTN size = 0;
         // No variable of this name has been set yet, so the call is not expected to find one.
         // That does not matter, because the TPL rule is checked on entry, whatever the result.
         rt->GetVariable(kName, &kGuidA, nullptr, &size, nullptr);
       },
       {}},
      {"SetVariable", TPL_CALLBACK,
       [&] {
         UINT8 one = 1;
         EXPECT_EQ(rt->SetVariable(kName, &kGuidA, EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, &one), EFI_SUCCESS);
       },
       [&] { rt->SetVariable(kName, &kGuidA, 0, 0, nullptr); }},
      {"GetNextVariableName", TPL_CALLBACK,
       [&] {
         CHAR16 name[64] = {};
         EFI_GUID guid{};
         // The size is in bytes, here 128 for 64 characters, and the empty name asks for the first
         // variable.
         UINTN size = sizeof name;
         rt->GetNextVariableName(&size, name, &guid);
       },
       {}},
      {"QueryVariableInfo", TPL_CALLBACK,
       [&] {
         UINT64 a = 0, b = 0, c = 0;
         rt->QueryVariableInfo(EFI_VARIABLE_BOOTSERVICE_ACCESS, &a, &b, &c);
       },
       {}},
      {"GetTime", TPL_CALLBACK,
       [&] {
         EFI_TIME time{};
         rt->GetTime(&time, nullptr);
       },
       {}},
      {"Block I/O ReadBlocks", TPL_CALLBACK,
       [&] { EXPECT_EQ(bio->ReadBlocks(bio, bio->Media->MediaId, 0, sizeof block, block), EFI_SUCCESS); }, {}},
  };

  for (const Call &c : calls) {
    for (EFI_TPL level : kLevels) {
      SCOPED_TRACE(std::string(c.name) + " at " + hostsim::TplName(level));
      const size_t misuse_before = DefectCount(DefectKind::TplMisuse);
      // The prefix includes " called at " so that a service whose name merely begins with this
      // one, as CreateEventEx does with CreateEvent, is not counted.
      const size_t named_before = Named(DefectKind::TplMisuse, std::string(c.name) + " called at ");
      const EFI_TPL old = bs->RaiseTPL(level);
      c.call();
      // The level must come down before undo runs: undo calls services with limits of their own,
      // such as SetVariable, and their defects would spoil the counts compared below.
      bs->RestoreTPL(old);
      if (c.undo) c.undo();
      if (level <= c.highest) {
        // Compares the count of all TPL defects, not just those with this name, so a report under
        // another name is caught as well.
        EXPECT_EQ(DefectCount(DefectKind::TplMisuse), misuse_before);
      } else {
        // Each pair of service and level comes up once in the whole test, so the full message must
        // exist exactly once. The shorter prefix then shows that the call added one report and no
        // second one with different wording.
        EXPECT_EQ(Named(DefectKind::TplMisuse, std::string(c.name) + " called at " + hostsim::TplName(level) +
                                                   "; it is allowed up to " + hostsim::TplName(c.highest)),
                  1u);
        EXPECT_EQ(Named(DefectKind::TplMisuse, std::string(c.name) + " called at "), named_before + 1);
      }
    }
  }
  // The levels run upwards, so this is the result of the last wait, made at TPL_HIGH_LEVEL. Here
  // the call is refused as well as reported.
  EXPECT_EQ(wait_status, EFI_UNSUPPORTED) << "WaitForEvent above TPL_APPLICATION is refused";
  EXPECT_EQ(DefectCount(DefectKind::ExitBootServicesMisuse), 0u);
  bs->CloseEvent(signalled);
  bs->UninstallProtocolInterface(controller, &kGuidB, nullptr);
}

template <class Table>
UINT32 HeaderCrc(Table table) {
  table.Hdr.CRC32 = 0;
  return hostsim::Crc32(&table, table.Hdr.HeaderSize);
}

TEST_F(ServiceRulesTest, AfterExitBootServicesTheTableHasNoBootServicesOrConsolesAndItsCrcIsNew) {
  // Consoles as the console component fills them in.
  static uint64_t in[8], out[8];
  // The pointers need only be non-null, so that the checks after the exit can tell a cleared field
  // from one that was never set.
  st->ConIn = reinterpret_cast<EFI_SIMPLE_TEXT_INPUT_PROTOCOL *>(in);
  st->ConOut = reinterpret_cast<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *>(out);
  st->StdErr = st->ConOut;
  st->ConsoleInHandle = st->ConsoleOutHandle = st->StandardErrorHandle = images->FirmwareImageHandle();
  // The fields were changed by hand, so the stored CRCs no longer match until this call.
  platform.UpdateTableCrcs();
  EFI_RUNTIME_SERVICES *runtime = st->RuntimeServices;

  ASSERT_EQ(ExitBootServices(), EFI_SUCCESS);
  EXPECT_EQ(st->BootServices, nullptr);
  EXPECT_EQ(st->ConIn, nullptr);
  EXPECT_EQ(st->ConOut, nullptr);
  EXPECT_EQ(st->StdErr, nullptr);
  EXPECT_EQ(st->ConsoleInHandle, nullptr);
  EXPECT_EQ(st->ConsoleOutHandle, nullptr);
  EXPECT_EQ(st->StandardErrorHandle, nullptr);
  EXPECT_EQ(st->RuntimeServices, runtime);
  EXPECT_NE(st->FirmwareVendor, nullptr);
  // Clearing the fields changed the bytes under the CRC, so the value from before the exit would
  // no longer match.
  EXPECT_EQ(st->Hdr.CRC32, HeaderCrc(*st));
  EXPECT_TRUE(platform.Defects().empty());
}

// The fixture's bs still points at the boot services after the system table has dropped its own
// pointer, just like a pointer a driver has kept. Each call through it must add exactly one
// defect, while the two runtime services must add none.
TEST_F(ServiceRulesTest, BootServicesAndDeviceProtocolsThroughAKeptPointerAreDefectsAfterExitBootServices) {
  EFI_BLOCK_IO_PROTOCOL *bio = medium.BlockIo();
  ASSERT_EQ(ExitBootServices(), EFI_SUCCESS);
  VOID *buffer = nullptr;
  EFI_EVENT event = nullptr;
  UINTN index = 0;
  EFI_TIME time{};
  UINTN size = 0;
  struct After {
    const char *name;
    bool defect;
    std::function<void()> call;
  };
  const std::vector<After> cases = {
      {"AllocatePool", true, [&] { bs->AllocatePool(EfiLoaderData, 16, &buffer); }},
      {"GetMemoryMap", true, [&] { ProbeMap(); }},
      {"CreateEvent", true, [&] { bs->CreateEvent(0, 0, nullptr, nullptr, &event); }},
      {"LocateProtocol", true, [&] { bs->LocateProtocol(&kGuidA, nullptr, &buffer); }},
      {"Stall", true, [&] { bs->Stall(10); }},
      {"CopyMem", true, [&] { bs->CopyMem(&index, &size, sizeof index); }},
      {"RaiseTPL", true, [&] { bs->RaiseTPL(TPL_APPLICATION); }},
      {"ExitBootServices", true,
       [&] { EXPECT_EQ(bs->ExitBootServices(images->FirmwareImageHandle(), 0), EFI_INVALID_PARAMETER); }},
      {"Block I/O ReadBlocks", true, [&] { bio->ReadBlocks(bio, bio->Media->MediaId, 0, sizeof block, block); }},
      {"GetVariable", false, [&] { rt->GetVariable(kName, &kGuidA, nullptr, &size, nullptr); }},
      {"GetTime", false, [&] { rt->GetTime(&time, nullptr); }},
  };
  for (const After &c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = platform.Defects().size();
    c.call();
    if (c.defect) {
      // Must stop the test on failure, since back() on an empty list is undefined.
      ASSERT_EQ(platform.Defects().size(), before + 1);
      EXPECT_EQ(platform.Defects().back().kind, DefectKind::ExitBootServicesMisuse);
      EXPECT_EQ(platform.Defects().back().message, std::string(c.name) + " called after ExitBootServices");
    } else {
      EXPECT_EQ(platform.Defects().size(), before);
    }
  }
}

// What an exit-boot-services notification does, by name.
struct NotifyWork {
  EFI_BOOT_SERVICES *bs;
  std::function<void(EFI_BOOT_SERVICES *)> work;
};

// An event notification is a plain EFIAPI function pointer and cannot carry captures, so the work
// travels in the context. The NotifyWork must therefore stay alive, at the same address, until the
// event has been signalled.
VOID EFIAPI RunWork(EFI_EVENT, VOID *context) {
  auto *w = static_cast<NotifyWork *>(context);
  w->work(w->bs);
}

// Registers one notification per case, fires them all with a single ExitBootServices and then
// looks for each service's name among the defects.
TEST_F(ServiceRulesTest, AnExitBootServicesNotificationMayNotChangeTheMemoryMap) {
  // Static so that a lambda without captures can take its address.
  static int handle_tag;
  VOID *kept = nullptr;
  // Allocated before the exit so that the FreePool case has a real buffer to free from inside its
  // notification.
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 8, &kept), EFI_SUCCESS);
  struct Case {
    const char *name;
    bool defect;
    std::function<void(EFI_BOOT_SERVICES *)> work;
  };
  const std::vector<Case> cases = {
      {"AllocatePool", true,
       [](EFI_BOOT_SERVICES *b) {
         VOID *p = nullptr;
         b->AllocatePool(EfiBootServicesData, 8, &p);
       }},
      {"FreePool", true, [&](EFI_BOOT_SERVICES *b) { b->FreePool(kept); }},
      {"AllocatePages", true,
       [](EFI_BOOT_SERVICES *b) {
         EFI_PHYSICAL_ADDRESS a = 0;
         b->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &a);
       }},
      {"InstallProtocolInterface", true,
       [](EFI_BOOT_SERVICES *b) {
         EFI_HANDLE h = nullptr;
         b->InstallProtocolInterface(&h, &kGuidC, EFI_NATIVE_INTERFACE, &handle_tag);
       }},
      {"LocateHandleBuffer", true,
       [](EFI_BOOT_SERVICES *b) {
         UINTN n = 0;
         EFI_HANDLE *handles = nullptr;
         // A lookup, but one that returns its list in a buffer allocated from pool, and so it
         // changes the map. LocateProtocol below hands back only a pointer and is allowed.
         b->LocateHandleBuffer(AllHandles, nullptr, nullptr, &n, &handles);
       }},
      {"HandleProtocol", false,
       [this](EFI_BOOT_SERVICES *b) {
         VOID *i = nullptr;
         b->HandleProtocol(images->FirmwareImageHandle(), &gEfiLoadedImageProtocolGuid, &i);
       }},
      {"LocateProtocol", false,
       [](EFI_BOOT_SERVICES *b) {
         VOID *i = nullptr;
         b->LocateProtocol(&kGuidA, nullptr, &i);
       }},
      {"GetMemoryMap", false,
       [](EFI_BOOT_SERVICES *b) {
         UINTN size = 0, key = 0, descriptor_size = 0;
         UINT32 version = 0;
         b->GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version);
       }},
  };
  // Held by pointer because the events keep the raw addresses: growing a vector of plain
  // NotifyWork objects would move them.
  std::vector<std::unique_ptr<NotifyWork>> works;
  for (const Case &c : cases) {
    works.push_back(std::make_unique<NotifyWork>(NotifyWork{bs, c.work}));
    EFI_EVENT e = nullptr;
    ASSERT_EQ(bs->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, &RunWork, works.back().get(), &e),
              EFI_SUCCESS);
  }
  // A member of the group by GUID counts the same, and what it calls (here
  // a notification it signals) is part of it.
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *nested_buffer = nullptr;
  EFI_EVENT nested = nullptr;
  NotifyWork nested_work{bs, [&](EFI_BOOT_SERVICES *b) {
                           UINTN count = 0;
                           b->OpenProtocolInformation(images->FirmwareImageHandle(), &gEfiLoadedImageProtocolGuid,
                                                      &nested_buffer, &count);
                         }};
  // TPL_NOTIFY is above the TPL_CALLBACK of the notification that signals it, so this one runs at
  // once, nested inside the other, and not after it has returned.
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, &RunWork, &nested_work, &nested), EFI_SUCCESS);
  NotifyWork by_guid{bs, [&](EFI_BOOT_SERVICES *b) { b->SignalEvent(nested); }};
  EFI_EVENT member = nullptr;
  ASSERT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &RunWork, &by_guid, &gEfiEventExitBootServicesGuid,
                              &member),
            EFI_SUCCESS);

  // Runs all the notifications. It succeeds although some of them change the map after the key was
  // read: those changes are reported as defects and do not make the call fail.
  ASSERT_EQ(ExitBootServices(), EFI_SUCCESS);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Named(DefectKind::ExitBootServicesMisuse, std::string(c.name) + " called from an exit-boot-services"),
              c.defect ? 1u : 0u);
  }
  // Proves that the nested notification really ran and got its buffer, so the defect count below
  // is not met by chance.
  EXPECT_NE(nested_buffer, nullptr);
  EXPECT_EQ(Named(DefectKind::ExitBootServicesMisuse, "OpenProtocolInformation called from an exit-boot-services"),
            1u)
      << "the nested notification's allocation counts too";
  // Five cases marked true plus the nested call make 6, so SignalEvent itself was not reported.
  EXPECT_EQ(DefectCount(DefectKind::ExitBootServicesMisuse), 6u);
  EXPECT_EQ(DefectCount(DefectKind::TplMisuse), 0u);
}

TEST_F(ServiceRulesTest, AfterARefusedExitBootServicesOnlyTheMemoryMapAndARetryMayFollow) {
  VOID *buffer = nullptr;
  UINTN size = 0;
  // Adding 1 makes the key wrong without changing the map. The key comes from the pool object and
  // not from the service, so the refused exit is the test's first service call.
  ASSERT_EQ(bs->ExitBootServices(images->FirmwareImageHandle(), pool.MapKey() + 1), EFI_INVALID_PARAMETER);
  EXPECT_NE(st->BootServices, nullptr) << "nothing is shut down by a refused call";
  EXPECT_TRUE(platform.Defects().empty()) << "a stale key is a race the loader retries";
  // Kept for the retry below. The AllocatePool in between is reported but still carried out, so by
  // then this key is stale.
  const UINTN key = MapKey();
  rt->GetVariable(kName, &kGuidA, nullptr, &size, nullptr);
  EXPECT_TRUE(platform.Defects().empty()) << "GetMemoryMap and runtime services are allowed";
  bs->AllocatePool(EfiLoaderData, 16, &buffer);
  ASSERT_EQ(platform.Defects().size(), 1u);
  EXPECT_EQ(platform.Defects()[0].kind, DefectKind::ExitBootServicesMisuse);
  EXPECT_EQ(platform.Defects()[0].message,
            "AllocatePool called after a refused ExitBootServices; only GetMemoryMap and ExitBootServices may "
            "follow it");
  EXPECT_EQ(bs->ExitBootServices(images->FirmwareImageHandle(), key), EFI_INVALID_PARAMETER)
      << "the allocation changed the map";
  // The helper reads the key again after the allocation, so this retry succeeds and adds no
  // defect.
  EXPECT_EQ(ExitBootServices(), EFI_SUCCESS);
  EXPECT_EQ(platform.Defects().size(), 1u);
}

TEST_F(ServiceRulesTest, ExitBootServicesStopsTheTimersAndTheWatchdog) {
  static int fired;
  // The counter is static because the notification has no captures, so it must be set back by hand
  // if the test runs more than once in a process.
  fired = 0;
  EFI_EVENT timer = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK,
                            [](EFI_EVENT, VOID *) __attribute__((ms_abi)) { ++fired; }, nullptr, &timer),
            EFI_SUCCESS);
  // 10000 units of 100 ns are 1 ms, so the 3000 us advance below gives the timer time to fire
  // before the exit.
  ASSERT_EQ(bs->SetTimer(timer, TimerPeriodic, 10000), EFI_SUCCESS);
  ASSERT_EQ(bs->SetWatchdogTimer(5, 0, 0, nullptr), EFI_SUCCESS);
  events.AdvanceTime(3000);
  const int before = fired;
  EXPECT_GT(before, 0);
  ASSERT_EQ(ExitBootServices(), EFI_SUCCESS);
  // 60 s is far beyond the 5 s watchdog and many timer periods, so either one would show if it
  // were still running.
  EXPECT_NO_THROW(events.AdvanceTime(60ull * 1000000)) << "the watchdog no longer resets the machine";
  EXPECT_EQ(fired, before);
  EXPECT_FALSE(events.WatchdogDeadline());
}

}  // namespace
}  // namespace host_test
