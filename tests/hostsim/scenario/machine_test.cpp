// The machine: boots in a row, the driver reloaded each time, only the
// non-volatile variables carried over a reset.
#include "hostsim/scenario/machine.h"

#include <gtest/gtest.h>

#include "hostsim/core/driver_state_reset.h"
#include "hostsim/pi/dxe_services.h"
#include "hostsim/scenario/driver_dispatch.h"
#include "hostsim/pi/firmware_volume.h"
#include "hostsim/images/images.h"
#include "platform/protocols/loaded_image.h"
#include "hostsim/pe/pe_header.h"
#include "hostsim/core/system_reset.h"
#include "hostsim/core/variables.h"
#include "platform/firmware.h"

namespace hostsim {
namespace {

constexpr EFI_GUID kTestGuid = EFI_GUID_INIT(0x3A1C0A3E, 0x1B2D, 0x4C5E, 0x8F, 0x90, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6);

// What the driver found in its own globals when its entry point ran, per boot.
std::vector<EFI_BOOT_SERVICES *> gBootServicesAtEntry;

EFI_STATUS EFIAPI RecordingEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gBootServicesAtEntry.push_back(gFirmware.BootServices);
  FirmwareCapture(ImageHandle, SystemTable);
  return EFI_SUCCESS;
}

// The variable services and the reset: enough for boots that end in a reset.
void WithVariables(Platform &platform) {
  platform.Add<Variables>();
  platform.Add<SystemReset>();
}

void Reset(Platform &platform, EFI_RESET_TYPE type = EfiResetCold) {
  platform.RuntimeServices()->ResetSystem(type, EFI_SUCCESS, 0, nullptr);
}

EFI_STATUS Set(Platform &platform, const char16_t *name, UINT32 attributes, uint8_t value) {
  return platform.RuntimeServices()->SetVariable(name, &kTestGuid, attributes, 1, &value);
}

EFI_STATUS Get(Platform &platform, const char16_t *name, uint8_t *value) {
  UINTN size = 1;
  return platform.RuntimeServices()->GetVariable(name, &kTestGuid, nullptr, &size, value);
}

class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override { gBootServicesAtEntry.clear(); }
};

TEST_F(MachineTest, ResetCarriesOnlyNonVolatileVariables) {
  Machine machine(&WithVariables);
  machine.SetDriverEntry(&RecordingEntry);
  machine.SetBootActions(0, {[](Platform &p) {
                           ASSERT_EQ(Set(p, u"Kept", 7, 0x5A), EFI_SUCCESS);
                           ASSERT_EQ(Set(p, u"Lost", 6, 0x33), EFI_SUCCESS);
                           Reset(p);
                         }});
  EFI_STATUS kept = EFI_ABORTED, lost = EFI_ABORTED;
  uint8_t kept_value = 0, lost_value = 0;
  machine.SetBootActions(1, {[&](Platform &p) {
                           kept = Get(p, u"Kept", &kept_value);
                           lost = Get(p, u"Lost", &lost_value);
                         }});
  const auto &boots = machine.Run();
  ASSERT_EQ(boots.size(), 2u);
  EXPECT_EQ(boots[0].end, BootEnd::Reset);
  EXPECT_EQ(boots[0].EndText(), "reset (EfiResetCold)");
  EXPECT_EQ(boots[1].end, BootEnd::Returned);
  EXPECT_EQ(kept, EFI_SUCCESS);
  EXPECT_EQ(kept_value, 0x5A);
  EXPECT_EQ(lost, EFI_NOT_FOUND);
  EXPECT_NE(boots[0].variables.Find(u"Lost", kTestGuid), nullptr) << "the volatile one existed until the reset";
  EXPECT_NE(machine.NonVolatile().Find(u"Kept", kTestGuid), nullptr);
  EXPECT_EQ(machine.NonVolatile().Find(u"Lost", kTestGuid), nullptr);
  for (const BootResult &b : boots) EXPECT_TRUE(b.defects.empty()) << b.index;
}

