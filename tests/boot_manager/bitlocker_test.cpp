// BitLocker detection: the boot sector mark, the MBR walk over crafted
// disks (positions from the disk checked against the medium), the match of
// an option to its fixed disk, and the platform state switched around the
// boot of such a disk.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "boot_manager/boot_hooks.h"
#include "tests/boot_manager/boot_fixture.h"
#include "boot_manager/bitlocker.h"
#include "hostsim/storage/block_device.h"
#include "hostsim/pi/pcd.h"
#include "hostsim/agents/platform_state.h"
#include "hostsim/storage/usb.h"
#include "platform/amt/pcd_tokens.h"
#include "services/platform_services.h"

namespace boot_test {
namespace {

// Checks BitLocker detection from the single sector up to a complete boot. BitLockerSector
// supplies the bytes the detector accepts; MemoryDisk serves them to the partition table walk and
// logs the requests, while DiskConfig places them on a simulated disk for the tests that start
// from a load option. The later tests boot such options through BootLoadOption and look at what
// happened around the image: the platform state during and after it, and the USB controllers
// connected before it. A disk must be added while the platform is being built, before the option
// is made and booted.
Bytes BitLockerSector() {
  Bytes sector(512, 0);
  sector[0] = 0xEB;
  sector[1] = 0x58;
  sector[2] = 0x90;
  std::memcpy(sector.data() + 3, "-FVE-FS-", 8);
  sector[11] = 0x00;  // 512 bytes per sector
  sector[12] = 0x02;
  sector[13] = 8;
  sector[21] = 0xF8;  // media descriptor: not one of the zero fields
  sector[510] = 0x55;
  sector[511] = 0xAA;
  return sector;
}

TEST(IsBitLockerBootSector, NeedsTheMarkAndItsZeroFields) {
  EXPECT_TRUE(IsBitLockerBootSector(BitLockerSector().data()));
  EXPECT_FALSE(IsBitLockerBootSector(nullptr));
  Bytes ntfs = BitLockerSector();
  std::memcpy(ntfs.data() + 3, "NTFS    ", 8);
  EXPECT_FALSE(IsBitLockerBootSector(ntfs.data()));
  // Each field that must be zero, spoiled on its own.
  for (size_t offset : {14, 15, 16, 17, 18, 19, 20, 22, 23, 32, 33, 34, 35}) {
    Bytes sector = BitLockerSector();
    sector[offset] = 1;
    EXPECT_FALSE(IsBitLockerBootSector(sector.data())) << "byte " << offset;
  }
  // Bytes next to them are not looked at.
  for (size_t offset : {13, 21, 24, 31, 36}) {
    Bytes sector = BitLockerSector();
    sector[offset] = 0x5A;
    EXPECT_TRUE(IsBitLockerBootSector(sector.data())) << "byte " << offset;
  }
}

// A block device over a vector that records every block asked for.
struct MemoryDisk {
  // The protocol has to stay the first member: Read receives only a pointer to it and casts that
  // back to Device to reach the owner.
  struct Device {
    EFI_BLOCK_IO_PROTOCOL protocol;
    MemoryDisk *owner;
  };
  // The device keeps pointers to this object and to its media, so a disk must not be copied or
  // moved once built. The block count must be at least 1, or LastBlock wraps.
  MemoryDisk(uint32_t block_size, uint64_t blocks) : bytes(block_size * blocks, 0) {
    media.MediaId = 7;
    media.MediaPresent = TRUE;
    media.BlockSize = block_size;
    media.LastBlock = blocks - 1;
    device.protocol.Revision = 0x00010000;
    device.protocol.Media = &media;
    device.protocol.ReadBlocks = &Read;
    device.owner = this;
  }
  static EFI_STATUS EFIAPI Read(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN Size, VOID *Buffer) {
    MemoryDisk *self = reinterpret_cast<Device *>(This)->owner;
    // Logged before any check, so that refused requests show up in the list too.
    self->asked.push_back(Lba);
    if (!self->media.MediaPresent) return EFI_NO_MEDIA;
    if (MediaId != self->media.MediaId) return EFI_MEDIA_CHANGED;
    const uint64_t bs = self->media.BlockSize;
    // The test of Lba comes before the subtraction, which would wrap for a block past the end.
    // With LastBlock 4095 a read of one block at 4095 passes (1 > 1 is false), while two blocks
    // there are refused (2 > 1).
    if (Size % bs != 0 || Lba > self->media.LastBlock || Size / bs > self->media.LastBlock - Lba + 1) {
      self->off_medium = true;
      return EFI_INVALID_PARAMETER;
    }
    std::memcpy(Buffer, self->bytes.data() + Lba * bs, Size);
    return EFI_SUCCESS;
  }
  // Entries are numbered 0 to 3 and take 16 bytes each from offset 446. Entry 2 begins at 478,
  // with its type at 482 and its start at 486. A start of 0 still gets the type byte, so such an
  // entry is empty only by its start.
  void SetStart(int entry, uint32_t lba) {
    uint8_t *record = bytes.data() + 446 + 16 * entry;
    record[4] = 0x07;
    std::memcpy(record + 8, &lba, 4);
    bytes[510] = 0x55;
    bytes[511] = 0xAA;
  }
  // The position counts blocks of this disk, not 512-byte sectors: block 10 of a 4096-byte disk is
  // byte 40960. There is no bounds check, so the caller keeps the sector inside the medium.
  void Put(uint64_t lba, const Bytes &sector) {
    std::memcpy(bytes.data() + lba * media.BlockSize, sector.data(), sector.size());
  }
  EFI_BLOCK_IO_PROTOCOL *BlockIo() { return &device.protocol; }

