// BBS entries turned into legacy options, their descriptions from real-mode
// texts, and the legacy refresh on a CSM platform.
#include "boot_manager/boot_target.h"
#include "legacy/legacy_options.h"
#include "legacy/legacy_refresh.h"

#include <algorithm>
#include <string>
#include <vector>

#include "boot_manager/boot_order.h"
#include "hostsim/core/pool.h"
#include "tests/legacy/legacy_fixture.h"

namespace {

using legacy_test::Entry;
using legacy_test::json;
using legacy_test::LegacyOption;
using legacy_test::LegacyTest;
using legacy_test::Variable;

// Checks the way from a BBS table entry to a stored boot option at three depths: the priority and
// text rules for a single entry, a whole option built in memory, and a refresh that writes options
// and BootOrder to the variable store. Tests that need a table boot a simulated platform with
// BootCsm first, because TableEntry reads the table of the platform then running. The controllers
// in the description must sit at the PCI locations the entries name, or no option comes of them.
// Options built or read back are released once their fields have been compared.
std::u16string LoadOptionVariableNameText(uint16_t number) {
  const LoadOptionName name = BootOptionName(number);
  return std::u16string(name.Text);
}

// `size` counts bytes, as DescribeBbsEntry expects, so 10 bytes hold five CHAR16: "ACME" and its
// NUL. The vector has one zeroed element beyond that size, so the conversion to a string finds an
// end even if the callee filled the whole buffer.
std::u16string Describe(const BBS_TABLE &entry, size_t size = LEGACY_DESCRIPTION_SIZE) {
  std::vector<CHAR16> buffer(size / 2 + 1, 0);
  DescribeBbsEntry(&entry, size, buffer.data());
  return std::u16string(buffer.data());
}

// The values on both sides of 0xFFFE are refused while 0xFFFE itself passes, so a plain "at or
// above 0xFFFC" comparison would fail here. An entry the CSM has not yet prioritised still has to
// become an option.
TEST(UsableBbsPriority, OnlyTheThreeSwitchedOffValuesAreUnusable) {
  struct Case {
    uint16_t priority;
    bool usable;
  };
  for (const Case &c : {Case{0xFFFC, false}, Case{0xFFFD, false}, Case{0xFFFF, false}, Case{0xFFFE, true},
                        Case{0, true}, Case{7, true}}) {
    BBS_TABLE entry{};
    entry.BootPriority = c.priority;
    EXPECT_EQ(UsableBbsPriority(&entry) != FALSE, c.usable) << std::hex << c.priority;
  }
}

class DescribeTest : public LegacyTest {};

// The entries cover each combination of the two texts: both, either one, or none. With neither
// text the name falls back to the device type, here "Harddisk". A missing manufacturer still
// leaves the separator, as in ": Disk 3", while a missing description leaves none. In entry 5 both
// far pointers are 8000:0000, and the shared text appears once instead of as "Same: Same".
TEST_F(DescribeTest, TextsJoinedAsManufacturerColonDescription) {
  const std::string long_text(70, 'D');
  BootCsm(json::array({
      Entry(1, "Harddisk", 0, {{"manufacturer", "ACME"}, {"description", "Disk 1"}}),
      Entry(2, "Harddisk", 0, {{"manufacturer", "ACME"}}),
      Entry(3, "Harddisk", 0, {{"description", "Disk 3"}}),
      Entry(4, "Harddisk", 0),
      Entry(5, "Harddisk", 0, {{"manufacturer", {{"text", "Same"}, {"at", "8000:0000"}}},
                               {"description", {{"at", "8000:0000"}}}}),
      Entry(6, "Harddisk", 0, {{"description", long_text}}),
      Entry(7, "Harddisk", 0, {{"manufacturer", std::string(50, 'M')}, {"description", std::string(50, 'T')}}),
      Entry(8, "CDROM", 0, {{"manufacturer", "Caf\u00e9"}}),
      Entry(9, "Network", 0, {{"manufacturer", {{"bytes", std::string(128, '4') /* 64 bytes of 'D' */}}}}),
      Entry(10, "Harddisk", 0, {{"manufacturer", {{"at", "FFFF:0010"}}}, {"description", "Beyond"}}),
  }));
  EXPECT_EQ(Describe(TableEntry(1)), u"ACME: Disk 1");
  EXPECT_EQ(Describe(TableEntry(2)), u"ACME");
  EXPECT_EQ(Describe(TableEntry(3)), u": Disk 3");
  EXPECT_EQ(Describe(TableEntry(4)), u"Harddisk");
  // Entry 6 meets both limits: 70 D's are cut to 59, the leading ": " makes 61 characters, and the
  // joined text then loses one more to fit 60. That leaves 58 D's.
  EXPECT_EQ(Describe(TableEntry(5)), u"Same");
  // A text is cut to 59 characters, the joined text to the 60 of the buffer.
  EXPECT_EQ(Describe(TableEntry(6)), u": " + std::u16string(58, u'D'));
  // Here neither text reaches its own limit, only the joined one does: 50 M's and ": " take 52 of
  // the 60 characters, which leaves room for 8 T's.
  EXPECT_EQ(Describe(TableEntry(7)), std::u16string(50, u'M') + u": " + std::u16string(8, u'T'));
  // The byte 0xE9 is widened as a signed character, so it becomes 0xFFE9 and not 0x00E9. Stored
  // descriptions hold this form, and a change to the widening would make them differ from newly
  // built ones.
  EXPECT_EQ(Describe(TableEntry(8)), std::u16string(u"Caf") + char16_t(0xFFE9));
  // No NUL within 60 bytes: the text ends after 59 characters.
  EXPECT_EQ(Describe(TableEntry(9)), std::u16string(59, u'D'));
  // A text above the first MiB is not read: it is empty.
  EXPECT_EQ(Describe(TableEntry(10)), u": Beyond");
  // A small buffer cuts the text.
  EXPECT_EQ(Describe(TableEntry(1), 10), u"ACME");
}

class BuildOptionTest : public LegacyTest {
 protected:
  // The PCI numbers repeat the fixture's device constants as text, and the two must agree for the
  // entries to find their controllers. The single AHCI disk is on port 2, which lets one entry
  // match a drive and another miss.
  json Controllers() {
    return json::array(
        {{{"kind", "usb_controller"}, {"name", "xhci"}, {"pci_device", "0x14"}},
         {{"kind", "ahci_controller"}, {"name", "sata"}, {"pci_device", "0x17"},
          {"drives", json::array({{{"port", 2}, {"name", "disk"}, {"model", "ACME"}, {"serial", "1"}}})}},
         {{"kind", "nvme_controller"}, {"name", "nvme"}, {"pci_device", "0x1D"}},
         {{"kind", "network_controller"}, {"name", "lan"}, {"pci_device", "0x1F"}, {"pci_function", 6}}});
  }
  // Builds the option for one table entry and returns its device path as text, checking on the way
  // what holds whatever the device: two bytes of optional data carry the table index, the option
  // is active, and its number is still unassigned because nothing has been stored. The path is
  // converted before the release, while FilePath is still valid.
  std::string PathOf(unsigned index) {
    LoadOption option{};
    EXPECT_EQ(BuildLegacyBootOption(&option, &TableEntry(index), static_cast<UINT16>(index)), EFI_SUCCESS) << index;
    std::string text = host_test::Text(option.FilePath);
    EXPECT_EQ(option.OptionalDataSize, 2u);
    EXPECT_EQ(option.OptionalData[0], index);
    EXPECT_EQ(option.Attributes, LOAD_OPTION_ACTIVE);
    EXPECT_EQ(option.OptionNumber, LOAD_OPTION_NUMBER_UNASSIGNED);
    ReleaseLoadOption(&option);
    return text;
  }
};

// The node after the PCI path depends on the entry. Entry 3 has ibv1 0x12, which gives SATA port
// 2, and its ibv2 0xFFFF becomes the second Sata field. Entry 5 has class 1, subclass 8 and ibv2
// 1, which gives NVMe namespace 1. Entry 23 names the same NVMe controller from a higher index and
// without that class, and its path ends at the PCI node. Entries 4 and 24 name a port and a device
// that are not there.
TEST_F(BuildOptionTest, EachIndexRangeFindsItsDevicePath) {
  BootCsm(json::array({
              Entry(3, "Harddisk", legacy_test::kSataDevice, {{"ibv1", 0x12}, {"ibv2", 0xFFFF}, {"manufacturer", "SATA"}}),
              Entry(4, "Harddisk", legacy_test::kSataDevice, {{"ibv1", 0x13}, {"ibv2", 0xFFFF}}),
              Entry(5, "Harddisk", legacy_test::kNvmeDevice, {{"class", 1}, {"subclass", 8}, {"ibv2", 1}}),
              Entry(18, "CDROM", legacy_test::kUsbDevice, {{"manufacturer", "Intel"}, {"description", "USBr CDROM"}}),
              Entry(22, "Network", legacy_test::kLanDevice, {{"function", legacy_test::kLanFunction}}),
              Entry(23, "Harddisk", legacy_test::kNvmeDevice),
              Entry(24, "Harddisk", 0x09),
          }),
          {{"devices", Controllers()}});
  EXPECT_EQ(PathOf(3), "BBS(HD,\"SATA\",0x0)/PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x2,0xFFFF,0x0)");
  EXPECT_EQ(PathOf(5), "BBS(HD,\"Harddisk\",0x0)/PciRoot(0x0)/Pci(0x1D,0x0)/NVMe(0x1,00-00-00-00-00-00-00-00)")
      << "an NVMe namespace";
  EXPECT_EQ(PathOf(18), "BBS(CDROM,\"Intel: USBr CDROM\",0x0)/PciRoot(0x0)/Pci(0x14,0x0)/USB(255,255)");
  EXPECT_EQ(PathOf(22), "BBS(Network,\"Network\",0x0)/PciRoot(0x0)/Pci(0x1F,0x6)/IPv4(0.0.0.0,0,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)");
  EXPECT_EQ(PathOf(23), "BBS(HD,\"Harddisk\",0x0)/PciRoot(0x0)/Pci(0x1D,0x0)") << "an add-in disk has the bare PCI path";

  // No disk on AHCI port 3, no PCI function at 0:9.0: no option, the record untouched.
  for (unsigned index : {4u, 24u}) {
    LoadOption untouched{};
    // 77 is a marker: a successful build sets the number to LOAD_OPTION_NUMBER_UNASSIGNED, so a
    // record written before the device lookup failed would show here. The caller can therefore
    // drop a failed candidate without releasing anything.
    untouched.OptionNumber = 77;
    EXPECT_EQ(BuildLegacyBootOption(&untouched, &TableEntry(index), static_cast<UINT16>(index)), EFI_INVALID_PARAMETER);
    EXPECT_EQ(untouched.OptionNumber, 77u);
    EXPECT_EQ(untouched.FilePath, nullptr);
  }

  LoadOption cd{};
  ASSERT_EQ(BuildLegacyBootOption(&cd, &TableEntry(18), 18), EFI_SUCCESS);
  // The comparison is for equality, so a freshly built option carries its class and no other flag.
  // Persistent and frozen are found only on options that were already stored.
  EXPECT_EQ(cd.OptionFlags, OPTION_CLASS_REMOVABLE);
  ReleaseLoadOption(&cd);
}

// The widened character must be narrowed again for the BBS node, whose string is made of bytes:
// 0xFFE9 in the description goes back to 0xE9 in the path.
TEST_F(BuildOptionTest, ADescriptionCharacterAboveTheAsciiRangeGoesBackToItsByteInTheBbsNode) {
  BootCsm(json::array({Entry(18, "USB", legacy_test::kUsbDevice, {{"manufacturer", "Caf\u00e9"}})}),
          {{"devices", Controllers()}});
  LoadOption option{};
  ASSERT_EQ(BuildLegacyBootOption(&option, &TableEntry(18), 18), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(option.Description), std::u16string(u"Caf") + char16_t(0xFFE9));
  // The node is read as raw bytes: four of header, two of device type and two of status flag come
  // before the string, hence the offset 8. "Caf" and 0xE9 make four characters, so with the NUL
  // the length is 8 + 4 + 1 = 13, which fits in the low length byte at offset 2.
  const uint8_t *node = reinterpret_cast<const uint8_t *>(option.FilePath);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(node + 8)), "Caf\xE9");
  EXPECT_EQ(node[2], 8 + 4 + 1) << "Length is the string's length + 9";
  ReleaseLoadOption(&option);
}

