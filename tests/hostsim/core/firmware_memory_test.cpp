// Where the firmware's tables and handles lie: inside the memory map's
// firmware ranges, at the same addresses from one platform to the next.
#include <cstdint>
#include <string>
#include <vector>

#include "tests/common/platform_fixture.h"
#include "hostsim/core/firmware_memory.h"
#include "hostsim/pi/dxe_services.h"
#include "hostsim/pi/hob_list.h"
#include "hostsim/pi/memory_type_information.h"

namespace host_test {
namespace {

using hostsim::FirmwareMemory;

// What a program sees of the firmware, by address.
struct Seen {
  std::string what;
  const void *address;
  size_t bytes;
  UINT32 type;  // the memory type of the range it must lie in
};

std::vector<Seen> WhatProgramsSee(hostsim::Platform &platform) {
  std::vector<Seen> seen;
  EFI_SYSTEM_TABLE *st = platform.SystemTable();
  seen.push_back({"system table", st, sizeof *st, EfiRuntimeServicesData});
  seen.push_back({"boot services", st->BootServices, sizeof *st->BootServices, EfiRuntimeServicesData});
  seen.push_back({"runtime services", st->RuntimeServices, sizeof *st->RuntimeServices, EfiRuntimeServicesData});
  seen.push_back({"firmware vendor", st->FirmwareVendor, sizeof(CHAR16), EfiRuntimeServicesData});
  seen.push_back({"configuration tables", st->ConfigurationTable,
                  st->NumberOfTableEntries * sizeof(EFI_CONFIGURATION_TABLE), EfiRuntimeServicesData});
  for (UINTN i = 0; i < st->NumberOfTableEntries; ++i)
    seen.push_back({"configuration table " + std::to_string(i), st->ConfigurationTable[i].VendorTable, 8,
                    EfiBootServicesData});
  auto &db = platform.Get<hostsim::ProtocolDb>();
  for (EFI_HANDLE h : db.Handles()) seen.push_back({db.HandleName(h), h, 8, EfiBootServicesData});
  return seen;
}

// A platform with the firmware's configuration tables and a few handles.
class FirmwareMemoryTest : public PlatformTest {
 protected:
  void SetUp() override {
    platform.Add<hostsim::HobList>();
    platform.Add<hostsim::DxeServices>();
    platform.Add<hostsim::MemoryTypeInformation>(std::nullopt,
                                                 hostsim::MemoryTypeInformation::Entries{{EfiBootServicesData, 64}});
    platform.StartComponents();
    for (const EFI_GUID *guid : {&kGuidA, &kGuidB, &kGuidC}) InstallNew(*guid, &interface);
  }
  int interface = 0;
};

TEST_F(FirmwareMemoryTest, WhatProgramsSeeLiesInFirmwareRangesOfTheMap) {
  ASSERT_TRUE(platform.GetFirmwareMemory().AtMachineAddress(FirmwareMemory::Range::RuntimeData));
  ASSERT_TRUE(platform.GetFirmwareMemory().AtMachineAddress(FirmwareMemory::Range::BootServicesData));
  ASSERT_EQ(st->NumberOfTableEntries, 3u);
  const std::vector<hostsim::Pool::MapRange> map = pool.MemoryMap();
  for (const Seen &s : WhatProgramsSee(platform)) {
    const auto start = reinterpret_cast<uintptr_t>(s.address);
    const hostsim::Pool::MapRange *in = nullptr;
    for (const auto &r : map)
      if (start >= r.start && start + s.bytes <= r.start + r.pages * hostsim::Pool::kPageSize) in = &r;
    ASSERT_NE(in, nullptr) << s.what << " at 0x" << std::hex << start << " lies in no range of the map";
    EXPECT_EQ(in->type, s.type) << s.what << " lies in a range of " << hostsim::MemoryTypeName(in->type);
    // The pool's blocks grow the boot-services data range beyond what the
    // firmware keeps for itself.
    const FirmwareMemory::RangeLayout &layout = s.type == EfiRuntimeServicesData ? FirmwareMemory::kRuntimeData
                                                                                 : FirmwareMemory::kBootServicesData;
    EXPECT_GE(start, layout.base) << s.what;
    EXPECT_LE(start + s.bytes, layout.base + layout.pages * FirmwareMemory::kPageSize) << s.what;
  }
}

TEST_F(FirmwareMemoryTest, ConfigurationTablesGrowInPlaceOfTheirArray) {
  // More tables than the first array holds: the system table points at a
  // larger one, with every entry, still in runtime data.
  std::vector<EFI_GUID> guids(40, kGuidA);
  for (size_t i = 0; i < guids.size(); ++i) {
    guids[i].Data1 = 0xC0000000u + static_cast<UINT32>(i);
    ASSERT_EQ(bs->InstallConfigurationTable(&guids[i], &interface), EFI_SUCCESS);
  }
  ASSERT_EQ(st->NumberOfTableEntries, 43u);
  const auto array = reinterpret_cast<uintptr_t>(st->ConfigurationTable);
  EXPECT_GE(array, FirmwareMemory::kRuntimeData.base);
  EXPECT_LE(array + 43 * sizeof(EFI_CONFIGURATION_TABLE),
            FirmwareMemory::kRuntimeData.base + FirmwareMemory::kRuntimeData.pages * FirmwareMemory::kPageSize);
  for (size_t i = 0; i < guids.size(); ++i) {
    EXPECT_EQ(st->ConfigurationTable[3 + i].VendorGuid.Data1, guids[i].Data1);
    EXPECT_EQ(st->ConfigurationTable[3 + i].VendorTable, &interface);
  }
  // Removing one leaves the others in order.
  ASSERT_EQ(bs->InstallConfigurationTable(&guids[0], nullptr), EFI_SUCCESS);
  ASSERT_EQ(st->NumberOfTableEntries, 42u);
  EXPECT_EQ(st->ConfigurationTable[3].VendorGuid.Data1, guids[1].Data1);
}

// The addresses of one platform, in order.
std::vector<const void *> AddressesOfABoot() {
  hostsim::RestoreDriverState();
  hostsim::Platform platform;
  platform.Add<hostsim::HobList>();
  platform.Add<hostsim::DxeServices>();
  platform.StartComponents();
  EFI_HANDLE handle = nullptr;
  int interface = 0;
  EXPECT_EQ(platform.Get<hostsim::ProtocolDb>().Install(&handle, &kGuidA, EFI_NATIVE_INTERFACE, &interface),
            EFI_SUCCESS);
  std::vector<const void *> addresses;
  for (const Seen &s : WhatProgramsSee(platform)) addresses.push_back(s.address);
  return addresses;
}

TEST(FirmwareMemoryAddresses, AreTheSameForPlatformsMadeOneAfterTheOther) {
  const std::vector<const void *> first = AddressesOfABoot();
  const std::vector<const void *> second = AddressesOfABoot();
  EXPECT_EQ(first, second);
  EXPECT_EQ(first.front(), reinterpret_cast<const void *>(uintptr_t{FirmwareMemory::kRuntimeData.base}));
}

TEST(FirmwareMemoryFallback, HostMemoryWhileAnotherHoldsTheRanges) {
  FirmwareMemory holder;
  ASSERT_TRUE(holder.AtMachineAddress(FirmwareMemory::Range::BootServicesData));
  auto *held = static_cast<uint64_t *>(holder.Allocate(FirmwareMemory::Range::BootServicesData, 8));
  *held = 1;
  {
    FirmwareMemory other;
    EXPECT_FALSE(other.AtMachineAddress(FirmwareMemory::Range::BootServicesData));
    EXPECT_FALSE(other.AtMachineAddress(FirmwareMemory::Range::RuntimeData));
    auto *bytes = static_cast<uint8_t *>(other.Allocate(FirmwareMemory::Range::RuntimeData, 100, 64));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(bytes) % 64, 0u);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 100), std::vector<uint8_t>(100, 0));
  }
  // The one that could not map the range leaves it to its holder.
  EXPECT_EQ(*held, 1u);
  // A range that is full hands out host memory too.
  void *rest = holder.Allocate(FirmwareMemory::Range::RuntimeData,
                               FirmwareMemory::kRuntimeData.pages * FirmwareMemory::kPageSize + 1);
  EXPECT_NE(rest, nullptr);
  EXPECT_EQ(holder.Used(FirmwareMemory::Range::RuntimeData), 0u);
}

}  // namespace
}  // namespace host_test
