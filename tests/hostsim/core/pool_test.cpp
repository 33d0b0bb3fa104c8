#include <cstring>

#include "tests/hostsim/core/core_fixture.h"

namespace core_test {
namespace {

using hostsim::DefectKind;

using PoolTest = CoreTest;

TEST_F(PoolTest, AllocateGivesPoisonedAlignedTrackedBlockAndFreeReleasesIt) {
  auto before = pool.Stats();
  void *buf = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 24, &buf), EFI_SUCCESS);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(buf) % 8, 0u);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(static_cast<UINT8 *>(buf)[i], hostsim::Pool::kAllocatedPoison);
  const auto *block = pool.Block(buf);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->size, 24u);
  EXPECT_EQ(block->type, UINT32{EfiBootServicesData});
  EXPECT_NE(block->caller, nullptr);
  EXPECT_EQ(pool.Stats().live_blocks, before.live_blocks + 1);
  EXPECT_EQ(pool.Stats().live_bytes, before.live_bytes + 24);

  EXPECT_EQ(bs->FreePool(buf), EFI_SUCCESS);
  EXPECT_FALSE(pool.IsLive(buf));
  EXPECT_EQ(pool.Stats().live_blocks, before.live_blocks);
  EXPECT_EQ(pool.Stats().total_allocations, before.total_allocations + 1);
  EXPECT_TRUE(platform.Defects().empty());
}

TEST_F(PoolTest, SizeZeroIsAValidAllocation) {
  void *buf = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 0, &buf), EFI_SUCCESS);
  EXPECT_NE(buf, nullptr);
  EXPECT_EQ(bs->FreePool(buf), EFI_SUCCESS);
}

TEST_F(PoolTest, MoreThanTheMachineHasIsOutOfResources) {
  void *buf = reinterpret_cast<void *>(0x1);
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, UINTN{1} << 40, &buf), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(buf, reinterpret_cast<void *>(0x1));
  EFI_PHYSICAL_ADDRESS address = 0;
  EXPECT_EQ(bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, UINTN{1} << 28, &address), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(pool.Stats().live_blocks, 0u);
  EXPECT_TRUE(platform.Defects().empty());
}

TEST_F(PoolTest, MemoryTypesAreCheckedAsFirmwareChecksThem) {
  struct Case {
    UINT32 type;
    EFI_STATUS expected;
  };
  const Case cases[] = {
      {EfiLoaderData, EFI_SUCCESS},           {EfiBootServicesData, EFI_SUCCESS},
      {EfiRuntimeServicesData, EFI_SUCCESS},  {EfiACPIReclaimMemory, EFI_SUCCESS},
      {0x70000000u, EFI_SUCCESS},             {0x80000001u, EFI_SUCCESS},
      {EfiConventionalMemory, EFI_INVALID_PARAMETER}, {EfiPersistentMemory, EFI_INVALID_PARAMETER},
      {EfiMaxMemoryType, EFI_INVALID_PARAMETER},      {0x6FFFFFFFu, EFI_INVALID_PARAMETER},
  };
  for (const Case &c : cases) {
    void *buf = reinterpret_cast<void *>(0x1234);
    EFI_STATUS s = bs->AllocatePool(static_cast<EFI_MEMORY_TYPE>(c.type), 8, &buf);
    EXPECT_EQ(s, c.expected) << "type " << std::hex << c.type;
    if (s == EFI_SUCCESS) {
      EXPECT_EQ(bs->FreePool(buf), EFI_SUCCESS);
    } else {
      EXPECT_EQ(buf, reinterpret_cast<void *>(0x1234)) << "a refused allocation leaves the pointer alone";
    }
  }
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 8, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(PoolTest, DoubleFreeIsReportedAndRefused) {
  void *buf = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 16, &buf), EFI_SUCCESS);
  ASSERT_EQ(bs->FreePool(buf), EFI_SUCCESS);
  const auto stats = pool.Stats();
  EXPECT_EQ(bs->FreePool(buf), EFI_INVALID_PARAMETER);
  ASSERT_EQ(DefectCount(DefectKind::DoubleFree), 1u);
  EXPECT_NE(platform.Defects().back().message.find("16 bytes"), std::string::npos);
  EXPECT_EQ(pool.Stats().frees, stats.frees);
}