class RefreshTest : public LegacyTest {
 protected:
  json Platform(json variables = json::array()) {
    return {{"variables", variables},
            {"devices", json::array({{{"kind", "usb_controller"}, {"name", "xhci"}, {"pci_device", "0x14"}},
                                     {{"kind", "network_controller"}, {"name", "lan"}, {"pci_device", "0x1F"},
                                      {"pci_function", 6}}})}};
  }
  // Only entries 18 and 22 can become options. Entries 19 to 21 each carry one of the three
  // unusable priorities, and entry 22 has 0xFFFE to show that an unprioritised device still
  // counts. The tests below rely on entry 18 being the first element and on exactly these two
  // usable indexes.
  json Entries() {
    return json::array({Entry(18, "CDROM", legacy_test::kUsbDevice,
                              {{"manufacturer", "Intel USBr"}, {"description", "CDROM"}}),
                        Entry(19, "USB", legacy_test::kUsbDevice, {{"priority", 0xFFFC}}),
                        Entry(20, "USB", legacy_test::kUsbDevice, {{"priority", 0xFFFD}}),
                        Entry(21, "USB", legacy_test::kUsbDevice, {{"priority", 0xFFFF}}),
                        Entry(22, "Network", legacy_test::kLanDevice,
                              {{"function", legacy_test::kLanFunction}, {"priority", 0xFFFE}})});
  }
};

