#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tests/common/platform_fixture.h"

namespace host_test {
namespace {

using hostsim::DefectKind;

using PoolTest = PlatformTest;

TEST_F(PoolTest, AllocateGivesPoisonedAlignedTrackedBlockAndFreeReleasesIt) {
  // Counters are compared with this snapshot, so the test does not depend on the pool starting
  // empty.
  auto before = pool.Stats();
  void *buf = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 24, &buf), EFI_SUCCESS);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(buf) % 8, 0u);
  // A new block is filled with a known pattern, so a driver that reads it before writing gets odd
  // values rather than convenient zeros.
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
  // total_allocations counts what was ever handed out, so unlike live_blocks it does not go down
  // again with the free.
  EXPECT_EQ(pool.Stats().total_allocations, before.total_allocations + 1);
  EXPECT_TRUE(platform.Defects().empty());
}

TEST_F(PoolTest, SizeZeroIsAValidAllocation) {
  void *buf = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 0, &buf), EFI_SUCCESS);
  // Even an empty block gets an address of its own, which must be freed like any other.
  EXPECT_NE(buf, nullptr);
  EXPECT_EQ(bs->FreePool(buf), EFI_SUCCESS);
}

TEST_F(PoolTest, MoreThanTheMachineHasIsOutOfResources) {
  void *buf = reinterpret_cast<void *>(0x1);
  // Both requests are for the same amount: 2^40 bytes here, and 2^28 pages of 4096 bytes below.
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, UINTN{1} << 40, &buf), EFI_OUT_OF_RESOURCES);
  // The output pointer keeps its old value when the allocation fails, so a caller cannot mistake
  // it for a new block.
  EXPECT_EQ(buf, reinterpret_cast<void *>(0x1));
  EFI_PHYSICAL_ADDRESS address = 0;
  EXPECT_EQ(bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, UINTN{1} << 28, &address), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(pool.Stats().live_blocks, 0u);
  EXPECT_TRUE(platform.Defects().empty());
}

TEST_F(PoolTest, MemoryTypesAreCheckedAsFirmwareChecksThem) {
  struct Case {
    // Held as a plain number because some cases, such as 0x6FFFFFFF, are not members of the
    // enumeration.
    UINT32 type;
    EFI_STATUS expected;
  };
  // Types below EfiMaxMemoryType are accepted except conventional and persistent memory. From
  // EfiMaxMemoryType up to 0x6FFFFFFF they are refused, and from 0x70000000 on, the range UEFI
  // leaves to OEMs and OS loaders, they are accepted again.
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
  // Taken after the valid free, so an unchanged count of frees shows that the second one was not
  // carried out.
  const auto stats = pool.Stats();
  EXPECT_EQ(bs->FreePool(buf), EFI_INVALID_PARAMETER);
  ASSERT_EQ(DefectCount(DefectKind::DoubleFree), 1u);
  // The message gives the size of the block, so the pool must keep its record of a block after it
  // is freed.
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

// The trace names memory by the order of its allocation, never by its host
// address: two runs of one boot give one trace.
TEST_F(PoolTest, TheTraceNamesBlocksByTheirOrderNotTheirAddress) {
  void *first = nullptr, *second = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 16, &first), EFI_SUCCESS);
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 32, &second), EFI_SUCCESS);
  const std::string name = pool.NameOf(second);
  ASSERT_EQ(name.rfind("pool#", 0), 0u) << name;
  const std::string number = name.substr(5);
  EXPECT_EQ(pool.NameOf(static_cast<UINT8 *>(second) + 0x10), name + "+0x10");
  EXPECT_EQ(pool.NameOf(static_cast<UINT8 *>(second) + 32), "") << "one past the end is not the block";
  ASSERT_EQ(bs->FreePool(second), EFI_SUCCESS);
  EXPECT_EQ(pool.NameOf(second), name + " (freed)");
  UINT8 local[8];
  EXPECT_EQ(pool.DescribeAddress(local), "memory outside the pool");
  EXPECT_EQ(pool.DescribeAddress(nullptr), "null");

  const auto &events = platform.GetTrace().Events();
  std::vector<std::string> pool_lines;
  for (const auto &ev : events)
    if (ev.category == "pool") pool_lines.push_back(ev.text);
  ASSERT_GE(pool_lines.size(), 3u);
  EXPECT_EQ(pool_lines[pool_lines.size() - 2].rfind("AllocatePool 32 bytes EfiBootServicesData -> " + name + " by ", 0), 0u)
      << pool_lines[pool_lines.size() - 2];
  EXPECT_EQ(pool_lines.back().rfind("FreePool " + name + " (32 bytes) by ", 0), 0u) << pool_lines.back();
  EXPECT_EQ(events.back().data.value("block", ""), name);
  for (const auto &line : pool_lines) EXPECT_EQ(line.find("0x7f"), std::string::npos) << line;
  char address[32];
  std::snprintf(address, sizeof address, "%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(second)));
  for (const auto &line : pool_lines) EXPECT_EQ(line.find(address), std::string::npos) << line;

  // The double free names the block it freed before.
  EXPECT_EQ(bs->FreePool(second), EFI_INVALID_PARAMETER);
  EXPECT_NE(platform.Defects().back().message.find(name + " (freed)"), std::string::npos)
      << platform.Defects().back().message;
  EXPECT_EQ(bs->FreePool(first), EFI_SUCCESS);
  EXPECT_EQ(std::stoul(number), std::stoul(pool.NameOf(first).substr(5)) + 1) << "the second block is one after the first";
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
  // Wipes the pattern written at allocation, so the bytes read later can only have been put there
  // by the free.
  std::memset(buf, 0, 16);
  ASSERT_EQ(bs->FreePool(buf), EFI_SUCCESS);
  // volatile makes the compiler perform the reads instead of assuming what memory holds after it
  // was released.
  const volatile UINT8 *bytes = static_cast<const volatile UINT8 *>(buf);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(bytes[i], hostsim::Pool::kFreedPoison);
#endif
}

