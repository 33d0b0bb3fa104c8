/*
 * Checks how a disk's partition table turns into partitions, at two levels. The table tests wrap
 * an in-memory image with MemoryMedium, often after changing a few bytes, and compare what
 * FindPartitions returns. The driver tests add a disk and drivers to a simulated platform, start
 * them, connect the disk's handle and then inspect the child handles, their device paths, Block
 * I/O and file systems. That order matters: components are added before they are started, and
 * started before the connect. Both levels use the same image builders, so the expected start
 * blocks and sizes come from those layouts.
 */
#include <gtest/gtest.h>

#include "hostsim/storage/block_device.h"
#include "hostsim/storage/file_system.h"
#include "hostsim/storage/partition_driver.h"
#include "hostsim/core/protocol_db.h"
#include "platform/efi_system_table.h"
#include "platform/protocols/simple_file_system.h"
#include "tests/hostsim/storage/storage_fixture.h"

namespace {

using hostsim::BlockDevice;
using hostsim::FindPartitions;
using hostsim::PartitionDriver;
using hostsim::PartitionEntry;
using hostsim::PartitionMedium;
using storage_test::Guid;

constexpr EFI_GUID kEspType = EFI_GUID_INIT(0xC12A7328, 0xF81F, 0x11D2, 0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B);
constexpr EFI_GUID kDataType =
    EFI_GUID_INIT(0xEBD0A0A2, 0xB9E5, 0x4433, 0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7);

// Presents a byte vector as a block medium. The read callback keeps a reference to the vector, so
// the vector must outlive the returned medium and must hold at least one block, or last_block
// would wrap. A 4096-block image gives last_block 4095.
PartitionMedium MemoryMedium(const std::vector<uint8_t> &disk, uint32_t block_size) {
  PartitionMedium m;
  m.block_size = block_size;
  m.last_block = disk.size() / block_size - 1;
  m.read = [&disk, block_size](uint64_t lba, uint64_t count, uint8_t *out) {
    // Turns a read beyond the image into a test failure. A reader that trusts a damaged table is
    // caught here even if it returns the right number of partitions.
    EXPECT_LE((lba + count) * block_size, disk.size()) << "the reader asked for blocks off the medium";
    std::memcpy(out, disk.data() + lba * block_size, count * block_size);
    return true;
  };
  return m;
}

// Builds 4096 blocks of 512 bytes with two adjoining partitions: blocks 64 to 1063 and 1064 to
// 3063. Passing false leaves out the backup table, so damage to the primary cannot be hidden by
// falling back to it.
std::vector<uint8_t> TwoPartitionGpt(bool backup = true) {
  return hostsim::MakeGptDisk(512, 4096, Guid(0xD15C),
                              {{kEspType, Guid(1), 64, 1000, u"EFI system"}, {kDataType, Guid(2), 1064, 2000, u"data"}},
                              backup);
}

// ---- The table reader ----------------------------------------------------------

TEST(PartitionTable, GptEntriesBecomePartitionsNumberedByEntryIndex) {
  std::vector<uint8_t> disk = TwoPartitionGpt();
  std::vector<PartitionEntry> parts = FindPartitions(MemoryMedium(disk, 512));
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].scheme, hostsim::PartitionScheme::Gpt);
  EXPECT_EQ(parts[0].number, 1u);
  EXPECT_EQ(parts[0].start, 64u);
  EXPECT_EQ(parts[0].size, 1000u);
  const EFI_GUID unique = Guid(1);
  EXPECT_EQ(0, std::memcmp(parts[0].signature, &unique, 16));
  EXPECT_EQ(parts[1].number, 2u);
  EXPECT_EQ(parts[1].start, 1064u);
  EXPECT_EQ(parts[1].size, 2000u);
}

// One way of altering a good image and the number of partitions that should survive it. The
// alteration is a plain function pointer, so the lambdas in the table must not capture anything.
struct GptDamage {
  const char *name;
  void (*damage)(std::vector<uint8_t> &disk);
  bool backup;
  size_t partitions;
};

// Stores a value least significant byte first, as GPT and MBR fields are laid out, whatever the
// host's byte order. The caller must leave 8 bytes of room at the offset.
void PutU64(std::vector<uint8_t> &d, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) d[at + i] = uint8_t(v >> (8 * i));
}
void PutU32(std::vector<uint8_t> &d, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) d[at + i] = uint8_t(v >> (8 * i));
}