TEST_F(RefreshTest, UsableEntriesBecomeOptionsAtTheEndOfBootOrderAndASecondRefreshChangesNothing) {
  BootCsm(Entries(), Platform());
  EXPECT_EQ(RefreshLegacyBootOptions(), EFI_SUCCESS);
  EXPECT_EQ(StoredBootOrder(), (std::vector<uint16_t>{0, 1}));
  LoadOption usbr = ReadOption(0);
  EXPECT_EQ(std::u16string(usbr.Description), u"Intel USBr: CDROM");
  EXPECT_EQ(host_test::Text(usbr.FilePath),
            "BBS(CDROM,\"Intel USBr: CDROM\",0x0)/PciRoot(0x0)/Pci(0x14,0x0)/USB(255,255)");
  ReleaseLoadOption(&usbr);
  LoadOption lan = ReadOption(1);
  EXPECT_EQ(std::u16string(lan.Description), u"Network");
  ReleaseLoadOption(&lan);
  EXPECT_GE(Csm().CheckCalls(), 2u) << "every PCI function's ROM is checked after the root bridge";

  const hostsim::VariableCounters before = Counters();
  EXPECT_EQ(RefreshLegacyBootOptions(), EFI_SUCCESS);
  EXPECT_EQ(Counters().writes - before.writes, 0u) << "an unchanged BootOrder is not written again";
  EXPECT_EQ(StoredBootOrder(), (std::vector<uint16_t>{0, 1}));
}