TEST_F(MachineTest, EveryBootStartsTheDriverWithFreshState) {
  Machine machine(&WithVariables);
  machine.SetDriverEntry(&RecordingEntry);
  machine.SetBootActions(0, {[](Platform &p) { Reset(p, EfiResetWarm); }});
  const auto &boots = machine.Run();
  ASSERT_EQ(boots.size(), 2u);
  ASSERT_EQ(gBootServicesAtEntry.size(), 2u);
  EXPECT_EQ(gBootServicesAtEntry[0], nullptr);
  EXPECT_EQ(gBootServicesAtEntry[1], nullptr) << "boot 1 saw boot 0's tables: driver state was not put back";
  EXPECT_EQ(*boots[0].driver_status, EFI_SUCCESS);
  EXPECT_EQ(boots[0].EndText(), "reset (EfiResetWarm)");
}

TEST_F(MachineTest, TheDriverComesFromTheVolumeMarkedAsItsOwn) {
  EFI_HANDLE own = nullptr, device = reinterpret_cast<EFI_HANDLE>(0x1);
  Machine machine([&](Platform &p) {
    p.Add<Variables>();
    FirmwareVolume::Config other;
    other.name = "other";
    p.Add<FirmwareVolume>(other);
    FirmwareVolume::Config driver;
    driver.name = "dxe";
    driver.base = 0xFFC00000;
    driver.driver_volume = true;
    p.Add<FirmwareVolume>(driver);
  });
  machine.SetDriverEntry(&RecordingEntry);
  machine.SetActions({[&](Platform &p) {
    own = FirmwareVolume::DriverVolume(p)->Handle();
    VOID *li = nullptr;
    ASSERT_EQ(p.BootServices()->HandleProtocol(gFirmware.ImageHandle, &gEfiLoadedImageProtocolGuid, &li), EFI_SUCCESS);
    device = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(li)->DeviceHandle;
  }});
  machine.Run();
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(device, own);
}

TEST_F(MachineTest, RestoreDriverStateResetsAStateGlobal) {
  ASSERT_GE(DriverStateSize(), sizeof(gFirmware));
  gFirmware.ImageHandle = reinterpret_cast<EFI_HANDLE>(0x42);
  RestoreDriverState();
  EXPECT_EQ(gFirmware.ImageHandle, nullptr);
}

TEST_F(MachineTest, HowBootsEnd) {
  struct Case {
    const char *name;
    Machine::Action action;
    BootEnd end;
    const char *text;
  };
  const std::vector<uint8_t> loader = BuildPeImage({kPeMachineX64, kPeSubsystemEfiApplication, "os"});
  std::vector<Case> cases = {
      {"actions done", [](Platform &) {}, BootEnd::Returned, "returned"},
      {"shutdown", [](Platform &p) { Reset(p, EfiResetShutdown); }, BootEnd::Shutdown, "shutdown"},
      {"OS loader",
       [&](Platform &p) {
         Images &images = p.Get<Images>();
         images.Register("os", loader, [](ImageContext &image) -> EFI_STATUS { image.TakeOver("the OS"); });
         EFI_HANDLE handle = nullptr;
         ASSERT_EQ(p.BootServices()->LoadImage(FALSE, images.FirmwareImageHandle(), nullptr,
                                               const_cast<uint8_t *>(loader.data()), loader.size(), &handle),
                   EFI_SUCCESS);
         p.BootServices()->StartImage(handle, nullptr, nullptr);
       },
       BootEnd::OsHandoff, "os-handoff"},
      {"halt", [](Platform &) { throw BootEnded{BootEnded::Reason::Halt, EfiResetCold, "halted"}; }, BootEnd::Halt,
       "halt"},
  };
  for (const Case &c : cases) {
    Machine machine(&WithVariables);
    machine.SetDriverEntry(&RecordingEntry);
    machine.SetActions({c.action});
    const auto &boots = machine.Run();
    ASSERT_EQ(boots.size(), 1u) << c.name;
    EXPECT_EQ(boots[0].end, c.end) << c.name;
    EXPECT_EQ(boots[0].EndText(), c.text) << c.name;
    EXPECT_TRUE(boots[0].defects.empty()) << c.name;
    ASSERT_FALSE(boots[0].trace.empty());
    EXPECT_EQ(boots[0].trace.front().text, "boot 1");
  }
}