// With 512-byte blocks the primary header starts at byte 512 and the entry array at byte 1024, 128
// bytes per entry. Cases that alter a field and then call RefreshGptCrcs make the checksums match
// again, so the rejection has to come from the check on that field and not from the CRC. Most
// cases build the image without a backup. A bad header or entry array costs the whole table,
// giving 0; a bad single entry costs just itself, giving 1.
const GptDamage kDamage[] = {
    {"intact", [](std::vector<uint8_t> &) {}, true, 2},
    {"primary_crc_wrong_backup_used", [](std::vector<uint8_t> &d) { d[512 + 16] ^= 1; }, true, 2},
    {"primary_crc_wrong_no_backup", [](std::vector<uint8_t> &d) { d[512 + 16] ^= 1; }, false, 0},
    {"entries_past_the_disk",
     [](std::vector<uint8_t> &d) {
       // Offset 72 holds the block where the entry array starts; 1048576 is far beyond the 4096
       // blocks.
       PutU64(d, 512 + 72, 1u << 20);
       hostsim::RefreshGptCrcs(d, 512, 1);
     },
     false, 0},
    {"entry_count_huge",
     [](std::vector<uint8_t> &d) {
       // Offset 80 is the entry count. At 128 bytes each, this many entries come to about 2^39
       // bytes, a product that does not fit in 32 bits, so it must be refused before reading or
       // allocating.
       PutU32(d, 512 + 80, 0xFFFFFFFF);
       hostsim::RefreshGptCrcs(d, 512, 1);
     },
     false, 0},
    {"entry_size_not_128_power",
     [](std::vector<uint8_t> &d) {
       // Offset 84 is the entry size, which must be 128 times a power of two. 384 is 3 times 128,
       // so a check for multiples of 128 alone would let it through.
       PutU32(d, 512 + 84, 384);
       hostsim::RefreshGptCrcs(d, 512, 1);
     },
     false, 0},
    {"header_size_past_block", [](std::vector<uint8_t> &d) { PutU32(d, 512 + 12, 513); }, false, 0},
    {"my_lba_wrong",
     [](std::vector<uint8_t> &d) {
       // Offset 24 is the block the header says it lives in. It was read from block 1, so a claim
       // of 7 is a contradiction.
       PutU64(d, 512 + 24, 7);
       hostsim::RefreshGptCrcs(d, 512, 1);
     },
     false, 0},
    {"entry_array_crc_wrong", [](std::vector<uint8_t> &d) { d[1024 + 100] ^= 1; }, false, 0},
    {"usable_range_past_disk",
     [](std::vector<uint8_t> &d) {
       // Offset 48 is the last usable block. 5000 lies beyond the medium's last block, 4095.
       PutU64(d, 512 + 48, 5000);
       hostsim::RefreshGptCrcs(d, 512, 1);
     },
     false, 0},
    {"entry_outside_usable_range_skipped",
     [](std::vector<uint8_t> &d) {
       // Moves the end of the second entry (offset 40 within it) to the disk's last block, which
       // is outside the usable range. The first entry is untouched and still counts.
       PutU64(d, 1024 + 128 + 40, 4095);
       hostsim::RefreshGptCrcs(d, 512, 1);
     },
     false, 1},
    {"no_block_io_attribute_skipped",
     [](std::vector<uint8_t> &d) {
       // Offset 48 within the first entry is its attributes, and bit 1 asks firmware not to
       // produce Block I/O for it. Here the second partition is the one that remains.
       d[1024 + 48] = 0x02;
       hostsim::RefreshGptCrcs(d, 512, 1);
     },
     false, 1},
    {"overlapping_entry_skipped",
     [](std::vector<uint8_t> &d) {
       // Moves the start of the second entry from 1064 to 500, inside the first partition's blocks
       // 64 to 1063.
       PutU64(d, 1024 + 128 + 32, 500);
       hostsim::RefreshGptCrcs(d, 512, 1);
     },
     false, 1},
};

class GptValidation : public ::testing::TestWithParam<GptDamage> {};

TEST_P(GptValidation, DamagedTablesGiveOnlyWhatIsValid) {
  std::vector<uint8_t> disk = TwoPartitionGpt(GetParam().backup);
  // Applied before the medium is read, on a fresh image for each case, so one case's damage cannot
  // leak into another.
  GetParam().damage(disk);
  EXPECT_EQ(FindPartitions(MemoryMedium(disk, 512)).size(), GetParam().partitions);
}