// Memory running out at any allocation of the refresh leaves a candidate
// out, never half built: what is stored is complete options only, BootOrder
// lists each number once, nothing leaks, and the next refresh completes the
// work.
TEST_F(RefreshTest, RunningOutOfMemoryAnywhereStoresOnlyWholeOptions) {
  BootCsm(Entries(), Platform());
  const uint64_t before = P().Get<hostsim::Pool>().Stats().total_allocations;
  ASSERT_EQ(RefreshLegacyBootOptions(), EFI_SUCCESS);
  const uint64_t allocations = P().Get<hostsim::Pool>().Stats().total_allocations - before;
  ASSERT_GT(allocations, 0u);
  for (uint64_t k = 1; k <= allocations; ++k) {
    BootCsm(Entries(), Platform());
    P().Get<hostsim::Pool>().FailAllocation(k);
    EXPECT_EQ(RefreshLegacyBootOptions(), EFI_SUCCESS);
    std::vector<uint16_t> order = StoredBootOrder();
    for (uint16_t number : order) {
      const hostsim::VariableRecord *r = Record(LoadOptionVariableNameText(number));
      ASSERT_NE(r, nullptr) << k;
      EXPECT_TRUE(IsValidLoadOptionData(r->data.data(), r->data.size())) << k;
    }
    std::sort(order.begin(), order.end());
    EXPECT_TRUE(std::adjacent_find(order.begin(), order.end()) == order.end()) << k;
    P().Get<hostsim::Pool>().FailAllocation(0);
    EXPECT_EQ(RefreshLegacyBootOptions(), EFI_SUCCESS);
    std::vector<uint16_t> indexes;
    for (uint16_t number : StoredBootOrder()) {
      LoadOption option = ReadOption(number);
      UINT16 index = 0;
      EXPECT_TRUE(IsBbsOption(&option) && BbsTableIndex(&option, &index));
      indexes.push_back(index);
      ReleaseLoadOption(&option);
    }
    std::sort(indexes.begin(), indexes.end());
    EXPECT_EQ(indexes, (std::vector<uint16_t>{18, 22})) << "one option per entry after the failure at allocation " << k;
  }
}

