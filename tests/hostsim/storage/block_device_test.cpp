/*
 * Exercises a simulated disk through its UEFI Block I/O and Disk I/O interfaces and checks both
 * the status returned and the bytes on the medium. Each test adds a BlockDevice to its own
 * Platform and calls the protocol functions directly, which works before the platform is started;
 * only the last test starts it, to look at the installed handle. Expected contents come from
 * calling Pattern again with the same arguments, and ReadBack shows the medium without going
 * through the protocols. The transfer rules are a table, and each row is tried as a read and as a
 * write.
 */
#include "hostsim/storage/block_device.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "platform/efi_system_table.h"
#include "tests/hostsim/storage/storage_fixture.h"
#include "tests/common/temp_dir.h"

namespace {

using hostsim::BlockDevice;
using storage_test::Pattern;

constexpr uint32_t kBlock = 512;
constexpr uint64_t kBlocks = 16;

// A disk of 16 blocks of 512 bytes, 8192 in all, filled with Pattern(..., 3), which the tests
// rebuild for comparison. The default alignment of 8 lets the table test a misaligned buffer;
// tests that pass ordinary arrays or vectors to Block I/O use 0.
BlockDevice::Config DiskConfig(uint32_t io_align = 8) {
  BlockDevice::Config c;
  c.name = "sata0";
  c.device_path = storage_test::SataPath();
  c.block_size = kBlock;
  c.blocks = kBlocks;
  c.contents = Pattern(kBlock * kBlocks, 3);
  c.io_align = io_align;
  return c;
}

struct TransferCase {
  // Becomes part of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  const char *name;
  // Added to the medium's current ID, so the table does not depend on its value.
  int media_id_delta;
  EFI_LBA lba;
  UINTN size;
  int buffer;  // 0 aligned, 1 misaligned by one byte, -1 NULL
  EFI_STATUS expected;
};

// The bounds rows work on 16 blocks. Block 15 is the last valid one, and two blocks starting there
// would need block 16. In the huge_lba_no_wrap row the start plus one block wraps round to 0, so a
// check on that sum alone would let it through.
const TransferCase kCases[] = {
    {"first_block", 0, 0, kBlock, 0, EFI_SUCCESS},
    {"last_block", 0, kBlocks - 1, kBlock, 0, EFI_SUCCESS},
    {"whole_medium", 0, 0, kBlock *kBlocks, 0, EFI_SUCCESS},
    {"zero_bytes", 0, 3, 0, 0, EFI_SUCCESS},
    {"size_not_block_multiple", 0, 0, 100, 0, EFI_BAD_BUFFER_SIZE},
    {"lba_past_last_block", 0, kBlocks, kBlock, 0, EFI_INVALID_PARAMETER},
    {"span_past_last_block", 0, kBlocks - 1, 2 * kBlock, 0, EFI_INVALID_PARAMETER},
    {"huge_lba_no_wrap", 0, ~0ull, kBlock, 0, EFI_INVALID_PARAMETER},
    {"misaligned_buffer", 0, 0, kBlock, 1, EFI_INVALID_PARAMETER},
    {"null_buffer", 0, 0, kBlock, -1, EFI_INVALID_PARAMETER},
    {"other_media_id", 1, 0, kBlock, 0, EFI_MEDIA_CHANGED},
    // The media check comes before the size check.
    {"other_media_id_bad_size", 1, 0, 100, 0, EFI_MEDIA_CHANGED},
};

class BlockIoRules : public ::testing::TestWithParam<TransferCase> {};

TEST_P(BlockIoRules, ReadAndWriteAnswerTheUefiStatus) {
  const TransferCase &c = GetParam();
  hostsim::Platform platform;
  BlockDevice &disk = platform.Add<BlockDevice>(DiskConfig());
  EFI_BLOCK_IO_PROTOCOL *bio = disk.BlockIo();
  // Aligned well beyond what the disk asks for, so that only the deliberate one-byte shift
  // misaligns it. The 64 spare bytes leave room for that shift. Being static, it is shared by all
  // rows, hence the refill before each transfer.
  alignas(64) static uint8_t storage[kBlock * kBlocks + 64];
  uint8_t *buffer = c.buffer < 0 ? nullptr : storage + (c.buffer == 1 ? 1 : 0);
  UINT32 media = bio->Media->MediaId + c.media_id_delta;

  // Overwrites what an earlier row left, so a match below can only come from this read.
  std::memset(storage, 0xEE, sizeof storage);
  EXPECT_EQ(bio->ReadBlocks(bio, media, c.lba, c.size, buffer), c.expected);
  // A transfer of zero bytes succeeds but leaves nothing to compare.
  if (c.expected == EFI_SUCCESS && c.size != 0) {
    std::vector<uint8_t> want = Pattern(kBlock * kBlocks, 3);
    EXPECT_EQ(0, std::memcmp(buffer, want.data() + c.lba * kBlock, c.size));
  }

  std::vector<uint8_t> before = disk.ReadBack(0, kBlock * kBlocks);
  std::memset(storage, 0x5A, sizeof storage);
  EXPECT_EQ(bio->WriteBlocks(bio, media, c.lba, c.size, buffer), c.expected);
  std::vector<uint8_t> after = disk.ReadBack(0, kBlock * kBlocks);
  if (c.expected == EFI_SUCCESS) {
    // Models the one permitted change: c.size bytes from the start of block c.lba. For a refused
    // write `before` stays as it was, so the comparison covers the whole disk in both cases.
    for (UINTN i = 0; i < c.size; ++i) before[c.lba * kBlock + i] = 0x5A;
  }
  EXPECT_EQ(before, after) << "a refused write changed the medium, or an accepted one wrote elsewhere";
}

INSTANTIATE_TEST_SUITE_P(Table, BlockIoRules, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(BlockDevice, MediumRemovedAnswersNoMediaAndInsertedOneNeedsTheNewMediaId) {
  hostsim::Platform platform;
  auto config = DiskConfig(0);
  config.removable = true;
  BlockDevice &disk = platform.Add<BlockDevice>(config);
  EFI_BLOCK_IO_PROTOCOL *bio = disk.BlockIo();
  uint8_t buffer[kBlock];
  // Taken before the removal, as a caller that missed the change would still hold it.
  UINT32 old_id = bio->Media->MediaId;

  disk.RemoveMedia();
  EXPECT_FALSE(bio->Media->MediaPresent);
  EXPECT_EQ(bio->ReadBlocks(bio, old_id, 0, kBlock, buffer), EFI_NO_MEDIA);
  // Without a medium the ID does not matter: the answer is EFI_NO_MEDIA for the old one and for
  // the one now shown.
  EXPECT_EQ(bio->ReadBlocks(bio, bio->Media->MediaId, 0, kBlock, buffer), EFI_NO_MEDIA);

  // The new medium is a single block of 0x42.
  disk.InsertMedia(std::vector<uint8_t>(kBlock, 0x42));
  EXPECT_TRUE(bio->Media->MediaPresent);
  EXPECT_NE(bio->Media->MediaId, old_id);
  // A stale ID gets EFI_MEDIA_CHANGED even though the block exists, so a caller cannot take the
  // new medium for the old one.
  EXPECT_EQ(bio->ReadBlocks(bio, old_id, 0, kBlock, buffer), EFI_MEDIA_CHANGED);
  ASSERT_EQ(bio->ReadBlocks(bio, bio->Media->MediaId, 0, kBlock, buffer), EFI_SUCCESS);
  EXPECT_EQ(buffer[0], 0x42);
  EXPECT_EQ(buffer[kBlock - 1], 0x42);
}

TEST(BlockDevice, ReadOnlyMediumRefusesWritesAndKeepsItsBytes) {
  hostsim::Platform platform;
  auto config = DiskConfig(0);
  config.read_only = true;
  BlockDevice &disk = platform.Add<BlockDevice>(config);
  EFI_BLOCK_IO_PROTOCOL *bio = disk.BlockIo();
  EFI_DISK_IO_PROTOCOL *dio = disk.DiskIo();
  std::vector<uint8_t> zeros(kBlock, 0);
  EXPECT_EQ(bio->WriteBlocks(bio, bio->Media->MediaId, 0, kBlock, zeros.data()), EFI_WRITE_PROTECTED);
  // The four bytes lie inside a block. Disk I/O must refuse such a partial write just as Block I/O
  // refuses whole blocks.
  EXPECT_EQ(dio->WriteDisk(dio, bio->Media->MediaId, 10, 4, zeros.data()), EFI_WRITE_PROTECTED);
  EXPECT_EQ(disk.ReadBack(0, kBlock * kBlocks), Pattern(kBlock * kBlocks, 3));
  // Refused writes are not counted.
  EXPECT_EQ(disk.WriteCount(), 0u);
}

TEST(BlockDevice, ImageFileIsNeverWrittenWritesGoToTheOverlay) {
  host_test::TestTempDir temp;
  const std::string name = (temp.path() / "disk.img").string();
  std::vector<uint8_t> image = Pattern(kBlock * 4 + 100, 9);  // a trailing partial block is not medium
  std::ofstream(name, std::ios::binary).write(reinterpret_cast<const char *>(image.data()),
                                              static_cast<std::streamsize>(image.size()));
  {
    // The platform lives in this inner scope so that it is destroyed before the file is read
    // again; a write made on teardown would show too.
    hostsim::Platform platform;
    BlockDevice::Config config;
    config.device_path = storage_test::SataPath();
    config.image_file = name;
    BlockDevice &disk = platform.Add<BlockDevice>(config);
    EFI_BLOCK_IO_PROTOCOL *bio = disk.BlockIo();
    // The file has 4 * 512 + 100 = 2148 bytes, which gives blocks 0 to 3. No geometry is set in
    // the config.
    EXPECT_EQ(bio->Media->LastBlock, 3u);
    std::vector<uint8_t> block(kBlock, 0x77);
    ASSERT_EQ(bio->WriteBlocks(bio, bio->Media->MediaId, 2, kBlock, block.data()), EFI_SUCCESS);
    std::vector<uint8_t> back(kBlock * 4);
    ASSERT_EQ(bio->ReadBlocks(bio, bio->Media->MediaId, 0, back.size(), back.data()), EFI_SUCCESS);
    // Blocks 0 and 1 still come from the image while block 2 comes from the overlay, all in one
    // read.
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 2 * kBlock, image.begin()));
    EXPECT_TRUE(std::all_of(back.begin() + 2 * kBlock, back.begin() + 3 * kBlock, [](uint8_t b) { return b == 0x77; }));
  }
  std::ifstream in(name, std::ios::binary);
  std::vector<uint8_t> after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Compares the whole file, the 100 trailing bytes included.
  EXPECT_EQ(after, image);
}