// Uses the case name as the test name suffix, so names must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, GptValidation, ::testing::ValuesIn(kDamage),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(PartitionTable, MbrPrimariesBySlotAndLogicalPartitionsFromFive) {
  // The second slot is empty and the third, type 0x0F, is the extended container for the two
  // logical partitions. Neither is reported, which leaves three results: slot 1, then logical
  // partitions numbered from 5 because 1 to 4 belong to the primary slots.
  std::vector<uint8_t> disk =
      hostsim::MakeMbrDisk(512, 8192, 0xA1B2C3D4, {{0x07, 2048, 1024}, {0x00, 0, 0}, {0x0F, 4096, 4000}},
                           {{0x83, 4097, 500}, {0x0B, 4700, 300}});
  std::vector<PartitionEntry> parts = FindPartitions(MemoryMedium(disk, 512));
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].number, 1u);
  EXPECT_EQ(parts[0].start, 2048u);
  EXPECT_EQ(parts[1].number, 5u);
  EXPECT_EQ(parts[1].start, 4097u);
  EXPECT_EQ(parts[1].size, 500u);
  EXPECT_EQ(parts[2].number, 6u);
  EXPECT_EQ(parts[2].start, 4700u);
  // The disk signature 0xA1B2C3D4 as it lies on disk, least significant byte first.
  const uint8_t signature[4] = {0xD4, 0xC3, 0xB2, 0xA1};
  for (const PartitionEntry &p : parts) {
    EXPECT_EQ(p.scheme, hostsim::PartitionScheme::Mbr);
    EXPECT_EQ(0, std::memcmp(p.signature, signature, 4));
  }
}

TEST(PartitionTable, AnEbrChainThatPointsBackwardEnds) {
  std::vector<uint8_t> disk =
      hostsim::MakeMbrDisk(512, 8192, 1, {{0x05, 4096, 4000}}, {{0x83, 4097, 100}, {0x83, 4300, 100}});
  // The second EBR (block 4299) links back to the first (offset 0 in the container).
  uint8_t *link = disk.data() + 4299 * 512 + 446 + 16;
  // Link is the second entry of that EBR's table, the one that points to the next EBR. Byte 4 is
  // its type, and an extended type makes the reader treat it as a link.
  link[4] = 0x05;
  // Link offsets count from the start of the container at block 4096, so 0 leads back to the first
  // EBR. Following it would visit 4096, 4299, 4096 and so on without end.
  PutU32(disk, 4299 * 512 + 446 + 16 + 8, 0);
  PutU32(disk, 4299 * 512 + 446 + 16 + 12, 10);
  // The chain stops at the backward link, but the two logical partitions found up to then are
  // kept.
  EXPECT_EQ(FindPartitions(MemoryMedium(disk, 512)).size(), 2u);
}

struct MbrCase {
  const char *name;
  std::vector<hostsim::MbrPartitionSpec> primaries;
  size_t partitions;
};

class MbrValidation : public ::testing::TestWithParam<MbrCase> {};

TEST_P(MbrValidation, InvalidTablesAreNotPartitionTables) {
  std::vector<uint8_t> disk = hostsim::MakeMbrDisk(512, 4096, 7, GetParam().primaries);
  EXPECT_EQ(FindPartitions(MemoryMedium(disk, 512)).size(), GetParam().partitions);
}