TEST_F(PoolTest, FreeOfAnUnknownPointerIsReportedAndTheBytesAreNotTouched) {
  UINT8 local[32];
  std::memset(local, 0x5A, sizeof local);
  EXPECT_EQ(bs->FreePool(local + 8), EFI_INVALID_PARAMETER);
  EXPECT_EQ(DefectCount(DefectKind::UnknownPointer), 1u);
  for (UINT8 b : local) EXPECT_EQ(b, 0x5A);

  // The inside of a live block is not a block either.
  void *buf = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 16, &buf), EFI_SUCCESS);
  EXPECT_EQ(bs->FreePool(static_cast<UINT8 *>(buf) + 4), EFI_INVALID_PARAMETER);
  EXPECT_EQ(DefectCount(DefectKind::UnknownPointer), 2u);
  EXPECT_TRUE(pool.IsLive(buf));
  EXPECT_EQ(bs->FreePool(buf), EFI_SUCCESS);
}

// Under AddressSanitizer a freed block is poisoned for the sanitizer instead,
// and reading it is the fault the sanitizer reports; the test exists in both
// builds so that the two list the same tests.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define AMTBOOT_TEST_UNDER_ASAN 1
#endif
#endif

TEST_F(PoolTest, AFreedBlockReadsAsPoisonWhileInQuarantine) {
#ifdef AMTBOOT_TEST_UNDER_ASAN
  GTEST_SKIP() << "a freed block is AddressSanitizer's to poison in this build";
#else
  void *buf = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 16, &buf), EFI_SUCCESS);
  std::memset(buf, 0, 16);
  ASSERT_EQ(bs->FreePool(buf), EFI_SUCCESS);
  const volatile UINT8 *bytes = static_cast<const volatile UINT8 *>(buf);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(bytes[i], hostsim::Pool::kFreedPoison);
#endif
}

TEST_F(PoolTest, LiveBlocksAtTheEndOfABootAreLeaksUnlessResident) {
  void *leaked = nullptr;
  void *resident = nullptr;
  {
    hostsim::Pool::OwnerScope owner(pool, "driver entry");
    ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 40, &leaked), EFI_SUCCESS);
  }
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 64, &resident), EFI_SUCCESS);
  EXPECT_TRUE(pool.MarkResident(resident));
  EXPECT_FALSE(pool.MarkResident(static_cast<UINT8 *>(resident) + 1));

  platform.FinishBoot(false);
  ASSERT_EQ(DefectCount(DefectKind::Leak), 1u);
  const std::string &message = platform.Defects().back().message;
  EXPECT_NE(message.find("40 bytes"), std::string::npos) << message;
  EXPECT_NE(message.find("EfiBootServicesData"), std::string::npos) << message;
  EXPECT_NE(message.find("driver entry"), std::string::npos) << message;
}

TEST_F(PoolTest, AnInterfaceStillInstalledAtTheEndIsResidentAndOneUninstalledLeaks) {
  static const EFI_GUID kKept = EFI_GUID_INIT(0x1D3A2B01, 0x1111, 0x4222, 0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66);
  static const EFI_GUID kGone = EFI_GUID_INIT(0x1D3A2B02, 0x1111, 0x4222, 0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66);
  void *kept = nullptr;
  void *gone = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 24, &kept), EFI_SUCCESS);
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 32, &gone), EFI_SUCCESS);
  EFI_HANDLE h1 = nullptr, h2 = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&h1, &kKept, EFI_NATIVE_INTERFACE, kept), EFI_SUCCESS);
  ASSERT_EQ(bs->InstallProtocolInterface(&h2, &kGone, EFI_NATIVE_INTERFACE, gone), EFI_SUCCESS);
  ASSERT_EQ(bs->UninstallProtocolInterface(h2, &kGone, gone), EFI_SUCCESS);

  platform.FinishBoot(false);
  ASSERT_EQ(DefectCount(DefectKind::Leak), 1u);
  EXPECT_NE(platform.Defects().back().message.find("32 bytes"), std::string::npos);
}