TEST_F(MachineTest, AResetLoopEndsWithADefect) {
  struct Case {
    unsigned max_boots;
    size_t boots;
  } cases[] = {{0, Machine::kDefaultMaxBoots}, {3, 3}};
  for (const Case &c : cases) {
    Machine machine(&WithVariables);
    machine.SetDriverEntry(&RecordingEntry);
    if (c.max_boots != 0) machine.SetMaxBoots(c.max_boots);
    machine.SetActions({[](Platform &p) { Reset(p); }});
    const auto &boots = machine.Run();
    ASSERT_EQ(boots.size(), c.boots);
    for (size_t i = 0; i + 1 < boots.size(); ++i) EXPECT_TRUE(boots[i].defects.empty());
    ASSERT_EQ(boots.back().defects.size(), 1u);
    EXPECT_EQ(boots.back().defects[0].kind, DefectKind::Other);
    EXPECT_EQ(boots.back().defects[0].message,
              "the machine was still resetting after " + std::to_string(c.boots) + " boots");
  }
}

TEST_F(MachineTest, LeaksAreReportedOnlyWhenABootEndsNormally) {
  auto leak = [](Platform &p) {
    VOID *block = nullptr;
    ASSERT_EQ(p.BootServices()->AllocatePool(EfiBootServicesData, 16, &block), EFI_SUCCESS);
  };
  for (bool reset : {false, true}) {
    Machine machine(&WithVariables);
    machine.SetDriverEntry(&RecordingEntry);
    if (reset) {
      machine.SetBootActions(0, {leak, [](Platform &p) { Reset(p); }});
      machine.SetBootActions(1, {});
    } else {
      machine.SetActions({leak});
    }
    const auto &boots = machine.Run();
    size_t leaks = 0;
    for (const Defect &d : boots[0].defects) leaks += d.kind == DefectKind::Leak;
    EXPECT_EQ(leaks, reset ? 0u : 1u) << (reset ? "reset" : "returned");
  }
}

TEST_F(MachineTest, InitialVariablesReplaceTheSeededOnes) {
  VariableStore store;
  store.Put(VariableRecord{u"Given", kTestGuid, 7, {1, 2}});
  Machine machine([](Platform &p) {
    VariableStore seeded;
    seeded.Put(VariableRecord{u"Seeded", kTestGuid, 7, {3}});
    p.Add<Variables>(seeded);
  });
  machine.SetDriverEntry(nullptr);
  machine.SetInitialVariables(store);
  const auto &boots = machine.Run();
  ASSERT_EQ(boots.size(), 1u);
  EXPECT_FALSE(boots[0].driver_status.has_value());
  EXPECT_NE(boots[0].variables.Find(u"Given", kTestGuid), nullptr);
  EXPECT_EQ(boots[0].variables.Find(u"Seeded", kTestGuid), nullptr);
}

// ---- The DXE dispatcher's start of the driver ------------------------------

DxeServices *gDxe = nullptr;
EFI_STATUS gDispatchAtEntry = EFI_SUCCESS;

EFI_STATUS EFIAPI DispatchingEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  gDispatchAtEntry = gDxe->Dispatch();
  return EFI_SUCCESS;
}

TEST(DriverDispatchTest, TheDispatcherRunsWhileTheDriverIsDispatchedOnly) {
  Platform platform;
  gDxe = &platform.Add<DxeServices>();
  platform.Add<Images>();
  platform.StartComponents();
  gDispatchAtEntry = EFI_SUCCESS;
  ASSERT_EQ(DispatchDriver(platform, &DispatchingEntry, nullptr), EFI_SUCCESS);
  EXPECT_EQ(gDispatchAtEntry, EFI_ALREADY_STARTED);
  EXPECT_FALSE(gDxe->DispatcherRunning());
  // The image services alone know nothing of the dispatcher.
  ASSERT_EQ(platform.Get<Images>().StartDriver(&DispatchingEntry, nullptr, kAmtBootDriverFileGuid), EFI_SUCCESS);
  EXPECT_EQ(gDispatchAtEntry, EFI_NOT_FOUND);
  gDxe = nullptr;
}

}  // namespace
}  // namespace hostsim