  Bytes bytes;
  EFI_BLOCK_IO_MEDIA media{};
  Device device{};
  std::vector<EFI_LBA> asked;
  bool off_medium = false;
};

struct TableCase {
  const char *name;
  uint32_t block_size;
  std::vector<uint32_t> starts;  // the four entries
  std::vector<uint64_t> bitlocker_at;
  bool media_present;
  bool expected;
};

class PartitionTableTest : public BootTest, public ::testing::WithParamInterface<TableCase> {};

TEST_P(PartitionTableTest, FindsTheBootSectorWithinTheMediumOnly) {
  const TableCase &c = GetParam();
  Boot();
  MemoryDisk disk(c.block_size, 4096);
  // The sectors go in before the table. WholeDiskVolume puts one at block 0, and writing it last
  // would wipe the partition entries with its zeros.
  for (uint64_t lba : c.bitlocker_at) disk.Put(lba, BitLockerSector());
  for (size_t i = 0; i < c.starts.size(); ++i) disk.SetStart(static_cast<int>(i), c.starts[i]);
  disk.media.MediaPresent = c.media_present;

  EXPECT_EQ(PartitionTableHasBitLocker(disk.BlockIo()), c.expected);
  EXPECT_FALSE(disk.off_medium) << "a block past the medium was asked for";
  // off_medium stays false when the read ends early for want of a medium, so the logged positions
  // are checked as well.
  for (EFI_LBA lba : disk.asked) EXPECT_LE(lba, disk.media.LastBlock);
}

// The disks have 4096 blocks, so 4095 is the last valid start and 4096 the first invalid one.
// StartsPastTheMedium needs the walk to skip two bad entries and still reach the good third. In
// LargeBlocks the start counts 4096-byte blocks.
INSTANTIATE_TEST_SUITE_P(
    Disks, PartitionTableTest,
    ::testing::Values(
        TableCase{"BitLockerInThirdPartition", 512, {2048, 3000, 3500, 0}, {3500}, true, true},
        TableCase{"PlainPartitions", 512, {2048, 3000, 0, 0}, {}, true, false},
        // Four nonzero starts, none of them BitLocker: sector 0 itself is tested.
        TableCase{"WholeDiskVolume", 512, {100, 200, 300, 400}, {0}, true, true},
        TableCase{"StartsPastTheMedium", 512, {0xFFFFFFF0u, 4096, 4095, 0}, {4095}, true, true},
        TableCase{"OnlyStartsPastTheMedium", 512, {0xFFFFFFF0u, 4096, 0x80000000u, 0x7FFFFFFFu}, {}, true, false},
        TableCase{"LargeBlocks", 4096, {10, 0, 0, 0}, {10}, true, true},
        TableCase{"NoMedium", 512, {2048, 0, 0, 0}, {2048}, false, false}),
    [](const auto &info) { return std::string(info.param.name); });

// A block of 256 bytes cannot hold a boot sector. The mark is placed in block 0 all the same, and
// the empty log shows that the size is refused before anything is read.
TEST_F(BootTest, PartitionTableWithSmallBlocksOrNothingIsFalse) {
  Boot();
  EXPECT_FALSE(PartitionTableHasBitLocker(nullptr));
  MemoryDisk disk(256, 16);
  const Bytes sector = BitLockerSector();
  disk.Put(0, Bytes(sector.begin(), sector.begin() + 256));
  EXPECT_FALSE(PartitionTableHasBitLocker(disk.BlockIo()));
  EXPECT_TRUE(disk.asked.empty());
}

// Differs from kVolume only in the SATA port, 1 instead of 0, so the disk and the loader's volume
// share a controller but not a path.
constexpr char kBitLockerDisk[] = "PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x1,0xFFFF,0x0)";

hostsim::BlockDevice::Config DiskConfig(const std::string &path, bool bitlocker, bool removable) {
  hostsim::BlockDevice::Config config;
  config.name = "bitlocker disk";
  config.device_path = Path(path);
  config.blocks = 4096;
  config.removable = removable;
  // Just long enough for blocks 0 to 2048: the table in the first and the partition's boot sector
  // in the last.
  config.contents.assign(512 * 2049, 0);
  uint32_t start = 2048;
  std::memcpy(config.contents.data() + 446 + 8, &start, 4);
  config.contents[446 + 4] = 0x07;
  config.contents[510] = 0x55;
  config.contents[511] = 0xAA;
  if (bitlocker) {
    Bytes sector = BitLockerSector();
    std::copy(sector.begin(), sector.end(), config.contents.begin() + 512 * 2048);
  }
  return config;
}

// A BBS node for a hard disk named HD, followed by the device path of the disk itself. The match
// to a disk has to come from that second part.
Bytes LegacyPath(const std::string &disk) {
  Bytes body = {0x02, 0x00, 0x00, 0x00, 'H', 'D', 0};
  Bytes path = option_test::Node(BBS_DEVICE_PATH, BBS_BBS_DP, body);
  option_test::Append(path, Path(disk));
  return path;
}

struct TargetCase {
  const char *name;
  bool bitlocker;
  bool removable;
  bool legacy;
  std::string option_disk;
  bool expected;
};

class TargetDiskTest : public BootTest, public ::testing::WithParamInterface<TargetCase> {};

TEST_P(TargetDiskTest, OnlyTheFixedDiskTheOptionNamesCounts) {
  const TargetCase &c = GetParam();
  Boot(BasePlatform(), [&](hostsim::Platform &p) {
    p.Add<hostsim::BlockDevice>(DiskConfig(kBitLockerDisk, c.bitlocker, c.removable));
  });
  LoadOption *option = c.legacy ? Option(LegacyPath(c.option_disk)) : Option(c.option_disk + "/\\EFI\\OS\\loader.efi");

  EXPECT_EQ(TargetDiskHasBitLocker(option, ClassifyBootTarget(option)), c.expected);
}

// RemovableDisk and the two cases on another disk do hold a BitLocker sector, so their false must
// come from the removable flag or from the path, not from the contents.
INSTANTIATE_TEST_SUITE_P(
    Options, TargetDiskTest,
    ::testing::Values(TargetCase{"UefiOptionOnTheDisk", true, false, false, kBitLockerDisk, true},
                      TargetCase{"LegacyOptionOnTheDisk", true, false, true, kBitLockerDisk, true},
                      TargetCase{"RemovableDisk", true, true, false, kBitLockerDisk, false},
                      TargetCase{"DiskWithoutBitLocker", false, false, false, kBitLockerDisk, false},
                      TargetCase{"OptionOnAnotherDisk", true, false, false, kVolume, false},
                      TargetCase{"LegacyOptionOnAnotherDisk", true, false, true, kVolume, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(BootTest, NoRecordOrPathHasNoBitLocker) {
  Boot();
  EXPECT_FALSE(TargetDiskHasBitLocker(nullptr, ClassifyBootTarget(nullptr)));
  LoadOption option{};
  EXPECT_FALSE(TargetDiskHasBitLocker(&option, ClassifyBootTarget(&option)));
}

// The platform state around the boot of a BitLocker disk: the loader's
// volume lies under a controller whose disk holds BitLocker.
struct StateCase {
  const char *name;
  std::string factory_flags;  // hex; empty = no variable
  bool token;
  bool get_fails;
  bool bitlocker;
  std::vector<UINT32> sets;
  UINT32 while_running;
};

class PlatformStateTest : public BootTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(PlatformStateTest, SwitchedToTwoForTheImageAndBackAfter) {
  const StateCase &c = GetParam();
  json description = BasePlatform();
  description["platform_state"] = {{"state", 5u}, {"get_fails", c.get_fails}};
  description["pcd"] = json::array({{{"token", PCD_TOKEN_BITLOCKER_PLATFORM_STATE}, {"value", c.token}}});
  if (!c.factory_flags.empty()) {
    description["variables"].push_back(
        {{"name", "FactoryConfigFlags"}, {"guid", "20AB3EB1-3C8F-4A4C-B87E-372426066D97"}, {"data", c.factory_flags}});
  }
  Boot(description, [&](hostsim::Platform &p) {
    // This path is the leading part of the loader's own path, so the option lies beneath the disk
    // and matches it, although the loader is read from the separate SATA volume.
    p.Add<hostsim::BlockDevice>(DiskConfig("PciRoot(0x0)/Pci(0x17,0x0)", c.bitlocker, false));
  });
  // A value no case expects, so a loader that never ran cannot pass for one that saw the right
  // state.
  UINT32 state_while_running = 0xFFFFFFFF;
  during_ = [&] { state_while_running = P().Get<hostsim::PlatformState>().State(); };
  LoadOption *option = Option(kLoaderPath);

  BootLoadOption(option);

  EXPECT_TRUE(seen_.ran);
  EXPECT_EQ(state_while_running, c.while_running);
  EXPECT_EQ(P().Get<hostsim::PlatformState>().Sets(), c.sets);
  // The loader exits with a text, which the option then holds as pool memory. It has to be freed
  // before the fixture's leak check.
  FreeExitData(option);
}

// Two digits make a byte: 38 zeros fill bytes 0 to 18 and the 01 lands in byte 19, for 20 bytes in
// total.
const std::string kFactoryMode = std::string(38, '0') + "01";  // byte 19 set
// Ends in 01 like the string above, but that is byte 18, so there is no byte 19 to find set.
const std::string kShortFlags = std::string(36, '0') + "01";   // 19 bytes

// The switch needs the token, byte 19 of the flags and a BitLocker disk together; the last five
// cases each take one of these away. When the old state cannot be read, the switch to 2 still
// happens and 0 is written afterwards.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlatformStateTest,
    ::testing::Values(StateCase{"FactoryModeBitLocker", kFactoryMode, true, false, true, {2, 5}, 2},
                      StateCase{"GetFailsRestoresZero", kFactoryMode, true, true, true, {2, 0}, 2},
                      StateCase{"TokenOff", kFactoryMode, false, false, true, {}, 5},
                      StateCase{"NotFactoryMode", std::string(40, '0'), true, false, true, {}, 5},
                      StateCase{"ShortFlags", kShortFlags, true, false, true, {}, 5},
                      StateCase{"NoFlags", "", true, false, true, {}, 5},
                      StateCase{"NoBitLocker", kFactoryMode, true, false, false, {}, 5}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace boot_test

namespace boot_test {
namespace {

// The USB host controllers connected once for a BitLocker boot that the
// platform requested.
struct UsbCase {
  const char *name;
  bool request;     // CMOS 0x6B bit 0
  bool token;       // 323 before the boot
  bool controller;  // a USB host controller is present
  bool bitlocker;
  bool token_after;
  bool connected;
};

class BitLockerUsbTest : public BootTest, public ::testing::WithParamInterface<UsbCase> {};

TEST_P(BitLockerUsbTest, ConnectsTheControllersOnceAndSetsTheToken) {
  const UsbCase &c = GetParam();
  json description = BasePlatform();
  description["cmos"] = {{"0x6B", c.request ? "0x01" : "0x00"}};
  description["pcd"] = json::array({{{"token", PCD_TOKEN_BITLOCKER_USB_CONNECTED}, {"value", c.token}}});
  if (c.controller) {
    // The stick on port 3 is the probe: the test takes a handle for it as the sign that the
    // controller was connected.
    description["devices"] = json::array({{{"kind", "usb_controller"},
                                           {"name", "xhci"},
                                           {"pci_device", "0x14"},
                                           {"devices", json::array({{{"port", 3u},
                                                                     {"name", "stick"},
                                                                     {"vendor_id", "0x0781"},
                                                                     {"product_id", "0x5567"}}})}}});
  }
  Boot(description, [&](hostsim::Platform &p) {
    p.Add<hostsim::BlockDevice>(DiskConfig("PciRoot(0x0)/Pci(0x17,0x0)", c.bitlocker, false));
  });
  LoadOption *option = Option(kLoaderPath);

  BootLoadOption(option);

  EXPECT_TRUE(seen_.ran);
  EXPECT_EQ(PcdGetBool(PCD_TOKEN_BITLOCKER_USB_CONNECTED), c.token_after);
  // The controller model is asked for only in cases that added one.
  if (c.controller) {
    EXPECT_EQ(P().Get<hostsim::UsbHostController>().DeviceHandle(3) != nullptr, c.connected);
  }
  FreeExitData(option);
}

// Without a controller the token stays false even though the boot was requested and the disk has
// BitLocker, so it records a connection made, not merely a request seen.
INSTANTIATE_TEST_SUITE_P(
    Cases, BitLockerUsbTest,
    ::testing::Values(UsbCase{"RequestedBitLockerBoot", true, false, true, true, true, true},
                      UsbCase{"NotRequested", false, false, true, true, false, false},
                      UsbCase{"NoBitLocker", true, false, true, false, false, false},
                      UsbCase{"ConnectedBefore", true, true, true, true, true, false},
                      UsbCase{"NoController", true, false, false, true, false, false}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace boot_test

namespace boot_test {
namespace {

TEST_F(BootTest, ShortFormHardDrivePathIsExpandedToItsDisk) {
  json description = BasePlatform();
  description["devices"] = json::array({{{"kind", "disk"},
                                         {"name", "windows"},
                                         {"path", kBitLockerDisk},
                                         {"blocks", 8192u},
                                         {"scheme", "mbr"},
                                         {"signature", "0x12345678"},
                                         {"partitions", json::array({{{"start", 2048u}, {"size", 4096u}, {"os_type", "0x07"}}})}}});
  Boot(description);
  hostsim::BlockDevice &disk = P().Get<hostsim::BlockDevice>();
  Bytes sector = BitLockerSector();
  ASSERT_EQ(disk.BlockIo()->WriteBlocks(disk.BlockIo(), disk.BlockIo()->Media->MediaId, 2048, sector.size(),
                                        sector.data()),
            EFI_SUCCESS);
  LoadOption *short_form = Option("HD(1,MBR,0x12345678,0x800,0x1000)/\\EFI\\Microsoft\\Boot\\bootmgfw.efi");
  LoadOption *other = Option("HD(1,MBR,0x0BADF00D,0x800,0x1000)/\\EFI\\Microsoft\\Boot\\bootmgfw.efi");

  EXPECT_TRUE(TargetDiskHasBitLocker(short_form, ClassifyBootTarget(short_form)));
  EXPECT_FALSE(TargetDiskHasBitLocker(other, ClassifyBootTarget(other)));
}

}  // namespace
}  // namespace boot_test

namespace boot_test {
namespace {

UINT32 gStateDuringLegacyBoot = 0;
VOID LegacyBootSeeingState(const BootRequest &Request) {
  LoadOption *Option = Request.Option;
  gStateDuringLegacyBoot = hostsim::Platform::Current().Get<hostsim::PlatformState>().State();
  Option->Status = EFI_SUCCESS;
}

TEST_F(BootTest, LegacyBootOfABitLockerDiskRunsInStateTwoAndPutsItBack) {
  json description = BasePlatform();
  description["platform_state"] = {{"state", 5u}};
  description["pcd"] = json::array({{{"token", PCD_TOKEN_BITLOCKER_PLATFORM_STATE}, {"value", true}}});
  description["variables"].push_back({{"name", "FactoryConfigFlags"},
                                      {"guid", "20AB3EB1-3C8F-4A4C-B87E-372426066D97"},
                                      {"data", std::string(38, '0') + "01"}});
  Boot(description, [](hostsim::Platform &p) {
    p.Add<hostsim::BlockDevice>(DiskConfig(kBitLockerDisk, true, false));
  });
  RegisterBootHooks(BootHooks{.LegacyBoot = &LegacyBootSeeingState});
  gStateDuringLegacyBoot = 0;
  LoadOption *option = Option(LegacyPath(kBitLockerDisk));

  BootLoadOption(option);

  EXPECT_EQ(option->Status, EFI_SUCCESS);
  EXPECT_EQ(gStateDuringLegacyBoot, 2u);
  EXPECT_EQ(P().Get<hostsim::PlatformState>().Sets(), (std::vector<UINT32>{2, 5}));
}

}  // namespace
}  // namespace boot_test