TEST_F(PoolTest, LiveBlocksAtTheEndOfABootAreLeaksUnlessResident) {
  void *leaked = nullptr;
  void *resident = nullptr;
  {
    // Blocks allocated while this object is in scope are recorded under its label. The braces end
    // the scope before the second allocation, and the label is what the leak message must mention.
    hostsim::Pool::OwnerScope owner(pool, "driver entry");
    ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 40, &leaked), EFI_SUCCESS);
  }
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 64, &resident), EFI_SUCCESS);
  EXPECT_TRUE(pool.MarkResident(resident));
  // Marking works only with the start of a block; an address inside it is refused.
  EXPECT_FALSE(pool.MarkResident(static_cast<UINT8 *>(resident) + 1));

  // false says that the boot did not end in a reset, which is when live blocks are examined. The
  // 64-byte block is marked, so only the one of 40 bytes is reported.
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
  // The two blocks have different sizes because the leak message names the size; "32 bytes" then
  // identifies the block that leaked.
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 24, &kept), EFI_SUCCESS);
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 32, &gone), EFI_SUCCESS);
  EFI_HANDLE h1 = nullptr, h2 = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&h1, &kKept, EFI_NATIVE_INTERFACE, kept), EFI_SUCCESS);
  ASSERT_EQ(bs->InstallProtocolInterface(&h2, &kGone, EFI_NATIVE_INTERFACE, gone), EFI_SUCCESS);
  // Uninstalling takes the interface off the handle but does not free its memory. From here on
  // nothing installed points to the block, and since it is not freed it is a leak.
  ASSERT_EQ(bs->UninstallProtocolInterface(h2, &kGone, gone), EFI_SUCCESS);

  platform.FinishBoot(false);
  ASSERT_EQ(DefectCount(DefectKind::Leak), 1u);
  EXPECT_NE(platform.Defects().back().message.find("32 bytes"), std::string::npos);
}

TEST_F(PoolTest, ABootEndedByResetReportsNoLeaks) {
  void *buf = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 40, &buf), EFI_SUCCESS);
  // true says that the boot ended in a reset. The block is still live, but memory does not outlive
  // a reset, so nothing is reported.
  platform.FinishBoot(true);
  EXPECT_EQ(DefectCount(DefectKind::Leak), 0u);
}

TEST_F(PoolTest, FailAllocationFailsExactlyTheKthAllocation) {
  // The count starts at 1 with the next allocation. It fires once: the first succeeds, the second
  // fails, and the third succeeds again.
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
  // The page count must match the allocation. Freeing 2 of 3 pages is refused and releases none of
  // them, so the correct call two lines below still works.
  EXPECT_EQ(bs->FreePages(address, 2), EFI_NOT_FOUND);
  // Pages and pool blocks are kept apart, so the pool's free refuses an address that came from
  // AllocatePages.
  EXPECT_EQ(bs->FreePool(reinterpret_cast<void *>(address)), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->FreePages(address, 3), EFI_SUCCESS);
  EXPECT_EQ(pool.Stats().live_bytes, 0u);
  // The status is the same as for a wrong count, but the pages were already freed, so this call is
  // also recorded as a double free.
  EXPECT_EQ(bs->FreePages(address, 3), EFI_NOT_FOUND);
  EXPECT_EQ(DefectCount(DefectKind::DoubleFree), 1u);
}

