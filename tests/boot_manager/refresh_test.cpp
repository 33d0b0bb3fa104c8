// RefreshBootOptions against the disks present: additions, retired and
// restored options, carried-over options, descriptions, the exclusion list,
// the gate, and a second refresh that finds nothing to do.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "boot_manager/boot_hooks.h"
#include "boot_manager/refresh.h"
#include "tests/boot_manager/refresh_fixture.h"

namespace refresh_test {
namespace {

constexpr uint32_t kPersistentFixed = OPTION_FLAG_PERSISTENT | OPTION_CLASS_FIXED;

// An option the operating system made: no trailer, full path to the file.
Bytes OsOption(const std::u16string &description, const Bytes &path) {
  return OptionData(LOAD_OPTION_ACTIVE, description, path);
}
// An option a refresh made: the marker as optional data, the trailer.
Bytes FirmwareOption(const std::u16string &description, const Bytes &path, uint32_t flags = OPTION_CLASS_FIXED,
                     uint32_t attributes = LOAD_OPTION_ACTIVE) {
  return OptionData(attributes, description, path, MarkerBytes(), flags);
}

TEST_F(RefreshTest, GateAbsentChangesNothing) {
  BootWithDisks({0, 1}, /*marker=*/false);
  PutOption(0, FirmwareOption(u"Gone", DiskPath(5)));
  PutOrder({0});
  const auto before = Snapshot();
  const uint64_t writes = Counters().writes;
  EXPECT_EQ(RefreshBootOptions(), EFI_NOT_FOUND);
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(Counters().writes, writes);
}

TEST_F(RefreshTest, NewFixedDiskTakesLowestFreeNumberAtTheEndOfBootOrder) {
  BootWithDisks({0});
  // Numbers 0 and 2 are taken by the OS's options on disks not present.
  PutOption(0, OsOption(u"Windows Boot Manager", DiskPath(7)));
  PutOption(2, OsOption(u"debian", DiskPath(8)));
  PutOrder({2, 0});
  ASSERT_FALSE(Option(1).has_value());

  EXPECT_EQ(RefreshBootOptions(), EFI_SUCCESS);

  EXPECT_EQ(StoredBootOrder(), (std::vector<uint16_t>{2, 0, 1}));
  auto created = Option(1);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->attributes, LOAD_OPTION_ACTIVE);
  EXPECT_EQ(created->path, devices_test::Text(DiskPath(0)));
  EXPECT_EQ(created->optional, MarkerBytes());
  EXPECT_EQ(created->flags & OPTION_CLASS_MASK, OPTION_CLASS_FIXED);
  EXPECT_FALSE(created->description.empty());
  // The OS's options are not refresh candidates: untouched.
  EXPECT_EQ(Data(option_test::BootName(0)), OsOption(u"Windows Boot Manager", DiskPath(7)));
  EXPECT_EQ(Data(option_test::BootName(2)), OsOption(u"debian", DiskPath(8)));
}

TEST_F(RefreshTest, SecondRefreshWithNothingChangedWritesNothing) {
  BootWithDisks({0, 1, 2});
  PutOption(0, OsOption(u"debian", DiskPath(1)));
  PutOption(3, OptionData(LOAD_OPTION_ACTIVE, u"debian HD", ShortForm(2)));
  PutOrder({3, 0});
  ASSERT_EQ(RefreshBootOptions(), EFI_SUCCESS);
  const auto after_first = Snapshot();
  const std::vector<uint16_t> order = StoredBootOrder();
  ASSERT_GE(order.size(), 3u);

  const hostsim::VariableCounters before = Counters();
  ASSERT_EQ(RefreshBootOptions(), EFI_SUCCESS);
  EXPECT_EQ(Snapshot(), after_first);
  EXPECT_EQ(StoredBootOrder(), order);
  EXPECT_EQ(Counters().writes, before.writes);
  EXPECT_EQ(Counters().nv_bytes_written, before.nv_bytes_written);
}

TEST_F(RefreshTest, VanishedOrInactiveFirmwareOptionLeavesBootOrderAndKeepsItsVariable) {
  BootWithDisks({0});
  const Bytes os = OsOption(u"os", DiskPath(9));
  const Bytes gone = FirmwareOption(u"ACME old disk", DiskPath(4));
  PutOption(0, os);
  PutOption(3, gone);
  PutOrder({0, 3});
  ASSERT_EQ(RefreshBootOptions(), EFI_SUCCESS);
  EXPECT_EQ(StoredBootOrder(), (std::vector<uint16_t>{0, 1}));
  EXPECT_EQ(Data(option_test::BootName(3)), gone);
  const Bytes created = *Data(option_test::BootName(1));
  EXPECT_TRUE(Said("refresh: Boot0003 \"ACME old disk\" removed from BootOrder: no device found for it this boot"));
  EXPECT_TRUE(Said("Boot0001 \"Hard Drive\" added: a device with no boot option yet"));
  EXPECT_EQ(Option(1)->path, devices_test::Text(DiskPath(0)));

  // The user makes the disk's option inactive: it leaves BootOrder but keeps
  // its variable, and the disk comes back as a new option under the lowest
  // number no order and no variable holds.
  Bytes off = created;
  off[0] = 0;
  PutOption(1, off);
  ASSERT_EQ(RefreshBootOptions(), EFI_SUCCESS);
  EXPECT_EQ(StoredBootOrder(), (std::vector<uint16_t>{0, 2}));
  EXPECT_EQ(Data(option_test::BootName(1)), off);
  EXPECT_EQ(Data(option_test::BootName(2)), created);
  EXPECT_TRUE(Said("refresh: Boot0001 \"Hard Drive\" removed from BootOrder: it is switched off (inactive)"));
}

TEST_F(RefreshTest, NewOptionNeverOverwritesAnOptionOutsideBootOrder) {
  BootWithDisks({0});
  // The operating system keeps Boot0001 out of BootOrder (a one-time entry,
  // a hot key's target).
  const Bytes outside = OsOption(u"Windows recovery", DiskPath(7));
  PutOption(0, OsOption(u"debian", DiskPath(8)));
  PutOption(1, outside);
  PutOption(2, OsOption(u"Windows Boot Manager", DiskPath(9)));
  PutOrder({0, 2});
  ASSERT_EQ(RefreshBootOptions(), EFI_SUCCESS);
  EXPECT_EQ(StoredBootOrder(), (std::vector<uint16_t>{0, 2, 3}));
  EXPECT_EQ(Data(option_test::BootName(1)), outside);
  EXPECT_EQ(Option(3)->path, devices_test::Text(DiskPath(0)));
}

enum class Damage { None, DescriptionWithoutNul, JunkAfterThePathInTheList };

struct VanishedPersistentCase {
  const char *name;
  uint32_t attributes;
  bool backup;
  std::vector<uint16_t> order;  // after the refresh
  bool restored;
  Damage damage = Damage::None;  // of the backup
  const char *said = nullptr;    // the decision record, when it has one
};

// The backup made unfit to be a Boot####: firmware refuses such a write.
Bytes Damaged(Bytes option, Damage damage) {
  if (damage == Damage::DescriptionWithoutNul) return Bytes(option.begin(), option.begin() + 9);
  if (damage == Damage::JunkAfterThePathInTheList) {
    size_t offset = 6;
    while (option[offset] != 0 || option[offset + 1] != 0) offset += 2;
    offset += 2;
    const size_t length = option[4] | option[5] << 8;
    const Bytes junk = {0xEE, 0xEE, 0, 0};  // a node of no length after the first path
    option.insert(option.begin() + static_cast<std::ptrdiff_t>(offset + length), junk.begin(), junk.end());
    option[4] = static_cast<uint8_t>(length + junk.size());
    option[5] = static_cast<uint8_t>((length + junk.size()) >> 8);
  }
  return option;
}

class VanishedPersistentTest : public RefreshTest, public ::testing::WithParamInterface<VanishedPersistentCase> {};

TEST_P(VanishedPersistentTest, IsRestoredFromItsBackupOrLeavesBootOrderWhenInactive) {
  const VanishedPersistentCase &c = GetParam();
  BootWithDisks({0});
  PutOption(0, OsOption(u"os", DiskPath(9)));
  const Bytes stored = FirmwareOption(u"Managed disk", DiskPath(3), kPersistentFixed, c.attributes);
  const Bytes saved = Damaged(FirmwareOption(u"Managed disk before", DiskPath(3), kPersistentFixed), c.damage);
  PutOption(4, stored);
  if (c.backup) PutBackup(4, saved);
  PutOrder({4, 0});
  ASSERT_EQ(RefreshBootOptions(), EFI_SUCCESS);
  std::vector<uint16_t> expected = c.order;
  expected.push_back(1);  // the disk present, lowest free number
  EXPECT_EQ(StoredBootOrder(), expected);
  EXPECT_EQ(Data(option_test::BootName(4)), c.restored ? saved : stored);
  EXPECT_EQ(Backup(4).has_value(), c.backup && !c.restored);
  EXPECT_EQ(Counters().refused_writes, 0u);  // a damaged backup is not offered to the firmware
  if (c.said != nullptr) EXPECT_TRUE(Said(c.said)) << c.said;
}

INSTANTIATE_TEST_SUITE_P(Cases, VanishedPersistentTest,
                         ::testing::Values(VanishedPersistentCase{"ActiveWithBackup", LOAD_OPTION_ACTIVE, true, {4, 0}, true, Damage::None,
                                                                  "Boot0004 \"Managed disk\" restored from its backup: the "
                                                                  "device it names is absent this boot"},
                                           VanishedPersistentCase{"ActiveWithoutBackup", LOAD_OPTION_ACTIVE, false, {4, 0}, false},
                                           VanishedPersistentCase{"InactiveWithBackup", 0, true, {0}, false, Damage::None,
                                                                  "Boot0004 \"Managed disk\" removed from BootOrder: switched "
                                                                  "off and its device is absent"},
                                           VanishedPersistentCase{"DamagedBackupStays", LOAD_OPTION_ACTIVE, true, {4, 0}, false,
                                                                  Damage::DescriptionWithoutNul},
                                           VanishedPersistentCase{"BackupWithJunkInItsPathListStays", LOAD_OPTION_ACTIVE, true,
                                                                  {4, 0}, false, Damage::JunkAfterThePathInTheList}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(RefreshTest, DescriptionFollowsItsDeviceAndIsWrittenActive) {
  BootWithDisks({0});
  ASSERT_EQ(RefreshBootOptions(), EFI_SUCCESS);
  const std::u16string current = Option(0)->description;
  // The platform made option 0 persistent under an old name.
  PutOption(0, FirmwareOption(u"Old name", DiskPath(0), kPersistentFixed, LOAD_OPTION_ACTIVE | LOAD_OPTION_HIDDEN));
  PutOption(1, FirmwareOption(u"Frozen", DiskPath(0), kPersistentFixed | OPTION_FLAG_FROZEN));
  PutOrder({1, 0});

  ASSERT_EQ(RefreshBootOptions(), EFI_SUCCESS);
  auto renamed = Option(0);
  ASSERT_TRUE(renamed.has_value());
  EXPECT_EQ(renamed->description, current);
  EXPECT_EQ(renamed->attributes, LOAD_OPTION_ACTIVE);
  EXPECT_EQ(renamed->flags, kPersistentFixed);
  EXPECT_EQ(Option(1)->description, u"Frozen");
  EXPECT_EQ(StoredBootOrder(), (std::vector<uint16_t>{1, 0}));
  EXPECT_TRUE(Said("refresh: Boot0000 renamed \"Old name\" -> \"Hard Drive\": the device reports a new name"));
}

TEST_F(RefreshTest, ExcludedOptionIsNeverTouched) {
  BootWithDisks({0});
  InstallExclusions({u"Vendor recovery", u"Managed"});
  const Bytes excluded_gone = FirmwareOption(u"Vendor recovery", DiskPath(6));
  const Bytes excluded_renamable = FirmwareOption(u"Managed", DiskPath(0), kPersistentFixed);
  PutOption(0, excluded_gone);
  PutOption(1, excluded_renamable);
  PutOrder({0, 1});
  ASSERT_EQ(RefreshBootOptions(), EFI_SUCCESS);
  EXPECT_EQ(Data(option_test::BootName(0)), excluded_gone);
  EXPECT_EQ(Data(option_test::BootName(1)), excluded_renamable);
  // The disk is still new to the refresh: it gets its own option.
  EXPECT_EQ(StoredBootOrder(), (std::vector<uint16_t>{0, 1, 2}));
}

TEST_F(RefreshTest, OsOptionForAPresentPartitionIsKeptAndRetiresTheFirmwareOption) {
  BootWithDisks({0});
  ASSERT_EQ(RefreshBootOptions(), EFI_SUCCESS);
  ASSERT_EQ(StoredBootOrder(), (std::vector<uint16_t>{0}));
  const Bytes firmware = *Data(option_test::BootName(0));
  // The OS then adds a short-form option for its loader on the same disk.
  PutOption(5, OptionData(LOAD_OPTION_ACTIVE, u"debian", ShortForm(0)));
  PutOrder({5, 0});

  ASSERT_EQ(RefreshBootOptions(), EFI_SUCCESS);
  EXPECT_EQ(StoredBootOrder(), (std::vector<uint16_t>{5}));
  auto kept = Option(5);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->description, u"debian");
  EXPECT_EQ(kept->path, devices_test::Text(ShortForm(0)));
  EXPECT_EQ(kept->flags, OPTION_FLAG_RELINKED);
  EXPECT_TRUE(Said("refresh: Boot0005 \"debian\" carried over to Boot0005: its device moved, Boot0000 is removed"));
  // What it replaced is kept as the backup for its number.
  EXPECT_FALSE(Data(option_test::BootName(0)).has_value());
  EXPECT_EQ(Backup(5), firmware);

  // And it stays that way.
  const auto settled = Snapshot();
  const uint64_t writes = Counters().writes;
  ASSERT_EQ(RefreshBootOptions(), EFI_SUCCESS);
  EXPECT_EQ(Snapshot(), settled);
  EXPECT_EQ(Counters().writes, writes);
}

TEST_F(RefreshTest, PersistentOptionTakesOverAMovedOption) {
  BootWithDisks({0});
  // The platform's managed option for the disk, under the description the
  // enumeration gives a disk without identify data.
  const Bytes managed = FirmwareOption(u"Hard Drive", DiskPath(0), kPersistentFixed);
  PutOption(2, managed);
  PutOption(5, OptionData(LOAD_OPTION_ACTIVE, u"debian", ShortForm(0)));
  PutOrder({5, 2});
  ASSERT_EQ(RefreshBootOptions(), EFI_SUCCESS);
  ASSERT_EQ(StoredBootOrder(), (std::vector<uint16_t>{2}));
  auto merged = Option(2);
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->description, u"debian");
  EXPECT_EQ(merged->path, devices_test::Text(ShortForm(0)));
  EXPECT_EQ(merged->flags, kPersistentFixed | OPTION_FLAG_RELINKED);
  EXPECT_TRUE(Said("refresh: Boot0005 \"debian\" carried over to Boot0002: its device moved, Boot0005 is removed"));
  EXPECT_EQ(Backup(2), managed);
  EXPECT_FALSE(Data(option_test::BootName(5)).has_value());
}

TEST_F(RefreshTest, OsShortFormOptionWithoutItsPartitionStaysListedAndUnchanged) {
  BootWithDisks({0});
  const Bytes away = OptionData(LOAD_OPTION_ACTIVE, u"old debian", ShortForm(4));
  PutOption(3, away);
  PutOrder({3});
  ASSERT_EQ(RefreshBootOptions(), EFI_SUCCESS);
  EXPECT_EQ(Data(option_test::BootName(3)), away);
  EXPECT_TRUE(Said("refresh: Boot0003 \"old debian\" kept: written by the OS, its disk is absent this boot"));
  // Its number is not given away; the disk present gets the lowest free one.
  EXPECT_EQ(StoredBootOrder(), (std::vector<uint16_t>{3, 0}));
}

TEST_F(RefreshTest, ShortFormFirmwareOptionWithoutPartitionOrBackupIsDeleted) {
  BootWithDisks({0});
  // Written with a trailer by the platform, not by the operating system.
  PutOption(3, OptionData(LOAD_OPTION_ACTIVE, u"old debian", ShortForm(4), {}, OPTION_CLASS_FIXED));
  PutOrder({3});
  ASSERT_EQ(RefreshBootOptions(), EFI_SUCCESS);
  EXPECT_FALSE(Data(option_test::BootName(3)).has_value());
  EXPECT_EQ(StoredBootOrder(), (std::vector<uint16_t>{0}));
  EXPECT_TRUE(Said("refresh: Boot0003 \"old debian\" removed: its boot file is gone and no backup stands for its "
                   "device"));
}

// Fills the non-volatile store until less than `room` bytes of data fit.
void FillStore(size_t room) {
  EFI_GUID filler_guid = gQvVendorGuid;
  filler_guid.Data1 ^= 0x5A5A5A5A;
  unsigned k = 0;
  for (size_t size : {std::max<size_t>(8000, room), std::max<size_t>(1000, room), std::max<size_t>(100, room), room}) {
    const std::vector<uint8_t> data(size, 0xA5);
    for (;;) {
      char name[16];
      std::snprintf(name, sizeof name, "Fill%04u", k++);
      std::u16string wide(name, name + std::strlen(name));
      if (RS()->SetVariable(reinterpret_cast<CHAR16 *>(wide.data()), &filler_guid, kNvBsRt, data.size(),
                            const_cast<uint8_t *>(data.data())) != EFI_SUCCESS)
        break;
    }
  }
}

TEST_F(RefreshTest, AnOptionThatDoesNotFitIsLeftOutAndAnUnchangedBootWritesNothing) {
  BootWithDisks({0, 1});
  const Bytes os = OsOption(u"debian", DiskPath(9));
  PutOption(5, os);
  PutOrder({5});
  // Room for BootOrder to grow, none for a disk's option.
  FillStore(24);
  const hostsim::VariableCounters before = Counters();
  ASSERT_EQ(RefreshBootOptions(), EFI_SUCCESS);
  EXPECT_GT(Counters().refused_writes, before.refused_writes);
  // BootOrder lists no number whose option could not be written.
  EXPECT_EQ(StoredBootOrder(), (std::vector<uint16_t>{5}));
  EXPECT_FALSE(Data(option_test::BootName(0)).has_value());
  EXPECT_EQ(Counters().nv_writes, before.nv_writes);
  EXPECT_TRUE(Said("\"Hard Drive\" left out of the boot options: the variable store is full"));

  // The next boot tries again and writes nothing either.
  const auto settled = Snapshot();
  const hostsim::VariableCounters again = Counters();
  ASSERT_EQ(RefreshBootOptions(), EFI_SUCCESS);
  EXPECT_EQ(Snapshot(), settled);
  EXPECT_EQ(Counters().nv_writes, again.nv_writes);
  EXPECT_EQ(Counters().nv_bytes_written, again.nv_bytes_written);
}

TEST_F(RefreshTest, PostRefreshRoutineStatusIsReturned) {
  BootWithDisks({});
  BootHooks hooks;
  hooks.PostRefresh = []() -> EFI_STATUS { return EFI_DEVICE_ERROR; };
  RegisterBootHooks(hooks);
  EXPECT_EQ(RefreshBootOptions(), EFI_DEVICE_ERROR);
  RegisterBootHooks(BootHooks{});
  EXPECT_EQ(RefreshBootOptions(), EFI_SUCCESS);
}

}  // namespace
}  // namespace refresh_test