TEST_F(PoolTest, ABootEndedByResetReportsNoLeaks) {
  void *buf = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 40, &buf), EFI_SUCCESS);
  platform.FinishBoot(true);
  EXPECT_EQ(DefectCount(DefectKind::Leak), 0u);
}

TEST_F(PoolTest, FailAllocationFailsExactlyTheKthAllocation) {
  pool.FailAllocation(2);
  void *first = nullptr;
  void *second = reinterpret_cast<void *>(0x1);
  void *third = nullptr;
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 8, &first), EFI_SUCCESS);
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 8, &second), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(second, reinterpret_cast<void *>(0x1));
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 8, &third), EFI_SUCCESS);
  EXPECT_EQ(pool.Stats().live_blocks, 2u);
  EXPECT_EQ(pool.Stats().failed_allocations, 1u);
  EXPECT_EQ(bs->FreePool(first), EFI_SUCCESS);
  EXPECT_EQ(bs->FreePool(third), EFI_SUCCESS);
  EXPECT_TRUE(platform.Defects().empty());
}

TEST_F(PoolTest, PagesArePageAlignedAndFreedWithTheirCount) {
  EFI_PHYSICAL_ADDRESS address = 0;
  ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 3, &address), EFI_SUCCESS);
  EXPECT_EQ(address % 4096, 0u);
  EXPECT_EQ(pool.Stats().live_bytes, 3u * 4096);
  EXPECT_EQ(bs->FreePages(address, 2), EFI_NOT_FOUND);
  EXPECT_EQ(bs->FreePool(reinterpret_cast<void *>(address)), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->FreePages(address, 3), EFI_SUCCESS);
  EXPECT_EQ(pool.Stats().live_bytes, 0u);
  EXPECT_EQ(bs->FreePages(address, 3), EFI_NOT_FOUND);
  EXPECT_EQ(DefectCount(DefectKind::DoubleFree), 1u);
}

TEST_F(PoolTest, GetMemoryMapReportsTheSizeItNeedsAndANewKeyAfterAnAllocation) {
  UINTN size = 0;
  UINTN key = 0;
  UINTN descriptor_size = 0;
  UINT32 version = 0;
  ASSERT_EQ(bs->GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version), EFI_BUFFER_TOO_SMALL);
  ASSERT_GE(descriptor_size, sizeof(EFI_MEMORY_DESCRIPTOR));
  ASSERT_GT(size, 0u);
  EXPECT_EQ(size % descriptor_size, 0u);
  std::vector<UINT8> map(size);
  ASSERT_EQ(bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map.data()), &key, &descriptor_size,
                             &version),
            EFI_SUCCESS);
  EXPECT_EQ(version, 1u);
  bool has_conventional = false;
  for (UINTN off = 0; off < size; off += descriptor_size) {
    EFI_MEMORY_DESCRIPTOR d;
    std::memcpy(&d, map.data() + off, sizeof d);
    EXPECT_EQ(d.PhysicalStart % 4096, 0u);
    has_conventional |= d.Type == EfiConventionalMemory;
  }
  EXPECT_TRUE(has_conventional);

  void *buf = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 8, &buf), EFI_SUCCESS);
  UINTN key2 = 0;
  ASSERT_EQ(bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map.data()), &key2, &descriptor_size,
                             &version),
            EFI_SUCCESS);
  EXPECT_NE(key, key2);
  EXPECT_EQ(bs->FreePool(buf), EFI_SUCCESS);
}

}  // namespace
}  // namespace core_test