TEST_F(PoolTest, GetMemoryMapReportsTheSizeItNeedsAndANewKeyAfterAnAllocation) {
  UINTN size = 0;
  UINTN key = 0;
  UINTN descriptor_size = 0;
  UINT32 version = 0;
  // The usual first call: with a size of 0 it fails, but reports the size needed and the stride
  // between descriptors.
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
  // Steps by descriptor_size rather than sizeof, because firmware may use larger descriptors than
  // the structure known here. The bytes are copied out, so the buffer needs no particular
  // alignment.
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
  // Uses the same buffer again, so an 8-byte pool allocation must not make the map longer. The key
  // has to change all the same, since it tells a caller that its map is out of date.
  ASSERT_EQ(bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map.data()), &key2, &descriptor_size,
                             &version),
            EFI_SUCCESS);
  EXPECT_NE(key, key2);
  EXPECT_EQ(bs->FreePool(buf), EFI_SUCCESS);
}

// The memory map as a caller reads it: the descriptors, checked to be
// ordered and not overlapping.
std::vector<EFI_MEMORY_DESCRIPTOR> ReadMap(EFI_BOOT_SERVICES *bs) {
  UINTN size = 0, key = 0, descriptor_size = 0;
  UINT32 version = 0;
  EXPECT_EQ(bs->GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version), EFI_BUFFER_TOO_SMALL);
  std::vector<UINT8> bytes(size);
  EXPECT_EQ(bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(bytes.data()), &key, &descriptor_size,
                             &version),
            EFI_SUCCESS);
  std::vector<EFI_MEMORY_DESCRIPTOR> map;
  // The condition asks for a whole descriptor, so a partial one at the end would not be read.
  for (UINTN off = 0; off + descriptor_size <= size; off += descriptor_size) {
    EFI_MEMORY_DESCRIPTOR d;
    std::memcpy(&d, bytes.data() + off, sizeof d);
    EXPECT_GT(d.NumberOfPages, 0u);
    if (!map.empty()) {
      const EFI_MEMORY_DESCRIPTOR &last = map.back();
      // A descriptor may start where the last one ended or later. Gaps are allowed; an overlap or
      // a wrong order is not.
      EXPECT_GE(d.PhysicalStart, last.PhysicalStart + last.NumberOfPages * 4096) << "descriptor " << map.size();
    }
    map.push_back(d);
  }
  return map;
}

// The descriptor that holds `address`; Type EfiMaxMemoryType when none does.
EFI_MEMORY_DESCRIPTOR At(const std::vector<EFI_MEMORY_DESCRIPTOR> &map, UINT64 address) {
  for (const EFI_MEMORY_DESCRIPTOR &d : map)
    if (address >= d.PhysicalStart && address < d.PhysicalStart + d.NumberOfPages * 4096) return d;
  EFI_MEMORY_DESCRIPTOR none{};
  none.Type = EfiMaxMemoryType;
  return none;
}

UINT64 ConventionalPages(const std::vector<EFI_MEMORY_DESCRIPTOR> &map) {
  UINT64 pages = 0;
  for (const EFI_MEMORY_DESCRIPTOR &d : map) pages += d.Type == EfiConventionalMemory ? d.NumberOfPages : 0;
  return pages;
}

constexpr EFI_PHYSICAL_ADDRESS kFreeLow = 0x20000000;  // conventional memory of the modelled machine