TEST_F(RefreshTest, WithoutALegacyBiosNothingChanges) {
  Boot(Platform(json::array({{{"name", "Boot0004"}, {"data", LegacyOption("Gone", "BBS(HD,\"Gone\",0x0)", 3)}},
                             {{"name", "BootOrder"}, {"data", {{"u16_list", {4}}}}}})));
  EXPECT_EQ(RefreshLegacyBootOptions(), EFI_SUCCESS);
  EXPECT_EQ(StoredBootOrder(), (std::vector<uint16_t>{4}));
  EXPECT_NE(Record(u"Boot0004"), nullptr);
}

TEST_F(RefreshTest, AnUnreadableTableIsNotAnEmptyOne) {
  BootCsm(Entries(),
          Platform(json::array({{{"name", "Boot0004"}, {"data", LegacyOption("Gone", "BBS(HD,\"Gone\",0x0)", 3)}},
                                {{"name", "BootOrder"}, {"data", {{"u16_list", {4}}}}}})),
          {{"get_bbs_info", "EFI_DEVICE_ERROR"}});
  EXPECT_EQ(RefreshLegacyBootOptions(), EFI_SUCCESS);
  EXPECT_EQ(StoredBootOrder(), (std::vector<uint16_t>{4}));
  EXPECT_NE(Record(u"Boot0004"), nullptr);
}

TEST_F(RefreshTest, AStoredOptionDifferingOnlyInItsStatusFlagTakesTheNewFlag) {
  const std::string path = "BBS(CDROM,\"Intel USBr: CDROM\",0x0)/PciRoot(0x0)/Pci(0x14,0x0)/USB(255,255)";
  json variables = json::array({{{"name", "Boot0002"},
                                 {"data", LegacyOption("Intel USBr: CDROM", path, 18,
                                                       OPTION_CLASS_REMOVABLE | OPTION_FLAG_PERSISTENT)}},
                                {{"name", "BootOrder"}, {"data", {{"u16_list", {2}}}}}});
  json entries = Entries();
  entries[0]["status_flags"] = 0x0100;
  BootCsm(entries, Platform(variables));
  EXPECT_EQ(RefreshLegacyBootOptions(), EFI_SUCCESS);
  EXPECT_EQ(StoredBootOrder(), (std::vector<uint16_t>{2, 0})) << "no second option for entry 18";
  LoadOption stored = ReadOption(2);
  UINT16 flag = 0;
  ASSERT_TRUE(BbsNodeStatusFlag(&stored, &flag));
  EXPECT_EQ(flag, 0x0100);
  ReleaseLoadOption(&stored);
}

TEST_F(RefreshTest, ARenamedNetworkOptionIsUpdatedAndARenamedPersistentDiskIsUpdatedAndAddedAgain) {
  json variables = json::array(
      {{{"name", "Boot0002"},
        {"data", LegacyOption("Old LAN", "BBS(Network,\"Old LAN\",0x0)/PciRoot(0x0)/Pci(0x1F,0x6)/IPv4(0.0.0.0,0,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)", 22)}},
       {{"name", "Boot0003"},
        {"data", LegacyOption("Old name", "BBS(CDROM,\"Old name\",0x0)/PciRoot(0x0)/Pci(0x14,0x0)/USB(255,255)", 18,
                              OPTION_CLASS_REMOVABLE | OPTION_FLAG_PERSISTENT)}},
       {{"name", "BootOrder"}, {"data", {{"u16_list", {2, 3}}}}}});
  BootCsm(Entries(), Platform(variables));
  EXPECT_EQ(RefreshLegacyBootOptions(), EFI_SUCCESS);
  LoadOption lan = ReadOption(2);
  EXPECT_EQ(std::u16string(lan.Description), u"Network");
  ReleaseLoadOption(&lan);
  LoadOption renamed = ReadOption(3);
  EXPECT_EQ(std::u16string(renamed.Description), u"Intel USBr: CDROM");
  ReleaseLoadOption(&renamed);
  EXPECT_EQ(StoredBootOrder(), (std::vector<uint16_t>{2, 3, 0})) << "the persistent disk's candidate is added as well";
}

}  // namespace