TEST(DiskIo, ReadsAndWritesAnyByteRangeOnTheMedium) {
  hostsim::Platform platform;
  BlockDevice &disk = platform.Add<BlockDevice>(DiskConfig(16));
  EFI_DISK_IO_PROTOCOL *dio = disk.DiskIo();
  UINT32 id = disk.BlockIo()->Media->MediaId;
  std::vector<uint8_t> want = Pattern(kBlock * kBlocks, 3);

  uint8_t got[700];
  ASSERT_EQ(dio->ReadDisk(dio, id, 300, sizeof got, got), EFI_SUCCESS);  // crosses two block edges, odd buffer
  EXPECT_EQ(0, std::memcmp(got, want.data() + 300, sizeof got));

  const uint8_t patch[3] = {1, 2, 3};
  // Starts at byte 511, so it changes the last byte of block 0 and the first two of block 1. The
  // rest of both blocks must survive. The cast is needed because WriteDisk takes a pointer to
  // non-const data.
  ASSERT_EQ(dio->WriteDisk(dio, id, kBlock - 1, 3, const_cast<uint8_t *>(patch)), EFI_SUCCESS);
  std::copy(patch, patch + 3, want.begin() + kBlock - 1);
  EXPECT_EQ(disk.ReadBack(0, want.size()), want);

  const UINT64 end = kBlock * kBlocks;
  // Ends exactly at byte 8192, the end of the medium; the next line asks for one byte more.
  EXPECT_EQ(dio->ReadDisk(dio, id, end - 4, 4, got), EFI_SUCCESS);
  EXPECT_EQ(dio->ReadDisk(dio, id, end - 4, 5, got), EFI_INVALID_PARAMETER);
  // The offset plus 4 wraps round to 1, so the range must not be judged by that sum alone.
  EXPECT_EQ(dio->ReadDisk(dio, id, ~0ull - 2, 4, got), EFI_INVALID_PARAMETER);
  EXPECT_EQ(dio->ReadDisk(dio, id + 1, 0, 4, got), EFI_MEDIA_CHANGED);
}

