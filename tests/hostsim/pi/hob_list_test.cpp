// The HOB list: PHIT first with the boot mode, blocks in order with lengths
// that are multiples of 8, the end block, installed as a configuration table.
#include <cstring>
#include <vector>

#include "tests/common/platform_fixture.h"
#include "hostsim/pi/hob_list.h"
#include "hostsim/core/protocol_db.h"

namespace host_test {
namespace {

using hostsim::HobList;

// The type and length of one block, copied out of the list so that tests can compare them by
// position.
struct Walked {
  UINT16 type;
  UINT16 length;
};

// Follows the list by adding each block's own length to its address. The end block is included in
// the result.
std::vector<Walked> Walk(const EFI_HOB_GENERIC_HEADER *hob) {
  std::vector<Walked> out;
  // A damaged list may have no end block, so the walk gives up after 100 blocks.
  for (int guard = 0; guard < 100; ++guard) {
    out.push_back({hob->HobType, hob->HobLength});
    // A length of zero would keep the pointer on the same block, so it ends the walk too.
    if (hob->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || hob->HobLength == 0) break;
    hob = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(reinterpret_cast<const uint8_t *>(hob) + hob->HobLength);
  }
  return out;
}

class HobListTest : public PlatformTest {};

TEST_F(HobListTest, ListHasPhitBlocksInOrderAndEnd) {
  auto &hobs = platform.Add<HobList>(BOOT_WITH_DEFAULT_SETTINGS);
  hobs.AddGuidHob(kGuidA, {1, 2, 3, 4, 5});                       // padded to 8
  hobs.AddHob(EFI_HOB_TYPE_FV, std::vector<uint8_t>(16, 0xEE));  // base and length
  hobs.AddGuidHob(kGuidB, std::vector<uint8_t>(16, 0x77));        // no padding
  platform.StartComponents();

  auto *table = platform.Get<hostsim::ProtocolDb>().ConfigurationTable(gEfiHobListGuid);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table, hobs.First());
  const auto *first = static_cast<const EFI_HOB_GENERIC_HEADER *>(table);

  std::vector<Walked> walked = Walk(first);
  ASSERT_EQ(walked.size(), 5u);
  // Every block has an 8-byte header, and a GUID block adds 16 bytes for the name. Five data bytes
  // padded to 8 give 8 + 16 + 8 = 32, the plain block gives 8 + 16 = 24, and the second GUID block
  // gives 8 + 16 + 16 = 40.
  const Walked expected[] = {{EFI_HOB_TYPE_HANDOFF, 56}, {EFI_HOB_TYPE_GUID_EXTENSION, 32}, {EFI_HOB_TYPE_FV, 24},
                             {EFI_HOB_TYPE_GUID_EXTENSION, 40}, {EFI_HOB_TYPE_END_OF_HOB_LIST, 8}};
  size_t total = 0;
  for (size_t i = 0; i < walked.size(); ++i) {
    EXPECT_EQ(walked[i].type, expected[i].type) << "block " << i;
    EXPECT_EQ(walked[i].length, expected[i].length) << "block " << i;
    total += walked[i].length;
  }
  // The reported size includes the end block: 56 + 32 + 24 + 40 + 8 = 160.
  EXPECT_EQ(total, hobs.SizeInBytes());

  const auto *phit = reinterpret_cast<const EFI_HOB_HANDOFF_INFO_TABLE *>(first);
  EXPECT_EQ(phit->Version, EFI_HOB_HANDOFF_TABLE_VERSION);
  EXPECT_EQ(phit->BootMode, BOOT_WITH_DEFAULT_SETTINGS);
  // The first block points at the start of the end block, not past it, hence 8 bytes less than the
  // total, at offset 152.
  EXPECT_EQ(phit->EfiEndOfHobList, reinterpret_cast<EFI_PHYSICAL_ADDRESS>(first) + total - 8);

  // The first GUID block follows directly after the 56-byte handoff block.
  const auto *guid_hob = reinterpret_cast<const EFI_HOB_GUID_TYPE *>(reinterpret_cast<const uint8_t *>(first) + 56);
  EXPECT_EQ(std::memcmp(&guid_hob->Name, &kGuidA, sizeof kGuidA), 0);
  const uint8_t *data = reinterpret_cast<const uint8_t *>(guid_hob + 1);
  // The three padding bytes belong to the block's length, so a driver can read them and they must
  // be zero.
  EXPECT_EQ(std::vector<uint8_t>(data, data + 8), (std::vector<uint8_t>{1, 2, 3, 4, 5, 0, 0, 0}));
  EXPECT_EQ(hobs.GuidHobData(kGuidB), std::vector<uint8_t>(16, 0x77));
}

TEST_F(HobListTest, EmptyDescriptionIsPhitAndEnd) {
  auto &hobs = platform.Add<HobList>();
  platform.StartComponents();
  std::vector<Walked> walked = Walk(hobs.First());
  ASSERT_EQ(walked.size(), 2u);
  // Even with nothing added, the list has its handoff block, and the boot mode falls back to a
  // full configuration.
  EXPECT_EQ(walked[0].type, EFI_HOB_TYPE_HANDOFF);
  EXPECT_EQ(reinterpret_cast<const EFI_HOB_HANDOFF_INFO_TABLE *>(hobs.First())->BootMode,
            BOOT_WITH_FULL_CONFIGURATION);
  EXPECT_EQ(walked[1].type, EFI_HOB_TYPE_END_OF_HOB_LIST);
  // An unknown GUID yields empty data instead of an error.
  EXPECT_TRUE(hobs.GuidHobData(kGuidA).empty());
}

TEST_F(HobListTest, DriverWritesIntoGuidHobDataAreSeen) {
  auto &hobs = platform.Add<HobList>();
  hobs.AddGuidHob(kGuidA, std::vector<uint8_t>(8, 0));
  platform.StartComponents();
  // Skips the handoff block and then 24 bytes, the GUID block's header and name, to reach the data
  // in the published list.
  auto *bytes = reinterpret_cast<uint8_t *>(hobs.First()) + sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + 24;
  bytes[0] = 0x5A;
  // The lookup has to reflect the published list as it is now, not the bytes passed in when the
  // block was added.
  EXPECT_EQ(hobs.GuidHobData(kGuidA)[0], 0x5A);
}

TEST_F(HobListTest, NoHobListComponentMeansNoTable) {
  platform.StartComponents();
  // A platform without the component must offer no such table at all, so drivers see a null lookup
  // and not an empty list.
  EXPECT_EQ(platform.Get<hostsim::ProtocolDb>().ConfigurationTable(gEfiHobListGuid), nullptr);
}

}  // namespace
}  // namespace host_test