namespace {

// The lookup through the index of the stored options' optional data gives
// the answers and the renames of the walk over every stored option: for
// stored lists where a rename, an exact match, an option of another index,
// a UEFI option with the same optional data and a network rename stand in
// either order.
TEST_F(RefreshTest, LookupThroughTheIndexAnswersAsTheWalkOverEveryOption) {
  const std::string usb = "/PciRoot(0x0)/Pci(0x14,0x0)/USB(255,255)";
  json options = json::array(
      {Variable("Boot0001", LegacyOption("Old name", "BBS(CDROM,\"Old name\",0x0)" + usb, 18, OPTION_CLASS_REMOVABLE)),
       Variable("Boot0002", LegacyOption("Intel USBr: CDROM", "BBS(CDROM,\"Intel USBr: CDROM\",0x1)" + usb, 18)),
       Variable("Boot0003", LegacyOption("Old LAN", "BBS(Network,\"Old LAN\",0x0)/PciRoot(0x0)/Pci(0x1F,0x6)/"
                                               "IPv4(0.0.0.0,0,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)", 22)),
       Variable("Boot0004", {{"load_option",
                         {{"attributes", 1}, {"description", "UEFI"}, {"path", "PciRoot(0x0)/Pci(0x14,0x0)"},
                          {"optional_data", {{"u16_list", {18}}}}}}}),
       Variable("Boot0005", LegacyOption("Elsewhere", "BBS(HD,\"Elsewhere\",0x0)" + usb, 30))});
  for (const std::vector<uint16_t> &order :
       {std::vector<uint16_t>{1, 2, 3, 4, 5}, std::vector<uint16_t>{5, 4, 3, 2, 1}, std::vector<uint16_t>{4, 2, 5, 1, 3}}) {
    json variables = options;
    variables.push_back(Variable("BootOrder", legacy_test::Order(order)));
    BootCsm(Entries(), Platform(variables));
    LoadOptionArray walked, indexed;
    walked.Records = GetBootOptionList(&walked.Count);
    indexed.Records = GetBootOptionList(&indexed.Count);
    ASSERT_EQ(walked.Count, 5u);
    ASSERT_EQ(indexed.Count, 5u);
    for (UINTN i = 0; i < walked.Count; ++i) {  // compared in memory only: nothing is written back
      walked.Records[i].OptionNumber = LOAD_OPTION_NUMBER_UNASSIGNED;
      indexed.Records[i].OptionNumber = LOAD_OPTION_NUMBER_UNASSIGNED;
    }
    OptionIndex by_data;
    by_data.Build(indexed.Count, [&indexed](UINTN i) { return OptionalDataKey(&indexed.Records[i]); });
    for (uint16_t index : {18, 22}) {
      LoadOption candidate{};
      ASSERT_EQ(BuildLegacyBootOption(&candidate, &TableEntry(index), index), EFI_SUCCESS);
      const INTN expected = FindLegacyBootOption(&candidate, walked.Records, walked.Count);
      EXPECT_EQ(FindLegacyBootOption(&candidate, indexed.Records, indexed.Count, &by_data), expected)
          << "entry " << index << ", first of the order " << order[0];
      ReleaseLoadOption(&candidate);
    }
    for (UINTN i = 0; i < walked.Count; ++i) {
      EXPECT_EQ(std::u16string(indexed.Records[i].Description), std::u16string(walked.Records[i].Description));
      EXPECT_EQ(host_test::Text(indexed.Records[i].FilePath), host_test::Text(walked.Records[i].FilePath));
    }
  }
}

}  // namespace
