// The OS recovery boot on the host platform: the NTFS record arithmetic and
// the label search, the discovery verdict, the handle variables read back,
// and the GPT, MBR and locked-drive recoveries on the disks that
// scripts/make_media.sh makes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot_manager/boot_hooks.h"
#include "hostsim/images/images.h"
#include "hostsim/core/system_reset.h"
#include "hostsim/hardware/physical_memory.h"
#include "hostsim/pi/legacy_bios.h"
#include "hostsim/pi/legacy_region.h"
#include "hostsim/storage/storage_security.h"
#include "platform/amt/oem_variables.h"
#include "platform/protocols/block_io.h"
#include "platform/protocols/simple_file_system.h"
#include "boot_manager/boot_execution.h"
#include "legacy/legacy_boot.h"
#include "recovery/gpt_recovery.h"
#include "recovery/locked_drive.h"
#include "recovery/mbr_recovery.h"
#include "recovery/os_recovery.h"
#include "recovery/recovery_mailbox.h"
#include "services/connect.h"
#include "support/status.h"
#include "tests/common/host_fixture.h"
#include "tests/common/media.h"
#include "tests/legacy/legacy_fixture.h"

namespace {

using json = nlohmann::json;

// ---- The volume record's position ---------------------------------------------

struct RecordCase {
  // One boot sector with the medium's limit, and what LocateNtfsVolumeRecord must answer. For a
  // failing status the expected block and size are both 0.
  const char *name;
  uint16_t bytes_per_sector;
  uint8_t sectors_per_cluster;
  uint64_t mft_cluster;
  uint16_t record_value;  // the 16 bits at byte 0x40
  uint64_t start;
  uint64_t last_block;
  EFI_STATUS status;
  uint64_t block;
  uint64_t size;
};

// The volume record is record 3 of the file table, so its block is start + mft_cluster *
// sectors_per_cluster + 3 * record size / bytes_per_sector. From 0x80 up to 0xFF the record value
// is a negative power of two: 0xF6 is -10, so 2^10 = 1024 bytes, and 3 * 1024 / 512 gives the 6 in
// the first row. Sizes of 0 or above 4 MiB give EFI_NOT_FOUND, while zero sector or cluster sizes
// give EFI_INVALID_PARAMETER. In the wrapping rows last_block is the largest number, so a range
// check on the wrapped sum would not catch them: 2^61 * 8 is 2^64, which wraps to 0.
const RecordCase kRecordCases[] = {
    {"usual_1024_byte_records", 512, 8, 786432, 0xF6, 2048, 1ull << 32, EFI_SUCCESS, 2048 + 6291456 + 6, 1024},
    {"zero_sectors_per_cluster", 512, 0, 4, 0xF6, 2048, 1ull << 32, EFI_INVALID_PARAMETER, 0, 0},
    {"zero_bytes_per_sector", 0, 8, 4, 0xF6, 2048, 1ull << 32, EFI_INVALID_PARAMETER, 0, 0},
    {"zero_bytes_per_sector_with_clusters", 0, 8, 4, 0x01, 2048, 1ull << 32, EFI_INVALID_PARAMETER, 0, 0},
    // Below 0x80 the value counts clusters: one cluster of 8 x 512 bytes.
    {"one_cluster_per_record", 512, 8, 4, 0x01, 2048, 1ull << 32, EFI_SUCCESS, 2048 + 32 + 24, 4096},
    {"two_clusters_per_record", 4096, 1, 10, 0x02, 100, 1ull << 32, EFI_SUCCESS, 100 + 10 + 6, 8192},
    {"zero_clusters_per_record", 512, 8, 4, 0x00, 2048, 1ull << 32, EFI_NOT_FOUND, 0, 0},
    {"clusters_over_4_mib", 512, 128, 4, 0x7F, 2048, 1ull << 32, EFI_NOT_FOUND, 0, 0},
    {"largest_power_of_two", 512, 8, 4, 0xEA, 0, 1ull << 32, EFI_SUCCESS, 32 + 3 * 8192, 4ull << 20},
    {"power_of_two_over_4_mib", 512, 8, 4, 0xE9, 0, 1ull << 32, EFI_NOT_FOUND, 0, 0},
    {"power_of_two_2_to_128", 512, 8, 4, 0x80, 0, 1ull << 32, EFI_NOT_FOUND, 0, 0},
    {"sixteen_bit_value_above_0xff", 512, 8, 4, 0x01F6, 0, 1ull << 32, EFI_NOT_FOUND, 0, 0},
    {"record_past_the_last_block", 512, 8, 786432, 0xF6, 2048, 6293509, EFI_NOT_FOUND, 0, 0},
    {"record_on_the_last_block", 512, 8, 786432, 0xF6, 2048, 6293510, EFI_SUCCESS, 6293510, 1024},
    // Cluster numbers near 2^64: the products and sums must not wrap into
    // small block numbers.
    {"cluster_times_sectors_wraps", 512, 8, 1ull << 61, 0xF6, 0, ~0ull, EFI_NOT_FOUND, 0, 0},
    {"start_plus_table_wraps_to_zero", 512, 1, ~0ull - 2047, 0xF6, 2048, ~0ull, EFI_NOT_FOUND, 0, 0},
    {"record_offset_wraps", 512, 1, ~0ull - 4, 0xF6, 0, ~0ull, EFI_NOT_FOUND, 0, 0},
};

class RecordTest : public ::testing::TestWithParam<RecordCase> {};

TEST_P(RecordTest, LocatesTheVolumeRecordWithinTheMedium) {
  const RecordCase &c = GetParam();
  std::vector<uint8_t> sector(512, 0);
  // memcpy is used because the 16-bit field starts at the odd offset 0x0B. The values are stored
  // in the host's byte order, which has to be little-endian to match the disk format.
  std::memcpy(&sector[0x0B], &c.bytes_per_sector, 2);
  sector[0x0D] = c.sectors_per_cluster;
  std::memcpy(&sector[0x30], &c.mft_cluster, 8);
  // Writes both bytes at 0x40 and 0x41, so the 0x01F6 row can show that the upper byte is not
  // ignored: the low byte alone would be the valid 0xF6.
  std::memcpy(&sector[0x40], &c.record_value, 2);
  EFI_BLOCK_IO_MEDIA media{};
  media.BlockSize = 512;
  media.LastBlock = c.last_block;
  // Apart from Media the protocol stays zeroed, so its read function is null. Locating the record
  // must be pure arithmetic on the sector already in memory.
  EFI_BLOCK_IO_PROTOCOL block_io{};
  block_io.Media = &media;
  // A start value that no row expects. The failing rows expect 0, so the function has to clear
  // both outputs and not just leave them alone.
  EFI_LBA block = 77;
  UINTN size = 77;
  EXPECT_EQ(LocateNtfsVolumeRecord(&block_io, sector.data(), c.start, &block, &size), c.status);
  EXPECT_EQ(block, c.block);
  EXPECT_EQ(size, c.size);
}

INSTANTIATE_TEST_SUITE_P(Cases, RecordTest, ::testing::ValuesIn(kRecordCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The parameterized cases run under the prefixed name Cases/RecordTest, so a plain test can share
// the suite name. Each call leaves out one pointer and passes the others.
TEST(RecordTest, MissingArgumentsAreInvalid) {
  std::vector<uint8_t> sector(512, 0);
  EFI_BLOCK_IO_MEDIA media{};
  EFI_BLOCK_IO_PROTOCOL block_io{};
  block_io.Media = &media;
  EFI_LBA block = 0;
  UINTN size = 0;
  EXPECT_EQ(LocateNtfsVolumeRecord(&block_io, nullptr, 0, &block, &size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(LocateNtfsVolumeRecord(nullptr, sector.data(), 0, &block, &size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(LocateNtfsVolumeRecord(&block_io, sector.data(), 0, nullptr, &size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(LocateNtfsVolumeRecord(&block_io, sector.data(), 0, &block, nullptr), EFI_INVALID_PARAMETER);
}

// ---- The label search ---------------------------------------------------------

std::vector<uint8_t> LabelBytes() {
  const char16_t text[] = u"QV_RECOVERY";
  const auto *p = reinterpret_cast<const uint8_t *>(text);
  // sizeof counts the terminating NUL: 11 characters and the NUL at 2 bytes each make 24 bytes.
  // The NUL is part of what is searched for.
  return std::vector<uint8_t>(p, p + sizeof text);
}

TEST(LabelTest, FoundAtAnyOffsetWhereItFits) {
  const std::vector<uint8_t> label = LabelBytes();
  ASSERT_EQ(label.size(), RECOVERY_LABEL_SIZE);
  // The odd offsets 1 and 383 show that the search goes byte by byte and not in 16-bit steps. 1000
  // is the last offset at which 24 bytes fit into 1024.
  for (size_t at : {size_t{0}, size_t{1}, size_t{383}, size_t{1024 - 24}}) {
    // Filled with a nonzero byte, so the NUL that completes the match can come only from the
    // copied label.
    std::vector<uint8_t> record(1024, 0x20);
    std::copy(label.begin(), label.end(), record.begin() + at);
    EXPECT_TRUE(ContainsRecoveryLabel(record.data(), record.size())) << at;
  }
}

TEST(LabelTest, NotFoundInTheLastTwentyThreeBytesOrWithoutItsNul) {
  std::vector<uint8_t> label = LabelBytes();
  // Puts the first 24 - cut bytes of the label at the very end of the record: 23 bytes for cut 1,
  // a single byte for cut 23. A search that ran on past the given size to complete the match would
  // be reading outside the buffer.
  for (size_t cut = 1; cut <= 23; ++cut) {
    std::vector<uint8_t> record(1024, 0x20);
    std::copy(label.begin(), label.end() - static_cast<long>(cut), record.end() - static_cast<long>(24 - cut));
    EXPECT_FALSE(ContainsRecoveryLabel(record.data(), record.size())) << cut;
  }
  // Changes the upper byte of the terminating 16-bit NUL. The record around it is zero this time,
  // and the label must still not match.
  label.back() = 'X';  // "QV_RECOVERY" followed by another character
  std::vector<uint8_t> record(1024, 0);
  std::copy(label.begin(), label.end(), record.begin() + 100);
  EXPECT_FALSE(ContainsRecoveryLabel(record.data(), record.size()));
  // With an unsigned length, 23 - 24 would wrap to a huge number of offsets, so a size below the
  // label's has to be refused first.
  EXPECT_FALSE(ContainsRecoveryLabel(record.data(), 23));
  EXPECT_FALSE(ContainsRecoveryLabel(nullptr, 1024));
}

// ---- The discovery verdict ----------------------------------------------------

struct DiscoveryCase {
  const char *name;
  std::vector<uint8_t> response;
  size_t transferred;  // 0: the whole response
  // The function's return value: whether the response could be evaluated. A well-formed response
  // without the locking feature is readable and simply not locked.
  bool readable;
  bool locked;
};

// The verdict follows from these two flags together: one without the other counts as not locked.
std::vector<uint8_t> Locking(bool supported, bool enabled) {
  hostsim::LockingFeature f;
  f.supported = supported;
  f.enabled = enabled;
  return hostsim::Level0DiscoveryResponse(&f);
}

std::vector<uint8_t> WithLength(std::vector<uint8_t> r, uint32_t length) {
  // The length is big-endian and does not count its own 4 bytes: 0x200 becomes 00 00 02 00 and
  // claims 516 bytes in all.
  r[0] = static_cast<uint8_t>(length >> 24);
  r[1] = static_cast<uint8_t>(length >> 16);
  r[2] = static_cast<uint8_t>(length >> 8);
  r[3] = static_cast<uint8_t>(length);
  return r;
}

std::vector<uint8_t> WithByte(std::vector<uint8_t> r, size_t at, uint8_t value) {
  r[at] = value;
  return r;
}

// The locking descriptor starts at byte 64, with its version in the upper half of byte 66 and its
// flags in byte 68. A header length of 64 covers 68 bytes, up to byte 67, so the flags are out of
// reach and the verdict is not locked; 65 covers byte 68 as well. The header itself takes 48
// bytes, so 47 are too few. Claiming more than was transferred makes the response unreadable.
std::vector<DiscoveryCase> DiscoveryCases() {
  return {
      {"locking_enabled", Locking(true, true), 0, true, true},
      {"locking_supported_not_enabled", Locking(true, false), 0, true, false},
      {"locking_enabled_not_supported", Locking(false, true), 0, true, false},
      {"no_locking_feature", hostsim::Level0DiscoveryResponse(nullptr), 0, true, false},
      {"descriptor_version_2", WithByte(Locking(true, true), 66, 0x20), 0, true, false},
      {"header_claims_more_than_sent", WithLength(Locking(true, true), 0x200), 0, false, false},
      {"transfer_shorter_than_header_claims", Locking(true, true), 68, false, false},
      {"shorter_than_the_header", Locking(true, true), 47, false, false},
      {"header_ends_before_the_flags", WithLength(Locking(true, true), 64), 0, true, false},
      {"header_covers_the_flags", WithLength(Locking(true, true), 65), 0, true, true},
  };
}

class DiscoveryTest : public ::testing::TestWithParam<DiscoveryCase> {};

TEST_P(DiscoveryTest, ReadsTheLockingFeature) {
  const DiscoveryCase &c = GetParam();
  // Any nonzero value reads as locked below, so the readable, unlocked rows pass only if the
  // function really writes FALSE.
  BOOLEAN locked = 7;
  const size_t size = c.transferred != 0 ? c.transferred : c.response.size();
  EXPECT_EQ(ReadDiscoveryVerdict(c.response.data(), size, &locked) != FALSE, c.readable);
  // For an unreadable response the verdict has no meaning and is not checked.
  if (c.readable) EXPECT_EQ(locked != FALSE, c.locked);
}

INSTANTIATE_TEST_SUITE_P(Cases, DiscoveryTest, ::testing::ValuesIn(DiscoveryCases()),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- On the host platform -----------------------------------------------------

constexpr const char *kSataPath = "PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x0,0xFFFF,0x0)";
constexpr const char *kSecondSataPath = "PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x1,0xFFFF,0x0)";

json Disk(const std::string &name, const std::string &path, const std::string &image) {
  // Cuts off the "media:" prefix by its length without comparing it, so callers must pass names
  // that begin with it: "media:gpt-disk.img" becomes "gpt-disk.img".
  const std::string file = image.substr(std::string("media:").size());
  return {{"kind", "disk"}, {"name", name}, {"path", path}, {"image", media_test::MediaPath(file)}};
}

class RecoveryTest : public host_test::HostTest {
 protected:
  // A platform with a SATA controller at 0x17 (PCI I/O), the CSM with the
  // entry of its port 0 disk, the legacy region and `devices`.
  void BootWith(json devices, json more = json::object()) {
    json d = more;
    d["devices"] = devices;
    d["pci_root_bridges"] = json::array({0});
    if (!d.contains("legacy_region")) d["legacy_region"] = json::object();
    if (d["legacy_region"].is_null()) d.erase("legacy_region");
    d["amt"]["pci_functions"] = json::array({{{"device", "0x17"}, {"function", 0}}});
    d["legacy_bios"] = {{"legacy_boot", {{"return", "EFI_DEVICE_ERROR"}}},
                        {"entries", json::array({{{"index", 1}, {"device_type", "Harddisk"}, {"device", 0x17},
                                                  {"ibv1", 0x10}, {"ibv2", 0xFFFF}}})}};
    d["variables"] = json::array(
        {{{"name", "BootOrder"}, {"data", {{"u16_list", {1}}}}},
         {{"name", "Boot0001"},
          {"data",
           {{"load_option",
             {{"attributes", 1}, {"description", "SATA disk"}, {"path", "BBS(HD,\"SATA disk\",0x0)"},
              {"optional_data", {{"u16_list", {1}}}}}}}}}});
    // The setup program's tables, enabled and empty: every option may boot.
    for (const json &v : legacy_test::SetupVariables(false, false, legacy_test::QvOrder({}, {}, {})))
      d["variables"].push_back(v);
    Boot(
        [this](hostsim::Platform &p) {
          p.Get<hostsim::Images>().Register("loader", media_test::FileBytes(kGrub),
                                            [this](hostsim::ImageContext &context) {
                                              started_.push_back(
                                                  host_test::Text(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(
                                                      static_cast<const void *>(context.LoadedImage()->FilePath))));
                                              std::vector<uint8_t> options = context.LoadOptions();
                                              options_.push_back(options);
                                              return EFI_LOAD_ERROR;
                                            });
        },
        d);
    IgnoreStatus(ConnectAllControllers());
    // As start-up registers it.
    RegisterBootHooks(BootHooks{.LegacyBoot = BootLegacyOption});
  }

  hostsim::LegacyRegionModel &Region() { return P().Get<hostsim::LegacyRegionModel>(); }
  bool HasVar(const std::u16string &name) { return Record(name, gQvVendorGuid) != nullptr; }
  uint64_t HandleVar(const std::u16string &name) {
    const hostsim::VariableRecord *r = Record(name, gQvVendorGuid);
    uint64_t v = 0;
    // A missing variable and one that is not 8 bytes long both read as 0, so a check for nonzero
    // also proves the size.
    if (r != nullptr && r->data.size() == 8) std::memcpy(&v, r->data.data(), 8);
    return v;
  }
  // True when StartOsRecovery ended the boot with a cold reset.
  bool StartEndsInColdReset() {
    // The host platform ends a boot by throwing BootEnded. Returning normally means the recovery
    // ran without a reset, and another kind of ending gives false as well.
    try {
      StartOsRecovery();
    } catch (const hostsim::BootEnded &ended) {
      return ended.reason == hostsim::BootEnded::Reason::Reset && ended.reset_type == EfiResetCold;
    }
    return false;
  }
  size_t LegacyBoots() { return P().Get<hostsim::LegacyBiosModel>().Boots().size(); }

  static constexpr const char *kGrub = "/usr/lib/grub/x86_64-efi/monolithic/grubx64.efi";
  std::vector<std::string> started_;
  std::vector<std::vector<uint8_t>> options_;
};

TEST_F(RecoveryTest, GptTriesTheMakersLoaderThenTheWindowsBootManagerWithRecoveryBcd) {
  BootWith(json::array({Disk("system disk", kSataPath, "media:gpt-recovery-qv.img")}));
  // The search is what writes the handle variable; StartOsRecovery reads it back. The tests
  // therefore call the two in this order.
  ASSERT_TRUE(IsOsRecoveryAvailable());
  EXPECT_NE(HandleVar(u"Gpt_OS_Recovery_Handle"), 0u);
  // Boot-service access alone: the handle is a pointer valid for this boot, so it is neither kept
  // across a reset nor visible to the operating system.
  EXPECT_EQ(Record(u"Gpt_OS_Recovery_Handle", gQvVendorGuid)->attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS);
  StartOsRecovery();
  ASSERT_EQ(started_.size(), 2u);
  EXPECT_NE(started_[0].find("EFI\\QV\\SystemRecovery\\bootmgfw.efi"), std::string::npos) << started_[0];
  EXPECT_NE(started_[1].find("EFI\\Microsoft\\Boot\\bootmgfw.efi"), std::string::npos) << started_[1];
  EXPECT_TRUE(options_[0].empty());
  const char16_t bcd[] = u" /RecoveryBCD";
  // The options are passed with their terminating NUL, which sizeof includes: 13 characters and
  // the NUL make 28 bytes.
  EXPECT_EQ(options_[1], std::vector<uint8_t>(reinterpret_cast<const uint8_t *>(bcd),
                                              reinterpret_cast<const uint8_t *>(bcd) + sizeof bcd));
  EXPECT_EQ(LegacyBoots(), 0u);
}

TEST_F(RecoveryTest, GptVolumeWithOnlyTheWindowsBootManagerIsTaken) {
  BootWith(json::array({Disk("system disk", kSataPath, "media:gpt-recovery.img")}));
  ASSERT_TRUE(IsOsRecoveryAvailable());
  StartOsRecovery();
  ASSERT_EQ(started_.size(), 1u);  // the maker's loader is not on the volume
  EXPECT_NE(started_[0].find("EFI\\Microsoft\\Boot\\bootmgfw.efi"), std::string::npos) << started_[0];
}

TEST_F(RecoveryTest, MbrFindsTheLabelledNtfsPartitionAndBootsTheDiskThroughTheCsm) {
  BootWith(json::array({Disk("recovery disk", kSataPath, "media:mbr-recovery.img")}));
  ASSERT_TRUE(IsOsRecoveryAvailable());
  EXPECT_FALSE(HasVar(u"Gpt_OS_Recovery_Handle"));
  EXPECT_NE(HandleVar(u"Mbr_OS_Recovery_Handle"), 0u);
  EXPECT_EQ(Region().MailboxStart(), 2048u);
  EXPECT_EQ(Region().MailboxArmed(), 0u);
  EXPECT_TRUE(Said("recovery: MBR recovery disk found: its recovery partition starts at LBA 2048"));
  EXPECT_FALSE(HasVar(u"F11RequestVar"));
  StartOsRecovery();
  EXPECT_EQ(Region().MailboxArmed(), 1u);
  const hostsim::VariableRecord *request = Record(u"F11RequestVar", gQvVendorGuid);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->data, Bytes{0});
  EXPECT_EQ(request->attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
  ASSERT_EQ(LegacyBoots(), 1u);
  EXPECT_NE(hostsim::LegacyBiosModel::BootText(P().Get<hostsim::LegacyBiosModel>().Boots()[0]).find("SATA disk"),
            std::string::npos);
  EXPECT_TRUE(started_.empty());
}

TEST_F(RecoveryTest, GptHandleWinsOverMbr) {
  // The MBR disk is listed first and sits on the lower port, so the GPT volume does not win by its
  // position.
  BootWith(json::array({Disk("recovery disk", kSataPath, "media:mbr-recovery.img"),
                        Disk("system disk", kSecondSataPath, "media:gpt-recovery.img")}));
  ASSERT_TRUE(IsOsRecoveryAvailable());
  EXPECT_FALSE(HasVar(u"Mbr_OS_Recovery_Handle"));  // the GPT search found one first
  // Both handle variables present: the GPT one is booted, no MBR boot follows.
  ASSERT_TRUE(FindMbrRecoveryDisk());
  StartOsRecovery();
  // The loader has failed by now, and still no legacy boot follows: a failed GPT start does not
  // fall back to the MBR disk.
  EXPECT_EQ(started_.size(), 1u);
  EXPECT_EQ(LegacyBoots(), 0u);
  EXPECT_FALSE(HasVar(u"F11RequestVar"));
}

TEST_F(RecoveryTest, NoRecoveryVolumeOrDisk) {
  BootWith(json::array({Disk("system disk", kSataPath, "media:gpt-disk.img")}));
  EXPECT_FALSE(IsOsRecoveryAvailable());
  EXPECT_EQ(Region().MailboxStart(), RECOVERY_MAILBOX_NO_PARTITION);  // reset by the MBR search
  EXPECT_TRUE(Said("warn: recovery not available: neither a GPT recovery volume nor an MBR recovery disk"));
  StartOsRecovery();
  EXPECT_TRUE(started_.empty());
  EXPECT_EQ(LegacyBoots(), 0u);
}

TEST_F(RecoveryTest, WithoutTheLegacyRegionTheMailboxCannotBeArmedAndNothingBoots) {
  BootWith(json::array({Disk("recovery disk", kSataPath, "media:mbr-recovery.img")}), {{"legacy_region", nullptr}});
  EXPECT_EQ(SetRecoveryMailbox(RECOVERY_MAILBOX_RESET, 0), EFI_NOT_FOUND);
  ASSERT_TRUE(IsOsRecoveryAvailable());  // the disk is found; its start cannot be recorded
  // Arming fails, and the start stops there, before the request variable is written and before the
  // boot.
  StartOsRecovery();
  EXPECT_EQ(LegacyBoots(), 0u);
  EXPECT_FALSE(HasVar(u"F11RequestVar"));
}

TEST_F(RecoveryTest, MailboxOperations) {
  BootWith(json::array());
  auto *memory = &P().Get<hostsim::PhysicalMemory>();
  // The 16 bytes just below 0xF8000 and the 16 from 0xF8085 on are kept for comparison, to prove
  // that writing the mailbox does not spill over its range.
  const std::vector<uint8_t> before_range = memory->Peek(0xF7FF0, 0x10);
  const std::vector<uint8_t> after_range = memory->Peek(0xF8085, 0x10);
  EXPECT_EQ(SetRecoveryMailbox(RECOVERY_MAILBOX_RESET, 0), EFI_SUCCESS);
  // Arming without a recorded partition reports success but leaves the flag at 0, so the status
  // alone does not tell whether the mailbox is armed.
  EXPECT_EQ(SetRecoveryMailbox(RECOVERY_MAILBOX_ARM, 0), EFI_SUCCESS);
  EXPECT_EQ(Region().MailboxArmed(), 0u);  // nothing to arm
  EXPECT_EQ(SetRecoveryMailbox(RECOVERY_MAILBOX_SET, 0x12345678), EFI_SUCCESS);
  EXPECT_EQ(SetRecoveryMailbox(RECOVERY_MAILBOX_ARM, 0), EFI_SUCCESS);
  EXPECT_EQ(Region().MailboxStart(), 0x12345678u);
  EXPECT_EQ(Region().MailboxArmed(), 1u);
  // An unknown operation still unlocks, puts the mailbox back to its reset state and locks again
  // before it reports the error. That wipes the partition set just before and makes this the fifth
  // unlock and lock pair.
  EXPECT_EQ(SetRecoveryMailbox(9, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Region().MailboxStart(), RECOVERY_MAILBOX_NO_PARTITION);
  EXPECT_EQ(Region().MailboxArmed(), 0u);
  EXPECT_EQ(Region().UnlockCalls(), 5u);
  EXPECT_EQ(Region().LockCalls(), 5u);
  EXPECT_TRUE(memory->IsWriteProtected(0xF807A));  // locked again after every change
  EXPECT_EQ(memory->Peek(0xF7FF0, 0x10), before_range);
  EXPECT_EQ(memory->Peek(0xF8085, 0x10), after_range);
}

TEST_F(RecoveryTest, FailingUnlockChangesNothing) {
  BootWith(json::array(), {{"legacy_region", {{"unlock_status", "EFI_DEVICE_ERROR"}}}});
  EXPECT_EQ(SetRecoveryMailbox(RECOVERY_MAILBOX_SET, 2048), EFI_DEVICE_ERROR);
  // Still the initial 0 and not the no-partition value: after a failed unlock nothing is written,
  // and a region that was not unlocked is not locked either.
  EXPECT_EQ(Region().MailboxStart(), 0u);
  EXPECT_EQ(Region().LockCalls(), 0u);
}

// ---- Locked self-encrypting drives --------------------------------------------

json LockedDrive(const std::string &path, bool enabled = true) {
  // "locked" stays true even when `enabled` is false. The verdict goes by supported and enabled,
  // so such a drive counts as unlocked in the tests below.
  return {{"path", path}, {"locking", {{"supported", true}, {"enabled", enabled}, {"locked", true}}}};
}

TEST_F(RecoveryTest, LockedDriveWritesTheMarkerAndResetsCold) {
  BootWith(json::array({Disk("recovery disk", kSataPath, "media:mbr-recovery.img")}),
           {{"storage_security", json::array({LockedDrive(kSataPath)})}});
  ASSERT_TRUE(IsOsRecoveryAvailable());
  EXPECT_TRUE(StartEndsInColdReset());
  EXPECT_TRUE(Said("recovery: a drive is locked: cold reset, the recovery waits for the next boot"));
  const hostsim::VariableRecord *marker = Record(u"F11ColdReset", gQvVendorGuid);
  ASSERT_NE(marker, nullptr);
  EXPECT_EQ(marker->data, Bytes{0});
  EXPECT_EQ(marker->attributes, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS);
  EXPECT_EQ(LegacyBoots(), 0u);
}

TEST_F(RecoveryTest, AfterTheResetTheMarkerIsDeletedAndTheRecoveryGoesOn) {
  BootWith(json::array({Disk("recovery disk", kSataPath, "media:mbr-recovery.img")}),
           {{"storage_security", json::array({LockedDrive(kSataPath)})}});
  PutVar(u"F11ColdReset", Bytes{0}, gQvVendorGuid, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS);
  // With the marker, the search starts the recovery itself.
  ASSERT_TRUE(IsOsRecoveryAvailable());
  EXPECT_FALSE(HasVar(u"F11ColdReset"));
  EXPECT_EQ(LegacyBoots(), 1u);
  EXPECT_EQ(Region().MailboxArmed(), 1u);
  EXPECT_TRUE(Said("recovery: a drive is locked and the cold reset has taken place: the recovery goes on"));
}

TEST_F(RecoveryTest, TokenSuppressesTheColdReset) {
  BootWith(json::array({Disk("recovery disk", kSataPath, "media:mbr-recovery.img")}),
           {{"storage_security", json::array({LockedDrive(kSataPath)})}, {"pcd", json::array({{{"token", 324}, {"value", true}}})}});
  ASSERT_TRUE(IsOsRecoveryAvailable());
  EXPECT_FALSE(StartEndsInColdReset());
  EXPECT_TRUE(Said("recovery: a drive is locked; the platform holds the cold reset back"));
  EXPECT_FALSE(HasVar(u"F11ColdReset"));
  EXPECT_EQ(LegacyBoots(), 1u);
}

// One drive with locking enabled is enough: a later drive that answers
// unlocked, or whose request fails, does not clear it.
struct DriveSequenceCase {
  const char *name;
  std::vector<const char *> drives;  // "locked", "unlocked" or "failing", in handle order
  bool resets;
};

const DriveSequenceCase kDriveSequences[] = {
    {"LockedThenFailing", {"locked", "failing"}, true},
    {"FailingThenLocked", {"failing", "locked"}, true},
    {"LockedThenUnlocked", {"locked", "unlocked"}, true},
    {"UnlockedThenLocked", {"unlocked", "locked"}, true},
    {"UnlockedThenFailing", {"unlocked", "failing"}, false},
    {"UnlockedThenUnlocked", {"unlocked", "unlocked"}, false},
};

class DriveSequenceTest : public RecoveryTest, public ::testing::WithParamInterface<DriveSequenceCase> {};

TEST_P(DriveSequenceTest, AnyLockedDriveWaitsForTheColdReset) {
  const std::string paths[] = {kSataPath, kSecondSataPath};
  json drives = json::array();
  for (size_t i = 0; i < GetParam().drives.size(); ++i) {
    const std::string kind = GetParam().drives[i];
    drives.push_back(kind == "failing" ? json{{"path", paths[i]}, {"status", "EFI_DEVICE_ERROR"}}
                                       : LockedDrive(paths[i], kind == "locked"));
  }
  BootWith(json::array({Disk("first", kSataPath, "media:gpt-disk.img"), Disk("second", kSecondSataPath, "media:gpt-disk.img")}),
           {{"storage_security", drives}});
  EXPECT_EQ(StartEndsInColdReset(), GetParam().resets);
  EXPECT_EQ(HasVar(u"F11ColdReset"), GetParam().resets);
}

INSTANTIATE_TEST_SUITE_P(Cases, DriveSequenceTest, ::testing::ValuesIn(kDriveSequences),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(RecoveryTest, SelfEncryptingNonGptDiskIsTheFallbackWithTheMailboxReset) {
  BootWith(json::array({Disk("sed", kSataPath, "media:gpt-disk.img")}),
           {{"storage_security", json::array({LockedDrive(kSataPath, false)})}});
  ASSERT_TRUE(IsOsRecoveryAvailable());
  EXPECT_EQ(HandleVar(u"Mbr_OS_Recovery_Handle"), reinterpret_cast<uint64_t>(P().Get<hostsim::BlockDevice>().Handle()));
  EXPECT_EQ(Region().MailboxStart(), RECOVERY_MAILBOX_NO_PARTITION);
  EXPECT_TRUE(Said("MBR recovery disk found: no labelled partition, the self-encrypting MBR drive stands in"));
  StartOsRecovery();
  EXPECT_EQ(Region().MailboxArmed(), 0u);  // arming a reset mailbox leaves it 0
  EXPECT_EQ(LegacyBoots(), 1u);
}

// ---- Handle variables written by anyone ----------------------------------------

TEST_F(RecoveryTest, HandleVariablesHoldingGarbageAreNotUsed) {
  BootWith(json::array({Disk("system disk", kSataPath, "media:gpt-recovery.img")}));
  const EFI_HANDLE disk = P().Get<hostsim::BlockDevice>().Handle();
  uint64_t value = reinterpret_cast<uint64_t>(disk);
  // Copies the handle's 8 bytes as the search would store them, so the cases can vary a genuine
  // value.
  const Bytes disk_value(reinterpret_cast<uint8_t *>(&value), reinterpret_cast<uint8_t *>(&value) + 8);
  struct Case {
    const char *what;
    Bytes data;
  } cases[] = {
      {"garbage", Bytes{0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41}},
      {"a pointer into the stack", [&] {
         // The address is readable memory but not a handle. Code that merely followed the pointer
         // might not notice, so the value has to be looked up among the live handles.
         uint64_t v = reinterpret_cast<uint64_t>(&value);
         return Bytes(reinterpret_cast<uint8_t *>(&v), reinterpret_cast<uint8_t *>(&v) + 8);
       }()},
      {"four bytes", Bytes(disk_value.begin(), disk_value.begin() + 4)},
      {"a live handle without a file system", disk_value},
  };
  for (const Case &c : cases) {
    PutVar(u"Gpt_OS_Recovery_Handle", c.data, gQvVendorGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS);
    // To be returned, a value must be 8 bytes long, be a live handle and carry the protocol asked
    // for. The last case fails on the third point alone: the whole disk has Block I/O but no file
    // system.
    EXPECT_EQ(ReadRecoveryHandle(u"Gpt_OS_Recovery_Handle", &gEfiSimpleFileSystemProtocolGuid), nullptr) << c.what;
    StartOsRecovery();
    EXPECT_TRUE(started_.empty()) << c.what;
  }
  // The same live handle read for Block I/O is taken.
  PutVar(u"Mbr_OS_Recovery_Handle", disk_value, gQvVendorGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS);
  // Asking for the other protocol turns the rejected value into an accepted one, so the rejections
  // above were not due to how the variable was written.
  EXPECT_EQ(ReadRecoveryHandle(u"Mbr_OS_Recovery_Handle", &gEfiBlockIoProtocolGuid), disk);
}

TEST_F(RecoveryTest, MbrTablesWithStartsPastTheMediumAreSkipped) {
  // A memory disk of 4096 blocks whose entries point past it, at 0 and at
  // an unexamined type.
  std::vector<uint8_t> block0(512, 0);
  const uint8_t types[4] = {0x07, 0x83, 0x07, 0x0C};
  // Block 4096 is the first one past the medium, whose last block is 4095, so it tests the exact
  // limit; 0xFFFFFFFF tests the far end. Block 100 is on the medium, but its entry has type 0x0C.
  const uint32_t starts[4] = {4096, 0xFFFFFFFF, 0, 100};
  for (int p = 0; p < 4; ++p) {
    // The table starts at 0x1BE with 16 bytes per entry, the type at +4 and the first block at +8.
    // The third entry's start is thus at 0x1BE + 32 + 8 = 0x1E6.
    block0[0x1BE + 16 * p + 4] = types[p];
    std::memcpy(&block0[0x1BE + 16 * p + 8], &starts[p], 4);
  }
  // Without the 55 AA signature the block would not count as a partition table, and the entries
  // would not be examined at all.
  block0[510] = 0x55;
  block0[511] = 0xAA;
  std::string hex;
  for (uint8_t b : block0) {
    static const char *digits = "0123456789ABCDEF";
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  // Booted directly, since the search alone is tested: no boot options, legacy BIOS or loader are
  // needed.
  Boot({{"devices", json::array({{{"kind", "disk"}, {"path", kSataPath}, {"blocks", 4096}}})},
        {"legacy_region", json::object()}});
  // Write the table onto the medium through Block I/O.
  EFI_BLOCK_IO_PROTOCOL *block_io = P().Get<hostsim::BlockDevice>().BlockIo();
  // The table must be on the medium before the search below reads it. WriteBlocks wants the
  // current media ID and a size that is a multiple of the block size, here exactly one block.
  ASSERT_EQ(block_io->WriteBlocks(block_io, block_io->Media->MediaId, 0, 512, block0.data()), EFI_SUCCESS);
  EXPECT_FALSE(FindMbrRecoveryDisk());
  EXPECT_FALSE(HasVar(u"Mbr_OS_Recovery_Handle"));
}

}  // namespace
