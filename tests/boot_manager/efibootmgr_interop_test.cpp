// The option variables this system writes and reads, against Linux's
// efibootmgr working on an efivarfs directory (EFIVARFS_PATH).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "boot_manager/boot_order.h"
#include "boot_manager/boot_target.h"
#include "boot_manager/load_option.h"
#include "hostsim/scenario/efivarfs.h"
#include "platform/global_variable.h"
#include "tests/boot_manager/option_fixture.h"
#include "tests/common/temp_dir.h"

namespace option_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Checks that efibootmgr understands the option variables written here, and that what it writes or
// changes is read back correctly. AddOption fills the simulated variable store, Export copies the
// store to a temporary directory, Efibootmgr runs the real program on that directory, and Import
// loads the result back for the readers under test. Store and directory are separate copies, so a
// change on one side stays unseen on the other until Export or Import runs. Where the program is
// not executable, the tests are skipped.
constexpr const char *kEfibootmgr = "/usr/bin/efibootmgr";

class EfibootmgrTest : public OptionTest {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so the base set-up does not run and gtest leaves out the test
    // body. TearDown is still called, on a fixture whose base was never set up.
    if (::access(kEfibootmgr, X_OK) != 0) GTEST_SKIP() << kEfibootmgr << " is not installed";
    OptionTest::SetUp();
  }

  // Runs efibootmgr on the directory; its output, and whether it exited 0.
  std::string Efibootmgr(const std::string &arguments, bool *ok) {
    // The arguments go in unquoted so that the shell splits them; a caller quotes a value with
    // spaces itself, as in -L 'Net boot'. Standard error is merged in, so a failed assertion that
    // prints the output shows the program's own message.
    std::string command = "EFIVARFS_PATH='" + dir_.string() + "/' " + kEfibootmgr + " " + arguments + " 2>&1";
    FILE *pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
      *ok = false;
      return "popen failed";
    }
    // Read to end of file before pclose, which closes the reading end: a child still writing then
    // would die of SIGPIPE, and its status would count as a failure.
    std::string output;
    char buffer[512];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    *ok = ::pclose(pipe) == 0;
    return output;
  }
  void Export() {
    // A failed ASSERT ends only this helper, not the test that called it.
    hostsim::EfivarfsResult result = hostsim::ExportEfivarfs(Store(), dir_);
    ASSERT_TRUE(result) << result.error;
  }
  void Import() {
    hostsim::EfivarfsResult result = hostsim::ImportEfivarfs(dir_, Store());
    ASSERT_TRUE(result) << result.error;
  }
  // Adds a boot option the way the driver does: lowest free number, BootOrder.
  UINT64 AddOption(const std::u16string &description, const Bytes &path, const Bytes &optional = {}) {
    // EXPECT rather than ASSERT in this function, because ASSERT can only be used where the
    // function returns void.
    OwnedOption option;
    EXPECT_EQ(BuildLoadOption(option.get(), LOAD_OPTION_NUMBER_UNASSIGNED, LOAD_OPTION_TYPE_BOOT, LOAD_OPTION_ACTIVE,
                              reinterpret_cast<const CHAR16 *>(description.c_str()),
                              reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path.data()),
                              optional.empty() ? nullptr : optional.data(), static_cast<UINT32>(optional.size()),
                              nullptr),
              EFI_SUCCESS);
    // BuildLoadOption takes no class flags, so they are set on the record before it is written;
    // the first test expects them back after the round trip.
    option->OptionFlags = OPTION_CLASS_FIXED;
    EXPECT_EQ(AddLoadOptionVariable(option.get()), EFI_SUCCESS);
    return option->OptionNumber;
  }

  host_test::TestTempDir temp_;
  // Initialised from temp_, so temp_ has to stay declared before it.
  const fs::path &dir_ = temp_.path();
};

// HD(1,GPT,11223344-5566-7788-99AA-BBCCDDEEFF00,0x800,0x32000)/\EFI\BOOT\BOOTX64.EFI.
Bytes DiskFilePath() {
  Bytes hd;
  Put32(hd, 1);
  // Start and size in blocks, each as eight bytes with the lowest first: 0x32000 becomes 00 20 03
  // 00 00 00 00 00.
  for (uint64_t v : {uint64_t{0x800}, uint64_t{0x32000}}) {
    for (int i = 0; i < 8; ++i) hd.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  // The first three GUID fields are stored lowest byte first, so 11223344 begins with 0x44; the
  // last eight bytes stand in reading order.
  const uint8_t signature[16] = {0x44, 0x33, 0x22, 0x11, 0x66, 0x55, 0x88, 0x77,
                                 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00};
  hd.insert(hd.end(), std::begin(signature), std::end(signature));
  hd.push_back(2);  // GPT
  hd.push_back(2);  // GUID signature
  return Path({Node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, hd),
               Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, Wide(u"\\EFI\\BOOT\\BOOTX64.EFI"))});
}