TEST_F(PoolTest, TheMemoryMapShowsEveryPageAllocationAsItsTypeAndFreeMemoryAsConventional) {
  const std::vector<EFI_MEMORY_DESCRIPTOR> before = ReadMap(bs);
  struct Allocation {
    EFI_ALLOCATE_TYPE how;
    EFI_MEMORY_TYPE type;
    UINTN pages;
    EFI_PHYSICAL_ADDRESS address;
  };
  std::vector<Allocation> allocations = {
      {AllocateAnyPages, EfiLoaderData, 2, 0},
      {AllocateAnyPages, EfiRuntimeServicesData, 1, 0},
      {AllocateAddress, EfiACPIReclaimMemory, 3, kFreeLow},
      {AllocateAddress, EfiBootServicesCode, 1, kFreeLow + 0x10000},
      {AllocateMaxAddress, EfiReservedMemoryType, 4, 0x7FFFFFFF},
  };
  for (Allocation &a : allocations) {
    ASSERT_EQ(bs->AllocatePages(a.how, a.type, a.pages, &a.address), EFI_SUCCESS) << a.type;
  }
  EXPECT_LE(allocations.back().address + 4 * 4096 - 1, 0x7FFFFFFFu);
  const std::vector<EFI_MEMORY_DESCRIPTOR> map = ReadMap(bs);
  UINT64 pages = 0;
  for (const Allocation &a : allocations) {
    const EFI_MEMORY_DESCRIPTOR d = At(map, a.address);
    EXPECT_EQ(d.Type, UINT32{a.type}) << std::hex << a.address;
    EXPECT_EQ(d.PhysicalStart, a.address);
    EXPECT_EQ(d.NumberOfPages, a.pages);
    EXPECT_EQ((d.Attribute & 0x8000000000000000ULL) != 0, a.type == EfiRuntimeServicesData) << a.type;
    pages += a.pages;
  }
  // Every allocation came out of the modelled machine's conventional memory,
  // the ones without an address from the top below 4 GiB, as firmware hands
  // them out.
  EXPECT_EQ(ConventionalPages(map), ConventionalPages(before) - pages);
  UINT64 highest_free = 0;
  for (const EFI_MEMORY_DESCRIPTOR &d : before)
    if (d.Type == EfiConventionalMemory && d.PhysicalStart < 0x100000000ull)
      highest_free = std::max<UINT64>(highest_free, d.PhysicalStart + d.NumberOfPages * 4096);
  EXPECT_EQ(allocations[0].address, highest_free - 2 * 4096);
  EXPECT_EQ(allocations[1].address, highest_free - 3 * 4096);
  EXPECT_EQ(At(map, kFreeLow + 3 * 4096).Type, UINT32{EfiConventionalMemory});

  for (const Allocation &a : allocations) ASSERT_EQ(bs->FreePages(a.address, a.pages), EFI_SUCCESS);
  const std::vector<EFI_MEMORY_DESCRIPTOR> after = ReadMap(bs);
  EXPECT_EQ(after.size(), before.size());
  EXPECT_EQ(ConventionalPages(after), ConventionalPages(before));
  EXPECT_TRUE(platform.Defects().empty());
}

// A program's pool blocks are carved from pool pages of the machine's
// memory, shown in the map as their type, at the same addresses every run;
// the pages go once the last block is back. Our driver's stay host memory.
TEST_F(PoolTest, AProgramsPoolLiesInPoolPagesOfItsType) {
  static const char kProgramCode[16] = {};
  platform.SetProgramLookup([](const void *code) -> std::optional<std::string> {
    if (code >= kProgramCode && code < kProgramCode + sizeof kProgramCode) return "image 9 (loader)";
    return std::nullopt;
  });
  auto allocate = [&](UINT32 type, size_t size) {
    void *block = nullptr;
    EXPECT_EQ(pool.Allocate(type, size, &block, kProgramCode), EFI_SUCCESS);
    return block;
  };
  const std::vector<EFI_MEMORY_DESCRIPTOR> before = ReadMap(bs);
  void *a = allocate(EfiLoaderData, 33);
  void *b = allocate(EfiLoaderData, 100);
  void *c = allocate(EfiACPIReclaimMemory, 8);
  void *big = allocate(EfiLoaderData, 200000);
  const auto at = [](void *p) { return static_cast<UINT64>(reinterpret_cast<uintptr_t>(p)); };
  EXPECT_EQ(at(b), at(a) + 48) << "carved one after the other, 16-byte aligned";
  const std::vector<EFI_MEMORY_DESCRIPTOR> map = ReadMap(bs);
  for (auto [block, type] : {std::pair{a, EfiLoaderData}, {c, EfiACPIReclaimMemory}, {big, EfiLoaderData}}) {
    EXPECT_LT(at(block), 0x100000000ull);
    EXPECT_EQ(At(map, at(block)).Type, UINT32{type});
  }
  EXPECT_EQ(At(map, at(big) + 200000 - 1).Type, UINT32{EfiLoaderData});
  EXPECT_EQ(pool.Block(a)->program, "image 9 (loader)");
  void *ours = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiLoaderData, 33, &ours), EFI_SUCCESS);
  EXPECT_EQ(At(map, at(ours)).Type, UINT32{EfiMaxMemoryType}) << "the driver's pool stays host heap memory";
  for (void *block : {a, b, c, big, ours}) ASSERT_EQ(bs->FreePool(block), EFI_SUCCESS);
  pool.ReleaseQuarantine();
  // The first loader-data chunk (16 pages) went; the open chunk of each type
  // stays for the next block: the loader data one made for the large block
  // (49 pages) and the ACPI one (16).
  EXPECT_EQ(ConventionalPages(ReadMap(bs)), ConventionalPages(before) - 49 - 16);
  EXPECT_TRUE(platform.Defects().empty());
}