// The first two cases sit on either side of the limit: 1063 + 3033 is 4096, exactly the disk's
// size, while 3034 goes one block over. In the overlap case, block 1000 falls within 63 to 1062.
// Unlike GPT, one bad entry rejects the whole table: the valid first entry is not reported either.
INSTANTIATE_TEST_SUITE_P(Table, MbrValidation,
                         ::testing::Values(MbrCase{"two_primaries", {{0x07, 63, 1000}, {0x0C, 1063, 3033}}, 2},
                                           MbrCase{"entry_past_the_end", {{0x07, 63, 1000}, {0x0C, 1063, 3034}}, 0},
                                           MbrCase{"overlapping_entries", {{0x07, 63, 1000}, {0x0C, 1000, 100}}, 0},
                                           MbrCase{"entry_at_lba_zero", {{0x07, 0, 100}}, 0},
                                           MbrCase{"empty_table", {}, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// A CD image (2048-byte blocks) whose boot catalog at block 20 has one
// bootable no-emulation entry: 16 virtual sectors (4 blocks) at block 30.
std::vector<uint8_t> ElToritoCd() {
  std::vector<uint8_t> cd(2048 * 64, 0);
  // El Torito puts its boot record volume descriptor in sector 17. The identifier, version and
  // system name written here are how a reader recognises it.
  uint8_t *brvd = cd.data() + 17 * 2048;
  brvd[0] = 0;
  std::memcpy(brvd + 1, "CD001", 5);
  brvd[6] = 1;
  std::memcpy(brvd + 7, "EL TORITO SPECIFICATION", 23);
  // The descriptor's field at 0x47 gives the block of the boot catalog.
  PutU32(cd, 17 * 2048 + 0x47, 20);
  uint8_t *cat = cd.data() + 20 * 2048;
  // The catalog's first 32 bytes are the validation entry: header ID 1, platform 0xEF for UEFI,
  // and the key bytes 0x55 0xAA at its end.
  cat[0] = 1;
  cat[1] = 0xEF;
  cat[0x1E] = 0x55;
  cat[0x1F] = 0xAA;
  // The sixteen little-endian words of the validation entry must add up to 0 modulo 65536, so the
  // other bytes have to be in place first. Here 0xEF01 + 0xAA55 leaves 0x9956, and the stored
  // checksum becomes 0x66AA, which brings the total to 0x10000.
  uint16_t sum = 0;
  for (int i = 0; i < 32; i += 2) sum = uint16_t(sum + (cat[i] | (cat[i + 1] << 8)));
  uint16_t fix = uint16_t(0x10000 - sum);
  cat[0x1C] = uint8_t(fix);
  cat[0x1D] = uint8_t(fix >> 8);
  cat[32] = 0x88;    // bootable, no emulation
  cat[32 + 6] = 16;  // 16 virtual sectors of 512 bytes = 4 blocks
  // Offset 8 of the boot entry is the block where the image starts, counted in the CD's 2048-byte
  // blocks, unlike the sector count above.
  PutU32(cd, 20 * 2048 + 32 + 8, 30);
  return cd;
}

TEST(PartitionTable, ElToritoBootImageOfACdrom) {
  std::vector<uint8_t> cd = ElToritoCd();
  uint8_t *cat = cd.data() + 20 * 2048;
  std::vector<PartitionEntry> parts = FindPartitions(MemoryMedium(cd, 2048));
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].scheme, hostsim::PartitionScheme::ElTorito);
  // The number is the boot entry's index in the catalog, so it starts at 0, where GPT and MBR
  // partitions start at 1.
  EXPECT_EQ(parts[0].number, 0u);
  EXPECT_EQ(parts[0].start, 30u);
  EXPECT_EQ(parts[0].size, 4u);

  cat[0x1C] ^= 1;  // a catalog whose checksum fails is no catalog
  EXPECT_TRUE(FindPartitions(MemoryMedium(cd, 2048)).empty());
}

// ---- The driver on the platform ----------------------------------------------------

class PartitionDriverTest : public ::testing::Test {
 protected:
  // Adds the disk without starting it, so a test can still add drivers before calling
  // StartComponents.
  BlockDevice &AddDisk(std::vector<uint8_t> contents) {
    BlockDevice::Config c;
    c.name = "sata0";
    c.device_path = storage_test::SataPath();
    c.contents = std::move(contents);
    return platform.Add<BlockDevice>(c);
  }
  EFI_BOOT_SERVICES *bs() { return platform.BootServices(); }
  // Returns the last node of the child's device path, after checking that it is a hard drive node
  // of the right length. The pointer leads into the path installed on the child, so use it before
  // the child is removed.
  const HARDDRIVE_DEVICE_PATH *HdNodeOf(EFI_HANDLE child) {
    VOID *path = nullptr;
    EXPECT_EQ(bs()->HandleProtocol(child, &gEfiDevicePathProtocolGuid, &path), EFI_SUCCESS);
    const EFI_DEVICE_PATH_PROTOCOL *last = storage_test::LastNode(path);
    EXPECT_EQ(last->Type, MEDIA_DEVICE_PATH);
    EXPECT_EQ(last->SubType, MEDIA_HARDDRIVE_DP);
    EXPECT_EQ(DevicePathNodeLength(last), sizeof(HARDDRIVE_DEVICE_PATH));
    // The child's path is the disk's with the node appended.
    return reinterpret_cast<const HARDDRIVE_DEVICE_PATH *>(last);
  }
  hostsim::Platform platform;
};

TEST_F(PartitionDriverTest, GptDiskGetsChildrenWithGuidSignatureHdNodes) {
  std::vector<uint8_t> image = TwoPartitionGpt();
  // Marks the first block of the second partition, disk block 1064, so that a read through the
  // child proves the offset is added.
  std::memset(image.data() + 1064 * 512, 0xB7, 512);  // first block of partition 2
  BlockDevice &disk = AddDisk(image);
  PartitionDriver &driver = platform.Add<PartitionDriver>();
  platform.StartComponents();

  // FALSE connects the disk's own handle without going on to its children. The partition driver
  // still creates them.
  ASSERT_EQ(bs()->ConnectController(disk.Handle(), nullptr, nullptr, FALSE), EFI_SUCCESS);
  std::vector<EFI_HANDLE> children = driver.Children();
  ASSERT_EQ(children.size(), 2u);
  const uint64_t starts[2] = {64, 1064}, sizes[2] = {1000, 2000};
  for (int i = 0; i < 2; ++i) {
    const HARDDRIVE_DEVICE_PATH *hd = HdNodeOf(children[i]);
    // Device path nodes are packed one after another with no padding, so their multi-byte fields
    // may be unaligned and are read through the helpers.
    EXPECT_EQ(ReadUnaligned32(&hd->PartitionNumber), uint32_t(i + 1));
    EXPECT_EQ(ReadUnaligned64(&hd->PartitionStart), starts[i]);
    EXPECT_EQ(ReadUnaligned64(&hd->PartitionSize), sizes[i]);
    EXPECT_EQ(hd->MBRType, MBR_TYPE_EFI_PARTITION_TABLE_HEADER);
    EXPECT_EQ(hd->SignatureType, SIGNATURE_TYPE_GUID);
    EFI_GUID unique = Guid(uint32_t(i + 1));
    EXPECT_EQ(0, std::memcmp(hd->Signature, &unique, 16));
  }
  // The child's Block I/O is the partition's window of the disk.
  VOID *iface = nullptr;
  ASSERT_EQ(bs()->HandleProtocol(children[1], &gEfiBlockIoProtocolGuid, &iface), EFI_SUCCESS);
  auto *bio = static_cast<EFI_BLOCK_IO_PROTOCOL *>(iface);
  EXPECT_TRUE(bio->Media->LogicalPartition);
  // The child's blocks are numbered from 0, so 2000 blocks end at 1999.
  EXPECT_EQ(bio->Media->LastBlock, 1999u);
  uint8_t block[512];
  ASSERT_EQ(bio->ReadBlocks(bio, bio->Media->MediaId, 0, 512, block), EFI_SUCCESS);
  EXPECT_EQ(block[0], 0xB7);
  // Child block 2000 would be disk block 3064, which exists on the disk, so it is the partition's
  // own limit that must refuse it.
  EXPECT_EQ(bio->ReadBlocks(bio, bio->Media->MediaId, 2000, 512, block), EFI_INVALID_PARAMETER);
  ASSERT_EQ(bs()->HandleProtocol(children[1], &gEfiDiskIoProtocolGuid, &iface), EFI_SUCCESS);

  // The disk is held by the driver and its children are recorded as such.
  auto &db = platform.Get<hostsim::ProtocolDb>();
  EXPECT_EQ(db.ChildrenOf(disk.Handle()).size(), 2u);
  EXPECT_TRUE(platform.Defects().empty());
}

TEST_F(PartitionDriverTest, MbrDiskGetsChildrenWithMbrSignatureHdNodes) {
  BlockDevice &disk = AddDisk(hostsim::MakeMbrDisk(512, 8192, 0x12345678, {{0x07, 2048, 2048}, {0x0C, 4096, 4096}}));
  PartitionDriver &driver = platform.Add<PartitionDriver>();
  platform.StartComponents();
  ASSERT_EQ(bs()->ConnectController(disk.Handle(), nullptr, nullptr, FALSE), EFI_SUCCESS);
  std::vector<EFI_HANDLE> children = driver.Children();
  ASSERT_EQ(children.size(), 2u);
  // The 4-byte disk signature, low byte first. The twelve bytes not listed are zero, so the
  // comparison also requires the rest of the 16-byte field to be zero.
  const uint8_t signature[16] = {0x78, 0x56, 0x34, 0x12};
  for (int i = 0; i < 2; ++i) {
    const HARDDRIVE_DEVICE_PATH *hd = HdNodeOf(children[i]);
    EXPECT_EQ(ReadUnaligned32(&hd->PartitionNumber), uint32_t(i + 1));
    // The layout makes start and size equal for both partitions: 2048 and 2048, then 4096 and
    // 4096, the second ending exactly at the disk's 8192 blocks.
    EXPECT_EQ(ReadUnaligned64(&hd->PartitionStart), 2048u * (i + 1));
    EXPECT_EQ(ReadUnaligned64(&hd->PartitionSize), 2048u * (i + 1));
    EXPECT_EQ(hd->MBRType, MBR_TYPE_PCAT);
    EXPECT_EQ(hd->SignatureType, SIGNATURE_TYPE_MBR);
    EXPECT_EQ(0, std::memcmp(hd->Signature, signature, 16));
  }
  EXPECT_TRUE(platform.Defects().empty());
}

TEST_F(PartitionDriverTest, CorruptGptYieldsNoChildAndReleasesTheDisk) {
  // No backup table, so the damaged primary below is all the driver has to go on.
  std::vector<uint8_t> image = TwoPartitionGpt(false);
  PutU64(image, 512 + 72, 1u << 30);  // entry array far past the medium
  hostsim::RefreshGptCrcs(image, 512, 1);
  BlockDevice &disk = AddDisk(image);
  PartitionDriver &driver = platform.Add<PartitionDriver>();
  platform.StartComponents();

  EXPECT_EQ(bs()->ConnectController(disk.Handle(), nullptr, nullptr, TRUE), EFI_NOT_FOUND);
  EXPECT_TRUE(driver.Children().empty());
  // A driver that finds no valid table must not keep Disk I/O open, or the disk would stay held
  // with nothing to show for it.
  EXPECT_TRUE(platform.Get<hostsim::ProtocolDb>().OpenRecords(disk.Handle(), gEfiDiskIoProtocolGuid).empty());
  EXPECT_TRUE(platform.Defects().empty());
}

TEST_F(PartitionDriverTest, RecursiveConnectPutsTheAttachedFileSystemOnItsPartition) {
  BlockDevice &disk = AddDisk(TwoPartitionGpt());
  PartitionDriver &driver = platform.Add<PartitionDriver>();
  auto &fs = platform.Add<hostsim::FileSystemDriver>();
  auto tree = std::make_shared<hostsim::FileTree>();
  tree->AddFile("EFI/BOOT/BOOTX64.EFI", {1, 2, 3});
  // The tree is tied to the disk's path and partition number 1, not to a handle, since the
  // partition's handle does not exist until the connect.
  fs.Attach(disk.DevicePath(), 1, tree);
  platform.StartComponents();

  // TRUE carries the connect on to the new children, which is what lets the file system driver
  // reach the partition.
  ASSERT_EQ(bs()->ConnectController(disk.Handle(), nullptr, nullptr, TRUE), EFI_SUCCESS);
  std::vector<EFI_HANDLE> children = driver.Children();
  ASSERT_EQ(children.size(), 2u);
  VOID *iface = nullptr;
  EXPECT_EQ(bs()->HandleProtocol(children[0], &gEfiSimpleFileSystemProtocolGuid, &iface), EFI_SUCCESS);
  // Neither the other partition nor the disk itself gets a volume, so the attachment is matched by
  // partition number as well as by disk.
  EXPECT_EQ(bs()->HandleProtocol(children[1], &gEfiSimpleFileSystemProtocolGuid, &iface), EFI_UNSUPPORTED);
  EXPECT_EQ(bs()->HandleProtocol(disk.Handle(), &gEfiSimpleFileSystemProtocolGuid, &iface), EFI_UNSUPPORTED);
  EXPECT_TRUE(platform.Defects().empty());
}

TEST_F(PartitionDriverTest, UnpartitionedMediumTakesAWholeMediumFileSystem) {
  std::vector<uint8_t> image(512 * 64, 0);
  image[510] = 0x55;  // a boot sector: the marker, but no usable table
  image[511] = 0xAA;
  image[446 + 4] = 0x06;
  // Start and size are both 255 blocks, but the image has 64, so the entry is invalid and the boot
  // sector does not count as a partition table.
  image[446 + 8] = 0xFF;
  image[446 + 12] = 0xFF;  // an "entry" far past the medium
  BlockDevice &disk = AddDisk(image);
  platform.Add<PartitionDriver>();
  auto &fs = platform.Add<hostsim::FileSystemDriver>();
  // No partition number means the file system belongs on the whole medium, and so on the disk's
  // own handle.
  fs.Attach(disk.DevicePath(), std::nullopt, std::make_shared<hostsim::FileTree>());
  platform.StartComponents();
  ASSERT_EQ(bs()->ConnectController(disk.Handle(), nullptr, nullptr, TRUE), EFI_SUCCESS);
  VOID *iface = nullptr;
  EXPECT_EQ(bs()->HandleProtocol(disk.Handle(), &gEfiSimpleFileSystemProtocolGuid, &iface), EFI_SUCCESS);
}

TEST_F(PartitionDriverTest, DisconnectRemovesTheVolumeAndTheChildrenAndFreesTheDisk) {
  BlockDevice &disk = AddDisk(TwoPartitionGpt());
  PartitionDriver &driver = platform.Add<PartitionDriver>();
  auto &fs = platform.Add<hostsim::FileSystemDriver>();
  fs.Attach(disk.DevicePath(), 2, std::make_shared<hostsim::FileTree>());
  platform.StartComponents();
  ASSERT_EQ(bs()->ConnectController(disk.Handle(), nullptr, nullptr, TRUE), EFI_SUCCESS);
  std::vector<EFI_HANDLE> children = driver.Children();
  ASSERT_EQ(children.size(), 2u);
  ASSERT_NE(fs.VolumeOn(children[1]), nullptr);

  ASSERT_EQ(bs()->DisconnectController(disk.Handle(), nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(driver.Children().empty());
  // The old handle values are used just to ask whether anything is still known under them; both
  // the volume and the handles must be gone.
  EXPECT_EQ(fs.VolumeOn(children[1]), nullptr);
  auto &db = platform.Get<hostsim::ProtocolDb>();
  EXPECT_FALSE(db.IsHandle(children[0]));
  EXPECT_FALSE(db.IsHandle(children[1]));
  EXPECT_TRUE(db.OpenRecords(disk.Handle(), gEfiDiskIoProtocolGuid).empty());
  EXPECT_TRUE(platform.Defects().empty());

  // Connecting again builds the same children anew.
  ASSERT_EQ(bs()->ConnectController(disk.Handle(), nullptr, nullptr, TRUE), EFI_SUCCESS);
  EXPECT_EQ(driver.Children().size(), 2u);
}

TEST_F(PartitionDriverTest, AMediumChangeRebuildsChildrenAndVolumesAndOldFilesAnswerNoMedia) {
  BlockDevice::Config c;
  c.device_path = storage_test::SataPath();
  c.contents = TwoPartitionGpt();
  c.removable = true;
  BlockDevice &disk = platform.Add<BlockDevice>(c);
  PartitionDriver &driver = platform.Add<PartitionDriver>();
  auto &fs = platform.Add<hostsim::FileSystemDriver>();
  auto tree = std::make_shared<hostsim::FileTree>();
  tree->AddFile("a.txt", {1, 2, 3});
  fs.Attach(disk.DevicePath(), 1, tree);
  platform.StartComponents();
  ASSERT_EQ(bs()->ConnectController(disk.Handle(), nullptr, nullptr, TRUE), EFI_SUCCESS);
  ASSERT_EQ(driver.Children().size(), 2u);
  // Kept so that the test can later ask whether this very handle has gone, after the list of
  // children has been rebuilt.
  EFI_HANDLE old_child = driver.Children()[0];
  VOID *iface = nullptr;
  ASSERT_EQ(bs()->HandleProtocol(old_child, &gEfiSimpleFileSystemProtocolGuid, &iface), EFI_SUCCESS);
  auto *sfs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(iface);
  EFI_FILE_PROTOCOL *root = nullptr, *file = nullptr;
  ASSERT_EQ(sfs->OpenVolume(sfs, &root), EFI_SUCCESS);
  CHAR16 name[] = u"a.txt";
  // The root and the file stay open across the medium change below, to show what old file handles
  // do once their volume has gone.
  ASSERT_EQ(root->Open(root, &file, name, EFI_FILE_MODE_READ, 0), EFI_SUCCESS);

  // No disconnect is called here: removing the medium must by itself take the children down.
  disk.RemoveMedia();
  EXPECT_TRUE(driver.Children().empty());
  EXPECT_FALSE(platform.Get<hostsim::ProtocolDb>().IsHandle(old_child));
  uint8_t byte[3];
  UINTN size = sizeof byte;
  // The file object outlives its volume and handle, and reading it reports missing media instead
  // of the old contents.
  EXPECT_EQ(file->Read(file, &size, byte), EFI_NO_MEDIA);

  // A different kind of table with one partition, so children left over from the GPT disk would
  // show up in the count. Again no connect is called.
  disk.InsertMedia(hostsim::MakeMbrDisk(512, 4096, 0xCAFE, {{0x0C, 2048, 1024}}));
  ASSERT_EQ(driver.Children().size(), 1u);
  const HARDDRIVE_DEVICE_PATH *hd = HdNodeOf(driver.Children()[0]);
  EXPECT_EQ(hd->SignatureType, SIGNATURE_TYPE_MBR);
  EXPECT_EQ(ReadUnaligned64(&hd->PartitionStart), 2048u);
  // The tree was attached to partition 1 of this disk's path, so it also appears on partition 1 of
  // the new medium.
  EXPECT_EQ(bs()->HandleProtocol(driver.Children()[0], &gEfiSimpleFileSystemProtocolGuid, &iface), EFI_SUCCESS);

  // Closing must still succeed after the volume has gone. Both files are closed before FinishBoot
  // and the check for defects.
  EXPECT_EQ(file->Close(file), EFI_SUCCESS);
  EXPECT_EQ(root->Close(root), EFI_SUCCESS);
  platform.FinishBoot(false);
  EXPECT_TRUE(platform.Defects().empty());
}

TEST_F(PartitionDriverTest, CdromGetsABootImageChildWithACdromNode) {
  BlockDevice::Config c;
  c.device_path = storage_test::SataPath(1);
  c.block_size = 2048;
  c.contents = ElToritoCd();
  c.removable = true;
  c.read_only = true;
  BlockDevice &cd = platform.Add<BlockDevice>(c);
  PartitionDriver &driver = platform.Add<PartitionDriver>();
  platform.StartComponents();
  ASSERT_EQ(bs()->ConnectController(cd.Handle(), nullptr, nullptr, FALSE), EFI_SUCCESS);
  ASSERT_EQ(driver.Children().size(), 1u);
  VOID *path = nullptr;
  ASSERT_EQ(bs()->HandleProtocol(driver.Children()[0], &gEfiDevicePathProtocolGuid, &path), EFI_SUCCESS);
  const EFI_DEVICE_PATH_PROTOCOL *last = storage_test::LastNode(path);
  ASSERT_EQ(last->SubType, MEDIA_CDROM_DP);
  ASSERT_EQ(DevicePathNodeLength(last), sizeof(CDROM_DEVICE_PATH));
  const auto *node = reinterpret_cast<const CDROM_DEVICE_PATH *>(last);
  EXPECT_EQ(ReadUnaligned32(&node->BootEntry), 0u);
  EXPECT_EQ(ReadUnaligned64(&node->PartitionStart), 30u);
  // 16 virtual sectors of 512 bytes are 8192 bytes, or 4 of the CD's 2048-byte blocks. The node
  // counts in the medium's blocks.
  EXPECT_EQ(ReadUnaligned64(&node->PartitionSize), 4u);
  VOID *iface = nullptr;
  ASSERT_EQ(bs()->HandleProtocol(driver.Children()[0], &gEfiBlockIoProtocolGuid, &iface), EFI_SUCCESS);
  auto *bio = static_cast<EFI_BLOCK_IO_PROTOCOL *>(iface);
  EXPECT_EQ(bio->Media->BlockSize, 2048u);
  EXPECT_TRUE(bio->Media->ReadOnly);
  std::vector<uint8_t> block(2048);
  // Block 0 and a length of exactly one block are valid, which leaves write protection as the
  // reason for the refusal. The child takes that state from the disk.
  EXPECT_EQ(bio->WriteBlocks(bio, bio->Media->MediaId, 0, block.size(), block.data()), EFI_WRITE_PROTECTED);
}

TEST_F(PartitionDriverTest, BlockIoOnlyHandleGetsDiskIoThenPartitions) {
  // A controller that publishes Block I/O alone, as a bus driver does.
  BlockDevice::Config c;
  c.device_path = storage_test::SataPath(3);
  c.contents = TwoPartitionGpt();
  BlockDevice &medium = platform.Add<BlockDevice>(c);  // not started: only its Block I/O is used
  platform.Add<hostsim::DiskIoDriver>();
  PartitionDriver &driver = platform.Add<PartitionDriver>();
  // Starts the two drivers by hand instead of calling StartComponents, which would start the
  // medium as well.
  for (auto &d : std::vector<hostsim::DriverModel *>{&platform.Get<hostsim::DiskIoDriver>(), &driver}) d->Start();
  EFI_HANDLE handle = nullptr;
  // A named local because the installed protocol refers to these bytes by pointer, so they must
  // stay in place while the handle is in use.
  std::vector<uint8_t> path = medium.DevicePath();
  // Passing a null handle creates a new one carrying just a device path and Block I/O. The final
  // nullptr ends the argument list.
  ASSERT_EQ(bs()->InstallMultipleProtocolInterfaces(&handle, &gEfiDevicePathProtocolGuid, path.data(),
                                                    &gEfiBlockIoProtocolGuid, medium.BlockIo(), nullptr),
            EFI_SUCCESS);

  // One connect has to start both drivers in turn: the Disk I/O driver adds the protocol to the
  // handle, and the partition driver then builds its children.
  ASSERT_EQ(bs()->ConnectController(handle, nullptr, nullptr, FALSE), EFI_SUCCESS);
  VOID *iface = nullptr;
  EXPECT_EQ(bs()->HandleProtocol(handle, &gEfiDiskIoProtocolGuid, &iface), EFI_SUCCESS);
  EXPECT_EQ(driver.Children().size(), 2u);
  ASSERT_EQ(bs()->DisconnectController(handle, nullptr, nullptr), EFI_SUCCESS);
  // The handle itself survives, since Block I/O and the device path are still installed. Disk I/O
  // alone was the driver's, so asking for it gives EFI_UNSUPPORTED.
  EXPECT_EQ(bs()->HandleProtocol(handle, &gEfiDiskIoProtocolGuid, &iface), EFI_UNSUPPORTED);
  EXPECT_TRUE(driver.Children().empty());
  EXPECT_TRUE(platform.Defects().empty());
}

}  // namespace