TEST_F(EfibootmgrTest, EfibootmgrListsTheOptionsThisSystemWrites) {
  ASSERT_EQ(AddOption(u"Windows Boot Manager", DiskFilePath(), {1, 2, 3}), 0u);
  ASSERT_EQ(AddOption(u"USB stick", Path({AcpiRootNode(), PciNode(0x14), UsbNode(11)})), 1u);
  Export();
  bool ok = false;
  const std::string listing = Efibootmgr("-v", &ok);
  ASSERT_TRUE(ok) << listing;
  EXPECT_THAT(listing, HasSubstr("BootOrder: 0000,0001"));
  // The star marks an active option, so this also checks that the active attribute was understood.
  EXPECT_THAT(listing, HasSubstr("Boot0000* Windows Boot Manager"));
  EXPECT_THAT(listing, HasSubstr("HD(1,GPT,11223344-5566-7788-99aa-bbccddeeff00,0x800,0x32000)/File(\\EFI\\BOOT\\BOOTX64.EFI)"));
  EXPECT_THAT(listing, HasSubstr("Boot0001* USB stick"));
  EXPECT_THAT(listing, HasSubstr("PciRoot(0x0)/Pci(0x14,0x0)/USB(11,0)"));

  // What efibootmgr changes in place (the active bit) reads back with the
  // trailer intact.
  Efibootmgr("-b 0000 -A", &ok);
  ASSERT_TRUE(ok);
  Import();
  OwnedOption option;
  ASSERT_EQ(ReadLoadOptionVariable(u"Boot0000", option.get(), &gEfiGlobalVariableGuid), EFI_SUCCESS);
  // Active was the only attribute set, so clearing it leaves 0.
  EXPECT_EQ(option->Attributes, 0u);
  EXPECT_EQ(option->OptionFlags, OPTION_CLASS_FIXED);
  EXPECT_EQ(OptionalOf(option.option), (Bytes{1, 2, 3}));
}

// efibootmgr -c needs a device it can describe without opening a disk: a
// network interface. The option it writes has no trailer.
TEST_F(EfibootmgrTest, AnOptionEfibootmgrCreatesIsReadAsAPlainOption) {
  std::string created;
  bool ok = false;
  for (const fs::directory_entry &entry : fs::directory_iterator("/sys/class/net")) {
    const std::string name = entry.path().filename().string();
    if (name == "lo") continue;
    Efibootmgr("-c -i '" + name + "' -L 'Net boot'", &ok);
    if (ok) {
      created = name;
      break;
    }
  }
  if (created.empty()) GTEST_SKIP() << "efibootmgr could not describe any network interface here";
  Import();
  ASSERT_TRUE(Data(u"Boot0000"));
  ASSERT_EQ(Data(u"BootOrder"), U16List({0}));

  OwnedOption option;
  ASSERT_EQ(ReadLoadOptionVariable(u"Boot0000", option.get(), &gEfiGlobalVariableGuid), EFI_SUCCESS);
  EXPECT_EQ(option->OptionNumber, 0u);
  EXPECT_EQ(option->OptionType, LOAD_OPTION_TYPE_BOOT);
  EXPECT_EQ(option->Attributes, LOAD_OPTION_ACTIVE);
  EXPECT_EQ(DescriptionOf(option.option), u"Net boot");
  EXPECT_EQ(option->OptionFlags, 0u);
  EXPECT_EQ(option->OptionalDataSize, 0u);
  EXPECT_EQ(option->Signature, LOAD_OPTION_SIGNATURE);
  EXPECT_TRUE(IsNetworkOption(option.get()));

  UINTN count = 0;
  LoadOption *list = GetBootOptionList(&count);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(DescriptionOf(list[0]), u"Net boot");
  ReleaseLoadOptionArray(list, count);
}

TEST_F(EfibootmgrTest, ABootNextSetByEfibootmgrComesFirst) {
  ASSERT_EQ(AddOption(u"Disk", DiskPath(1)), 0u);
  ASSERT_EQ(AddOption(u"Second disk", DiskPath(2)), 1u);
  ASSERT_EQ(AddOption(u"Third disk", DiskPath(3)), 2u);
  Export();
  bool ok = false;
  const std::string output = Efibootmgr("-n 0002", &ok);
  ASSERT_TRUE(ok) << output;
  Import();
  ASSERT_EQ(Data(u"BootNext"), U16List({2}));

  UINTN count = 0;
  LoadOption *list = GetBootOptionList(&count);
  ASSERT_EQ(count, 4u);
  EXPECT_EQ(list[0].OptionNumber, 2u);
  EXPECT_TRUE(list[0].BootNext);
  EXPECT_EQ(DescriptionOf(list[0]), u"Third disk");
  EXPECT_EQ(list[1].OptionNumber, 0u);
  EXPECT_FALSE(list[1].BootNext);
  EXPECT_EQ(list[3].OptionNumber, 2u);
  EXPECT_TRUE(list[3].BootNext);
  ReleaseLoadOptionArray(list, count);

  // A new option avoids the BootNext number as well as every Boot#### that
  // exists, listed in BootOrder or not.
  UINTN number = 0;
  Store().Erase(u"BootOrder", hostsim::kEfiGlobalVariableGuid);
  ASSERT_EQ(FindFreeOptionNumber(u"BootOrder", &number), EFI_SUCCESS);
  EXPECT_EQ(number, 3u);
  Store().Erase(u"Boot0002", hostsim::kEfiGlobalVariableGuid);
  ASSERT_EQ(FindFreeOptionNumber(u"BootOrder", &number), EFI_SUCCESS);
  EXPECT_EQ(number, 3u);
  Store().Erase(u"Boot0000", hostsim::kEfiGlobalVariableGuid);
  ASSERT_EQ(FindFreeOptionNumber(u"BootOrder", &number), EFI_SUCCESS);
  EXPECT_EQ(number, 0u);
}

}  // namespace
}  // namespace option_test