// StartComponents creates the handle. The interfaces found there must be the same objects the
// accessors return, so what the other tests check also holds for code that looks up the protocols.
TEST(BlockDevice, StartInstallsPathBlockIoAndDiskIoOnOneHandle) {
  hostsim::Platform platform;
  BlockDevice &disk = platform.Add<BlockDevice>(DiskConfig());
  platform.StartComponents();
  ASSERT_NE(disk.Handle(), nullptr);
  EFI_BOOT_SERVICES *bs = platform.BootServices();
  VOID *iface = nullptr;
  ASSERT_EQ(bs->HandleProtocol(disk.Handle(), &gEfiBlockIoProtocolGuid, &iface), EFI_SUCCESS);
  EXPECT_EQ(iface, disk.BlockIo());
  ASSERT_EQ(bs->HandleProtocol(disk.Handle(), &gEfiDiskIoProtocolGuid, &iface), EFI_SUCCESS);
  EXPECT_EQ(iface, disk.DiskIo());
  ASSERT_EQ(bs->HandleProtocol(disk.Handle(), &gEfiDevicePathProtocolGuid, &iface), EFI_SUCCESS);
  // Compared by content, over the length of the configured path.
  EXPECT_EQ(0, std::memcmp(iface, disk.DevicePath().data(), disk.DevicePath().size()));
  // Starting the device and looking up its protocols must leave no defect recorded on the
  // platform.
  EXPECT_TRUE(platform.Defects().empty());
}

}  // namespace
