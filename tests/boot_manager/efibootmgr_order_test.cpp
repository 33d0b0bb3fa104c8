// An order the operating system wrote with efibootmgr, on the store exported
// to an efivarfs directory and imported back, survives the refresh; options
// for new devices are only appended.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "hostsim/scenario/efivarfs.h"
#include "tests/boot_manager/refresh_fixture.h"
#include "tests/common/temp_dir.h"

namespace refresh_test {
namespace {

namespace fs = std::filesystem;
constexpr const char *kEfibootmgr = "/usr/bin/efibootmgr";

class EfibootmgrOrderTest : public RefreshTest {
 protected:
  void SetUp() override {
    if (::access(kEfibootmgr, X_OK) != 0) GTEST_SKIP() << kEfibootmgr << " is not installed";
  }
  bool Efibootmgr(const std::string &arguments, std::string *output) {
    const std::string command = "EFIVARFS_PATH='" + dir_.string() + "/' " + kEfibootmgr + " " + arguments + " 2>&1";
    FILE *pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return false;
    char buffer[512];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output->append(buffer, n);
    return ::pclose(pipe) == 0;
  }

  host_test::TestTempDir temp_;
  const fs::path &dir_ = temp_.path();
};

TEST_F(EfibootmgrOrderTest, OrderSetByTheOsSurvivesAndNewDisksAreAppended) {
  BootWithDisks({0, 1, 2});
  // Disks 0 and 1 had options from an earlier refresh.
  const Bytes disk0 = OptionData(LOAD_OPTION_ACTIVE, u"Hard Drive", DiskPath(0), MarkerBytes(), OPTION_CLASS_FIXED);
  const Bytes disk1 = OptionData(LOAD_OPTION_ACTIVE, u"Hard Drive", DiskPath(1), MarkerBytes(), OPTION_CLASS_FIXED);
  PutOption(0, disk0);
  PutOption(1, disk1);
  PutOption(2, OptionData(LOAD_OPTION_ACTIVE, u"debian", ShortForm(1)));
  PutOrder({0, 1, 2});

  ASSERT_TRUE(hostsim::ExportEfivarfs(Store(), dir_));
  std::string output;
  ASSERT_TRUE(Efibootmgr("-o 0002,0001,0000", &output)) << output;
  ASSERT_TRUE(hostsim::ImportEfivarfs(dir_, Store()));
  ASSERT_EQ(StoredBootOrder(), (std::vector<uint16_t>{2, 1, 0}));

  ASSERT_EQ(RefreshBootOptions(), EFI_SUCCESS);
  // The OS's loader entry took over disk 1 (its option retired into the
  // backup); disk 2 is new and goes to the end, under a number the pass did
  // not retire (1 went with disk 1's option).
  EXPECT_EQ(StoredBootOrder(), (std::vector<uint16_t>{2, 0, 3}));
  EXPECT_EQ(Option(2)->description, u"debian");
  EXPECT_EQ(Backup(2), disk1);
  EXPECT_EQ(Data(option_test::BootName(0)), disk0);
  EXPECT_FALSE(Option(1).has_value());
  EXPECT_EQ(Option(3)->path, devices_test::Text(DiskPath(2)));

  // The OS reorders again; the next refresh keeps it as it is and writes nothing.
  ASSERT_TRUE(hostsim::ExportEfivarfs(Store(), dir_));
  output.clear();
  ASSERT_TRUE(Efibootmgr("-o 0003,0002,0000", &output)) << output;
  ASSERT_TRUE(hostsim::ImportEfivarfs(dir_, Store()));
  const auto before = Snapshot();
  const uint64_t writes = Counters().writes;
  ASSERT_EQ(RefreshBootOptions(), EFI_SUCCESS);
  EXPECT_EQ(StoredBootOrder(), (std::vector<uint16_t>{3, 2, 0}));
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(Counters().writes, writes);
}

// efibootmgr rewrites an existing file of a plain directory in place without
// truncating it: an -o with fewer entries than BootOrder has leaves the old
// tail, so the driver reads the old last entries back after the new ones.
// Deleting BootOrder first (-O, or removing the file) makes -o write it whole.
TEST_F(EfibootmgrOrderTest, AShorterOrderNeedsBootOrderDeletedFirst) {
  BootWithDisks({0, 1, 2});
  ASSERT_EQ(RefreshBootOptions(), EFI_SUCCESS);
  ASSERT_EQ(StoredBootOrder(), (std::vector<uint16_t>{0, 1, 2}));

  ASSERT_TRUE(hostsim::ExportEfivarfs(Store(), dir_));
  std::string output;
  ASSERT_TRUE(Efibootmgr("-o 0002,0001", &output)) << output;
  ASSERT_TRUE(hostsim::ImportEfivarfs(dir_, Store()));
  EXPECT_EQ(StoredBootOrder(), (std::vector<uint16_t>{2, 1, 2})) << "efibootmgr truncates in place now: update the docs";

  // The workaround, on the store the driver made.
  PutOrder({0, 1, 2});
  ASSERT_TRUE(hostsim::ExportEfivarfs(Store(), dir_));
  output.clear();
  ASSERT_TRUE(Efibootmgr("-O", &output)) << output;
  ASSERT_TRUE(Efibootmgr("-o 0002,0001", &output)) << output;
  ASSERT_TRUE(hostsim::ImportEfivarfs(dir_, Store()));
  ASSERT_EQ(StoredBootOrder(), (std::vector<uint16_t>{2, 1}));

  // The driver keeps the order the OS set. The disk whose option the OS
  // left out of it is still there: the refresh lists that option again at
  // the end, under its own number (no second Boot#### for the disk).
  ASSERT_EQ(RefreshBootOptions(), EFI_SUCCESS);
  EXPECT_EQ(StoredBootOrder(), (std::vector<uint16_t>{2, 1, 0}));
  EXPECT_TRUE(Said("Boot0000 \"Hard Drive\" listed again under its old number: its device is back"));
  ASSERT_TRUE(Option(0).has_value());
  EXPECT_EQ(Option(0)->path, devices_test::Text(DiskPath(0)));
  EXPECT_FALSE(Option(3).has_value());
}

}  // namespace
}  // namespace refresh_test
