// The legacy boot: BBS priorities rewritten from the stored options and the
// setup program's switches, CD drives checked for a bootable El Torito disc,
// and the hand-over to the CSM's LegacyBoot.
#include "legacy/legacy_boot.h"

#include <string>
#include <vector>

#include "legacy/legacy_options.h"
#include "tests/legacy/legacy_fixture.h"

namespace {

using legacy_test::Disc;
using legacy_test::Bbs;
using legacy_test::Entry;
using legacy_test::json;
using legacy_test::LegacyOption;
using legacy_test::LegacyTest;
using legacy_test::Order;
using legacy_test::Variable;
using legacy_test::QvOrder;
using legacy_test::SetupVariables;

// Starts with a slash because it is appended to the text of a BBS node. Device 0x1D is also where
// BootThreeDisks puts its NVMe controller.
const std::string kNvmePath = "/PciRoot(0x0)/Pci(0x1D,0x0)";


class LegacyBootTest : public LegacyTest {
 protected:
  // Disks at indexes 2, 5 and 7 with options Boot0001 (7), Boot0002 (2) and
  // Boot0003 (5) in BootOrder 1, 2, 3 (or `order`).
  void BootThreeDisks(const std::vector<uint32_t> &flags, json extra = json::array(), json csm = json::object(),
                      const std::vector<uint16_t> &order = {1, 2, 3}) {
    json entries = json::array({Entry(2, "Harddisk", legacy_test::kNvmeDevice),
                                Entry(5, "Harddisk", legacy_test::kNvmeDevice),
                                Entry(7, "Harddisk", legacy_test::kNvmeDevice)});
    json variables = json::array({Variable("Boot0001", LegacyOption("Harddisk", Bbs("HD", "Harddisk") + kNvmePath, 7, flags[0])),
                                  Variable("Boot0002", LegacyOption("Harddisk", Bbs("HD", "Harddisk") + kNvmePath, 2, flags[1])),
                                  Variable("Boot0003", LegacyOption("Harddisk", Bbs("HD", "Harddisk") + kNvmePath, 5, flags[2])),
                                  Variable("BootOrder", Order(order))});
    for (const json &v : extra) variables.push_back(v);
    BootCsm(entries,
            {{"variables", variables},
             {"devices", json::array({{{"kind", "nvme_controller"}, {"name", "nvme"}, {"pci_device", "0x1D"}}})}},
            csm);
  }
  std::vector<uint16_t> Priorities(std::initializer_list<size_t> indexes) {
    std::vector<uint16_t> out;
    for (size_t i : indexes) out.push_back(uint16_t{TableEntry(i).BootPriority});
    return out;
  }
  EFI_STATUS BootNumber(uint16_t number) {
    LoadOption option = ReadOption(number);
    BootLegacyOption(MakeBootRequest(&option));
    const EFI_STATUS status = option.Status;
    ReleaseLoadOption(&option);
    return status;
  }
};

// BootOrder 1, 2, 3 stands for the entries 7, 2, 5. Booting Boot0003 moves entry 5 to priority 0,
// and the rest keep their order: 7 gets 1 and 2 gets 2. LegacyBoot is made to return an error so
// that the test can see the status come back through the option.
TEST_F(LegacyBootTest, TheBootedEntryComesFirstAndTheOthersFollowInBootOptionOrder) {
  const uint32_t fixed = OPTION_CLASS_FIXED;
  BootThreeDisks({fixed, fixed, fixed}, json::array(), {{"legacy_boot", {{"return", "EFI_DEVICE_ERROR"}}}});
  EXPECT_EQ(BootNumber(3), EFI_DEVICE_ERROR) << "what LegacyBoot returned";
  ASSERT_EQ(Csm().Boots().size(), 1u);
  const hostsim::LegacyBiosModel::Boot &boot = Csm().Boots()[0];
  EXPECT_EQ(boot.priorities.at(5), 0);
  EXPECT_EQ(boot.priorities.at(7), 1);
  EXPECT_EQ(boot.priorities.at(2), 2);
  // The load options handed over are the table index as a 16-bit little-endian number, here 5.
  EXPECT_EQ(boot.load_options, (std::vector<uint8_t>{5, 0}));
  EXPECT_EQ(hostsim::LegacyBiosModel::BootText(boot), "BBS(HD,\"Harddisk\",0x0) priorities 5:0 7:1 2:2");
}

TEST_F(LegacyBootTest, PersistentMembersOfALegacyGroupFollowTheFirstOfThem) {
  const uint32_t group = OPTION_CLASS_FIXED | OPTION_FLAG_PERSISTENT | 0x800;
  // Boot0002 (2) is booted; Boot0001 (7) is of its group, Boot0003 (5) not.
  BootThreeDisks({group, group, OPTION_CLASS_FIXED});
  LoadOption anchor = ReadOption(2);
  EXPECT_EQ(PrioritizeBbsTable(&anchor), EFI_SUCCESS);
  EXPECT_EQ(Priorities({2, 7, 5}), (std::vector<uint16_t>{0, 1, 2}));
  ReleaseLoadOption(&anchor);

  // A frozen anchor groups nothing: the order of BootOrder stands.
  BootThreeDisks({group, group | OPTION_FLAG_FROZEN, OPTION_CLASS_FIXED});
  LoadOption frozen = ReadOption(2);
  EXPECT_EQ(PrioritizeBbsTable(&frozen), EFI_SUCCESS);
  EXPECT_EQ(Priorities({2, 7, 5}), (std::vector<uint16_t>{0, 1, 2}));
  ReleaseLoadOption(&frozen);
  // Here grouping changes the result. Boot0002 (2) is the anchor and Boot0003 (5) is of its group,
  // so 5 gets priority 1 and passes Boot0001 (7), which comes earlier in BootOrder but is frozen
  // and gets 2.
  BootThreeDisks({group | OPTION_FLAG_FROZEN, group, group});
  LoadOption anchor2 = ReadOption(2);
  EXPECT_EQ(PrioritizeBbsTable(&anchor2), EFI_SUCCESS);
  EXPECT_EQ(Priorities({2, 7, 5}), (std::vector<uint16_t>{0, 2, 1})) << "a frozen member is not drawn forward";
  ReleaseLoadOption(&anchor2);
}

// Two stored options name one entry: the entry keeps the first priority it
// was given (the booted entry 0), the second option is passed over.
struct SharedEntryCase {
  const char *name;
  std::vector<uint32_t> flags;     // of Boot0001 (7), Boot0002 (2), Boot0003 (5)
  uint16_t extra_index;            // Boot0004's entry
  uint32_t extra_flags;
  std::vector<uint16_t> order;
  uint16_t booted;
  std::vector<uint16_t> expected;  // priorities of entries 5, 7, 2
};

constexpr uint32_t kFixed = OPTION_CLASS_FIXED;
constexpr uint32_t kGroup = OPTION_CLASS_FIXED | OPTION_FLAG_PERSISTENT | 0x800;

const SharedEntryCase kSharedEntryCases[] = {
    {"BootedEntryNamedAgainLater", {kFixed, kFixed, kFixed}, 5, kFixed, {1, 2, 3, 4}, 3, {0, 1, 2}},
    {"BootedEntryNamedBeforeItsOption", {kFixed, kFixed, kFixed}, 5, kFixed, {4, 1, 2, 3}, 3, {0, 1, 2}},
    {"OtherEntryNamedTwice", {kFixed, kFixed, kFixed}, 7, kFixed, {1, 2, 4, 3}, 3, {0, 1, 2}},
    {"GroupMemberNamesTheBootedEntry", {kGroup, kFixed, kFixed}, 5, kGroup, {1, 2, 4, 3}, 3, {0, 1, 2}},
    {"BootedGroupMemberNamedTwice", {kGroup, kFixed, kGroup}, 5, kGroup, {1, 2, 4, 3}, 3, {0, 1, 2}},
};

class SharedEntryTest : public LegacyBootTest, public ::testing::WithParamInterface<SharedEntryCase> {};

TEST_P(SharedEntryTest, TheBootedEntryKeepsPriorityZero) {
  const SharedEntryCase &c = GetParam();
  BootThreeDisks(c.flags,
                 json::array({Variable("Boot0004", LegacyOption("Harddisk", Bbs("HD", "Harddisk") + kNvmePath,
                                                           c.extra_index, c.extra_flags))}),
                 {{"legacy_boot", {{"return", "EFI_DEVICE_ERROR"}}}}, c.order);
  EXPECT_EQ(BootNumber(c.booted), EFI_DEVICE_ERROR);
  ASSERT_EQ(Csm().Boots().size(), 1u);
  const std::vector<uint16_t> &at = Csm().Boots()[0].priorities;
  EXPECT_EQ((std::vector<uint16_t>{at.at(5), at.at(7), at.at(2)}), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, SharedEntryTest, ::testing::ValuesIn(kSharedEntryCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(LegacyBootTest, AnEntrySwitchedOffInTheSetupProgramIsForbiddenAndItsOptionDoesNotBoot) {
  const uint32_t fixed = OPTION_CLASS_FIXED;
  json qv = {{"name", "QV_LegacyBootOrder"}, {"guid", "vendor"},
             {"data", legacy_test::Hex(QvOrder({3, 1}, {1, 2}, {0, 1}))}};
  BootThreeDisks({fixed, fixed, fixed}, json::array({qv}));
  EXPECT_EQ(BootNumber(3), EFI_NOT_FOUND);
  EXPECT_TRUE(Csm().Boots().empty()) << "no LegacyBoot";
  EXPECT_EQ(uint16_t{TableEntry(5).BootPriority}, BBS_DO_NOT_BOOT_FROM);
}

TEST_F(LegacyBootTest, AnOptionWhoseIndexIsPastTheTableDoesNotBoot) {
  const uint32_t fixed = OPTION_CLASS_FIXED;
  BootThreeDisks({fixed, fixed, fixed}, json::array({Variable("Boot0004", LegacyOption("Far", Bbs("HD", "Far") + kNvmePath, 40))}));
  EXPECT_EQ(BootNumber(4), EFI_NOT_FOUND);
  EXPECT_TRUE(Csm().Boots().empty());
}

TEST_F(LegacyBootTest, WithoutALegacyBiosTheBootIsUnsupportedAndAFailingTableIsPassedOn) {
  Boot();
  LoadOption option{};
  BootLegacyOption(MakeBootRequest(&option));
  EXPECT_EQ(option.Status, EFI_UNSUPPORTED);
  const uint32_t fixed = OPTION_CLASS_FIXED;
  BootThreeDisks({fixed, fixed, fixed}, json::array(), {{"get_bbs_info", "EFI_DEVICE_ERROR"}});
  EXPECT_EQ(BootNumber(1), EFI_DEVICE_ERROR);
}

TEST_F(LegacyBootTest, UsbBootSwitchedOffForbidsTheUsbBootIndexesOnly) {
  json entries = json::array({Entry(17, "USB", legacy_test::kUsbDevice), Entry(18, "CDROM", legacy_test::kUsbDevice),
                              Entry(19, "USB", legacy_test::kUsbDevice), Entry(20, "USB", legacy_test::kUsbDevice)});
  // The second switch turns USB boot off, the first leaves CD boot on. Entries 18 to 20 become
  // 0xFFFC, BBS_DO_NOT_BOOT_FROM, while 17 stays at 0xFFFE, an entry without a priority, although
  // it is a USB device too.
  BootCsm(entries, {{"variables", SetupVariables(true, false, QvOrder({}, {}, {}))}});
  LoadOption option{};
  // The priorities are expected to be written even though the call reports EFI_NOT_FOUND.
  EXPECT_EQ(PrioritizeBbsTable(&option), EFI_NOT_FOUND) << "no stored options";
  EXPECT_EQ(Priorities({17, 18, 19, 20}), (std::vector<uint16_t>{0xFFFE, 0xFFFC, 0xFFFC, 0xFFFC}));
}

// One drive and disc with the priority its entry must end up with: 0xFFFE if it may take part,
// 0xFFFC if it is forbidden.
struct CdCase {
  const char *name;
  Disc disc;
  bool cd_boot;
  bool medium_changed;
  uint16_t expected;
};

// LegacyTest already is a GoogleTest fixture, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class CdTest : public LegacyTest, public ::testing::WithParamInterface<CdCase> {};

TEST_P(CdTest, ASataDvdDriveTakesPartOnlyWithABootableDisc) {
  const CdCase &c = GetParam();
  json drive = {{"kind", "disk"}, {"name", "SATA DVD"}, {"path", "PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x2,0xFFFF,0x0)"},
                {"removable", true}, {"block_size", 2048}, {"image", MakeDisc(c.disc)},
                {"medium_changed", c.medium_changed}};
  // The CSM set the CD entry to "ignore"; it is examined anyway.
  BootCsm(json::array({Entry(3, "CDROM", legacy_test::kSataDevice, {{"ibv1", 0x12}, {"priority", 0xFFFF}})}),
          {{"variables", SetupVariables(c.cd_boot, true, QvOrder({}, {}, {}))}, {"devices", json::array({drive})}});
  LoadOption option{};
  // No boot options are stored here, so the status says nothing about the drive; the priority in
  // the table is what counts.
  IgnoreStatus(PrioritizeBbsTable(&option));
  EXPECT_EQ(uint16_t{TableEntry(3).BootPriority}, c.expected);
}

// The names become part of the test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, CdTest,
    ::testing::Values(CdCase{"bootable", Disc::Bootable, true, false, 0xFFFE},
                      CdCase{"bootable_after_a_media_change", Disc::Bootable, true, true, 0xFFFE},
                      CdCase{"cd_boot_switched_off", Disc::Bootable, false, false, 0xFFFC},
                      CdCase{"data_disc", Disc::Data, true, false, 0xFFFC},
                      CdCase{"default_entry_not_bootable", Disc::DefaultEntryNotBootable, true, false, 0xFFFC},
                      CdCase{"catalog_past_the_medium", Disc::CatalogPastMedium, true, false, 0xFFFC}),
    [](const ::testing::TestParamInfo<CdCase> &info) { return std::string(info.param.name); });

TEST_F(LegacyBootTest, AUsbDvdDriveAtIndex18IsFoundByItsInquiryAnswer) {
  // Both passes use the same bootable disc, so the peripheral type in the inquiry answer is the
  // only difference. Type 5 is a CD or DVD drive in SCSI, type 0 a disk.
  for (unsigned type : {5u, 0u}) {
    json usb = {{"kind", "usb_controller"}, {"name", "xhci"}, {"pci_device", "0x14"},
                {"devices", json::array({{{"port", 3}, {"name", "USB DVD"},
                                          {"storage", {{"block_size", 2048}, {"image", MakeDisc(Disc::Bootable)},
                                                       {"peripheral_type", type}}}}})}};
    BootCsm(json::array({Entry(18, "CDROM", legacy_test::kUsbDevice)}),
            {{"variables", SetupVariables(true, true, QvOrder({}, {}, {}))}, {"devices", json::array({usb})}});
    LoadOption option{};
    IgnoreStatus(PrioritizeBbsTable(&option));
    // With type 0 the entry is forbidden despite its bootable disc, because no CD drive is found
    // for it.
    EXPECT_EQ(uint16_t{TableEntry(18).BootPriority}, type == 5 ? 0xFFFE : 0xFFFC) << type;
  }
}

}  // namespace