// AllocateAddress gets exactly the pages asked for, or EFI_NOT_FOUND when
// any of them is not free conventional memory.
struct AddressCase {
  const char *name;
  EFI_PHYSICAL_ADDRESS address;
  UINTN pages;
  EFI_STATUS expected;
};

class AllocateAddressTest : public PoolTest, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(AllocateAddressTest, OnlyFreeConventionalMemoryIsGiven) {
  const AddressCase &c = GetParam();
  // Pages in use next to the free ones the cases ask for.
  EFI_PHYSICAL_ADDRESS used = kFreeLow + 0x100000;
  ASSERT_EQ(bs->AllocatePages(AllocateAddress, EfiBootServicesData, 4, &used), EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS address = c.address;
  EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, c.pages, &address), c.expected);
  // Only a successful case has something to release. A refused one must leave nothing behind, not
  // even a defect, as the last check confirms.
  if (c.expected == EFI_SUCCESS) {
    EXPECT_EQ(address, c.address);
    EXPECT_EQ(At(ReadMap(bs), c.address).Type, UINT32{EfiLoaderData});
    EXPECT_EQ(bs->FreePages(address, c.pages), EFI_SUCCESS);
  }
  EXPECT_EQ(bs->FreePages(used, 4), EFI_SUCCESS);
  EXPECT_TRUE(platform.Defects().empty());
}

// Two pages from 0x200FE000 end exactly where the used range begins and are given; starting at
// 0x200FF000, the second page is already in use. Likewise, two pages from 0x9F000 reach 0xA0000,
// which is not conventional memory. An address off a page boundary is refused with the same status
// as an occupied one. The names become part of the test names, so they must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Ranges, AllocateAddressTest,
    ::testing::Values(AddressCase{"FreeConventional", kFreeLow, 2, EFI_SUCCESS},
                      AddressCase{"RightBelowPagesInUse", kFreeLow + 0x100000 - 0x2000, 2, EFI_SUCCESS},
                      AddressCase{"PagesInUse", kFreeLow + 0x100000, 1, EFI_NOT_FOUND},
                      AddressCase{"RunningIntoPagesInUse", kFreeLow + 0x100000 - 0x1000, 2, EFI_NOT_FOUND},
                      AddressCase{"InsidePagesInUse", kFreeLow + 0x102000, 1, EFI_NOT_FOUND},
                      AddressCase{"PageZero", 0x0, 1, EFI_NOT_FOUND},
                      AddressCase{"LegacyVideoAndRom", 0xA0000, 1, EFI_NOT_FOUND},
                      AddressCase{"RunningPastLowMemory", 0x9F000, 2, EFI_NOT_FOUND},
                      AddressCase{"BootServicesCode", 0x40000000, 1, EFI_NOT_FOUND},
                      AddressCase{"RuntimeServicesData", 0x7FF80000, 1, EFI_NOT_FOUND},
                      AddressCase{"MemoryMappedIo", 0xF8000000, 1, EFI_NOT_FOUND},
                      AddressCase{"BeyondTheMachine", 0x100000000, 1, EFI_NOT_FOUND},
                      AddressCase{"Unaligned", kFreeLow + 0x10, 1, EFI_NOT_FOUND}),
    [](const ::testing::TestParamInfo<AddressCase> &info) { return std::string(info.param.name); });

TEST_F(PoolTest, PagesFreedAtAnAddressCanBeAllocatedThereAgain) {
  EFI_PHYSICAL_ADDRESS address = kFreeLow;
  ASSERT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderCode, 2, &address), EFI_SUCCESS);
  // The second page of the two just allocated. It is refused while the pair is in use and given
  // once the pair has been freed, now as an allocation of one page.
  EFI_PHYSICAL_ADDRESS again = kFreeLow + 0x1000;
  EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderCode, 1, &again), EFI_NOT_FOUND);
  ASSERT_EQ(bs->FreePages(address, 2), EFI_SUCCESS);
  EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderCode, 1, &again), EFI_SUCCESS);
  EXPECT_EQ(again, kFreeLow + 0x1000);
  EXPECT_EQ(bs->FreePages(again, 1), EFI_SUCCESS);
  // The refused request above is an ordinary answer to a caller looking for free memory, so it
  // must not count as a defect.
  EXPECT_TRUE(platform.Defects().empty());
}

}  // namespace
}  // namespace host_test
