// The stored legacy options brought in line with the BBS table: moved
// devices, vanished persistent options, stale entries, and the removal from
// BootOrder and QV_LegacyBootOrder.
#include "boot_manager/boot_target.h"
#include "legacy/legacy_reconcile.h"

#include <cstring>
#include <string>
#include <vector>

#include "hostsim/core/variables.h"
#include "legacy/legacy_options.h"
#include "legacy/legacy_refresh.h"
#include "platform/unaligned.h"
#include "tests/legacy/legacy_fixture.h"

namespace {

using legacy_test::Bbs;
using legacy_test::Entry;
using legacy_test::Hex;
using legacy_test::json;
using legacy_test::LegacyOption;
using legacy_test::LegacyTest;
using legacy_test::Order;
using legacy_test::Variable;
using legacy_test::QvOrder;

// Stores legacy options beside a BBS table that no longer agrees with them, runs the
// reconciliation and checks which options stay, change or go. BootWith sets up both sides; a test
// then either runs the whole refresh through Reconcile or calls ReconcileLegacyBootOrder,
// RemoveLegacyOption or CompareLegacyOptions directly. Results are read from the variable store:
// the Boot#### records, BootOrder and the setup program's QV_LegacyBootOrder, which has to stay in
// step with the other two.
const std::string kUsbPath = "/PciRoot(0x0)/Pci(0x14,0x0)/USB(255,255)";
// Entries at the NVMe device that give no storage class get this bare controller path after their
// BBS node. Appending it to Bbs() makes a stored path that can match the one built from the table;
// a differing path would turn a "moved" case into a "gone" one.
const std::string kNvmePath = "/PciRoot(0x0)/Pci(0x1D,0x0)";



class ReconcileTest : public LegacyTest {
 protected:
  void BootWith(const json &entries, json variables) {
    BootCsm(entries, {{"variables", variables},
                      {"devices", json::array({{{"kind", "usb_controller"}, {"name", "xhci"}, {"pci_device", "0x14"}},
                                               {{"kind", "nvme_controller"}, {"name", "nvme"}, {"pci_device", "0x1D"}}})}});
  }
  QvBootOrder QvLegacy() {
    QvBootOrder order{};
    const hostsim::VariableRecord *r = Record(u"QV_LegacyBootOrder", gQvVendorGuid);
    EXPECT_NE(r, nullptr);
    if (r != nullptr && r->data.size() == sizeof order) std::memcpy(&order, r->data.data(), sizeof order);
    return order;
  }
  void Reconcile() {
    RefreshLegacyBootOptions();
  }
  // ReconcileLegacyBootOrder over BootOrder as stored, its removals finished
  // and BootOrder written, as the legacy refresh does.
  EFI_STATUS ReconcileOrder() {
    PendingOrder order;
    EXPECT_EQ(order.Read(u"BootOrder"), EFI_SUCCESS);
    LegacyRemovals removals(order);
    const EFI_STATUS status = ReconcileLegacyBootOrder(nullptr, 0, removals);
    removals.Finish();
    EXPECT_EQ(order.Write(), EFI_SUCCESS);
    return status;
  }
};

TEST_F(ReconcileTest, RemovingAnOptionEditsQvLegacyBootOrderAsTheSetupProgramWould) {
  BootWith(json::array(), json::array({{{"name", "QV_LegacyBootOrder"}, {"guid", "vendor"},
                                        {"data", Hex(QvOrder({3, 7, 9}, {2, 3, 1}, {1, 0, 1}))}},
                                       Variable("Boot0007", LegacyOption("Seven", Bbs("HD", "Seven") + kNvmePath, 2)),
                                       Variable("BootOrder", Order({3, 7, 9}))}));
  PendingOrder order;
  ASSERT_EQ(order.Read(u"BootOrder"), EFI_SUCCESS);
  LegacyRemovals removals(order);
  removals.Remove(7);
  EXPECT_FALSE(order.Lists(7));
  EXPECT_NE(Record(u"Boot0007"), nullptr) << "nothing is deleted before Finish";
  removals.Finish();
  EXPECT_EQ(Record(u"Boot0007"), nullptr);
  const QvBootOrder qv = QvLegacy();
  EXPECT_EQ(uint16_t{qv.EntryCount}, 2);
  EXPECT_EQ(ReadUnaligned16(&qv.OptionNumbers[0]), 3);
  EXPECT_EQ(ReadUnaligned16(&qv.OptionNumbers[1]), 9);
  EXPECT_EQ(qv.Positions[0], 2);
  EXPECT_EQ(qv.Positions[1], 1);
  EXPECT_EQ(qv.Positions[2], 0);
  EXPECT_EQ(qv.EntryEnabled[1], 1) << "9's enable byte moved with it";

  // A number whose variable is already gone still leaves both lists.
  removals.Remove(9);
  removals.Finish();
  EXPECT_EQ(uint16_t{QvLegacy().EntryCount}, 1);
  EXPECT_EQ(order.Write(), EFI_SUCCESS);
  EXPECT_EQ(StoredBootOrder(), (std::vector<uint16_t>{3}));
}

// The removals of a refresh cost one write of each list, whatever their
// number, and a refresh that changes nothing writes nothing.
TEST_F(ReconcileTest, RemovalsOfAPassWriteEachListOnce) {
  json variables = json::array({{{"name", "QV_LegacyBootOrder"}, {"guid", "vendor"},
                                 {"data", Hex(QvOrder({1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}, {1, 1, 1, 1, 1, 1}))}},
                                Variable("BootOrder", Order({1, 2, 3, 4, 5, 6}))});
  for (uint16_t n = 1; n <= 5; ++n)
    variables.push_back(Variable("Boot000" + std::to_string(n),
                            LegacyOption("Harddisk", Bbs("HD", "Harddisk") + kNvmePath, 9)));
  variables.push_back(Variable("Boot0006", {{"load_option", {{"attributes", 1}, {"description", "UEFI OS"},
                                                        {"path", "PciRoot(0x0)/Pci(0x1D,0x0)"}}}}));
  BootWith(json::array({Entry(1, "Harddisk", legacy_test::kNvmeDevice)}), variables);
  const hostsim::VariableCounters before = Counters();
  Reconcile();
  EXPECT_EQ(StoredBootOrder(), (std::vector<uint16_t>{6, 0})) << "index 9 has no usable entry; entry 1 is new";
  EXPECT_EQ(uint16_t{QvLegacy().EntryCount}, 1);
  EXPECT_EQ(Counters().writes - before.writes, 5u + 1u + 1u + 1u)
      << "five deletions, the new Boot0000, QV_LegacyBootOrder and BootOrder once each";
  EXPECT_EQ(Counters().nv_writes - before.nv_writes, 8u);

  const hostsim::VariableCounters again = Counters();
  Reconcile();
  EXPECT_EQ(StoredBootOrder(), (std::vector<uint16_t>{6, 0}));
  EXPECT_EQ(Counters().writes, again.writes) << "an unchanged refresh writes nothing";
}

// The setup program's list is written before the first variable is deleted:
// a power loss between the two leaves the option in place (the next
// reconciliation removes it again), never a list entry for an option that
// is gone.
TEST_F(ReconcileTest, APowerLossWhileRemovingAnOptionLeavesTheOptionNotAStaleEntry) {
  BootWith(json::array(), json::array({{{"name", "QV_LegacyBootOrder"}, {"guid", "vendor"},
                                        {"data", Hex(QvOrder({3, 7, 9}, {2, 3, 1}, {1, 0, 1}))}},
                                       Variable("Boot0007", LegacyOption("Seven", Bbs("HD", "Seven") + kNvmePath, 2)),
                                       Variable("BootOrder", Order({3, 7, 9}))}));
  auto &variables = P().Get<hostsim::Variables>();
  variables.PowerLossAtNonVolatileWrite(variables.NonVolatileWriteAttempts() + 2);
  PendingOrder order;
  ASSERT_EQ(order.Read(u"BootOrder"), EFI_SUCCESS);
  LegacyRemovals removals(order);
  removals.Remove(7);
  EXPECT_THROW(removals.Finish(), hostsim::BootEnded);
  EXPECT_NE(Record(u"Boot0007"), nullptr);
  EXPECT_EQ(StoredBootOrder(), (std::vector<uint16_t>{3, 7, 9}));
  const QvBootOrder qv = QvLegacy();
  EXPECT_EQ(uint16_t{qv.EntryCount}, 2);
  EXPECT_EQ(ReadUnaligned16(&qv.OptionNumbers[0]), 3);
  EXPECT_EQ(ReadUnaligned16(&qv.OptionNumbers[1]), 9);
}

TEST_F(ReconcileTest, StaleOptionsLeaveBootOrderAndTheOthersStay) {
  // Entries: 1 switched off, 2 do-not-boot, 3 lowest priority (stays when it
  // matches), 4 now a CD drive, 5 described otherwise; 9 is past the table.
  json entries = json::array({Entry(1, "Harddisk", legacy_test::kNvmeDevice, {{"priority", 0xFFFF}}),
                              Entry(2, "Harddisk", legacy_test::kNvmeDevice, {{"priority", 0xFFFC}}),
                              Entry(3, "Harddisk", legacy_test::kNvmeDevice, {{"priority", 0xFFFD}}),
                              Entry(4, "CDROM", legacy_test::kNvmeDevice),
                              Entry(5, "Harddisk", legacy_test::kNvmeDevice, {{"manufacturer", "New"}}),
                              Entry(6, "Harddisk", legacy_test::kNvmeDevice)});
  json variables = json::array({
      Variable("Boot0001", LegacyOption("Harddisk", Bbs("HD", "Harddisk") + kNvmePath, 1)),
      Variable("Boot0002", LegacyOption("Harddisk", Bbs("HD", "Harddisk") + kNvmePath, 2)),
      Variable("Boot0003", LegacyOption("Harddisk", Bbs("HD", "Harddisk") + kNvmePath, 3)),
      Variable("Boot0004", LegacyOption("Harddisk", Bbs("HD", "Harddisk") + kNvmePath, 4)),
      Variable("Boot0005", LegacyOption("Harddisk", Bbs("HD", "Harddisk") + kNvmePath, 5)),
      Variable("Boot0009", LegacyOption("Harddisk", Bbs("HD", "Harddisk") + kNvmePath, 9)),
      Variable("Boot000A", LegacyOption("Kept", Bbs("HD", "Kept") + kNvmePath, 9, OPTION_CLASS_FIXED | OPTION_FLAG_PERSISTENT)),
      Variable("Boot000B", {{"load_option", {{"attributes", 1}, {"description", "UEFI OS"}, {"path", "PciRoot(0x0)/Pci(0x1D,0x0)"}}}}),
      Variable("BootOrder", Order({1, 2, 3, 4, 5, 9, 10, 11, 12})),
  });
  BootWith(entries, variables);
  EXPECT_EQ(ReconcileOrder(), EFI_SUCCESS);
  EXPECT_EQ(StoredBootOrder(), (std::vector<uint16_t>{3, 10, 11})) << "0x000C has no variable at all";
  for (const char16_t *gone : {u"Boot0001", u"Boot0002", u"Boot0004", u"Boot0005", u"Boot0009"})
    EXPECT_EQ(Record(gone), nullptr) << std::string(gone, gone + 8);
}

TEST_F(ReconcileTest, ADiskMovedToAnotherIndexIsRewrittenWithItAndStays) {
  json entries = json::array({Entry(5, "Harddisk", legacy_test::kNvmeDevice, {{"manufacturer", "Disk"}})});
  BootWith(entries, json::array({Variable("Boot0003", LegacyOption("Disk", Bbs("HD", "Disk") + kNvmePath, 3)),
                                 Variable("BootOrder", Order({3}))}));
  Reconcile();
  EXPECT_EQ(StoredBootOrder(), (std::vector<uint16_t>{3})) << "no second option for the same disk";
  LoadOption moved = ReadOption(3);
  UINT16 index = 0;
  ASSERT_TRUE(BbsTableIndex(&moved, &index));
  EXPECT_EQ(index, 5);
  ReleaseLoadOption(&moved);
}

TEST_F(ReconcileTest, AnAddInDeviceMovedToAnotherIndexFollowsItWhetherOrNotPersistent) {
  json entries = json::array({Entry(24, "Harddisk", legacy_test::kNvmeDevice, {{"manufacturer", "Card"}})});
  for (uint32_t flags : {uint32_t{OPTION_CLASS_FIXED}, uint32_t{OPTION_CLASS_FIXED | OPTION_FLAG_PERSISTENT}}) {
    BootWith(entries, json::array({Variable("Boot0004", LegacyOption("Card", Bbs("HD", "Card") + kNvmePath, 22, flags)),
                                   Variable("BootOrder", Order({4}))}));
    Reconcile();
    EXPECT_EQ(StoredBootOrder(), (std::vector<uint16_t>{4})) << flags;
    LoadOption moved = ReadOption(4);
    UINT16 index = 0;
    ASSERT_TRUE(BbsTableIndex(&moved, &index));
    EXPECT_EQ(index, 24) << flags;
    ReleaseLoadOption(&moved);
  }
}

TEST_F(ReconcileTest, PersistentOptionsWithoutTheirDeviceAreRestoredKeptOrDeleted) {
  const uint32_t persistent = OPTION_CLASS_FIXED | OPTION_FLAG_PERSISTENT;
  const json backup = LegacyOption("Backup copy", Bbs("HD", "Backup copy") + kNvmePath, 6, persistent);
  json entries = json::array({Entry(5, "Harddisk", legacy_test::kNvmeDevice, {{"manufacturer", "Present"}})});
  BootWith(entries,
           json::array({Variable("Boot0001", LegacyOption("Gone", Bbs("HD", "Gone") + kNvmePath, 6, persistent)),
                        {{"name", "Boot00000001"}, {"guid", "vendor"}, {"data", backup}},
                        Variable("Boot0002", LegacyOption("No backup", Bbs("HD", "No backup") + kNvmePath, 7, persistent)),
                        Variable("Boot0003", LegacyOption("Inactive", Bbs("HD", "Inactive") + kNvmePath, 8, persistent, 0)),
                        Variable("Boot0004", LegacyOption("Frozen", Bbs("HD", "Frozen") + kNvmePath, 7,
                                                     persistent | OPTION_FLAG_FROZEN, 0)),
                        Variable("BootOrder", Order({1, 2, 3, 4}))}));
  Reconcile();
  LoadOption restored = ReadOption(1);
  EXPECT_EQ(std::u16string(restored.Description), u"Backup copy");
  ReleaseLoadOption(&restored);
  EXPECT_EQ(Record(u"Boot00000001", gQvVendorGuid), nullptr) << "the backup is used up";
  LoadOption untouched = ReadOption(2);
  EXPECT_EQ(std::u16string(untouched.Description), u"No backup");
  ReleaseLoadOption(&untouched);
  EXPECT_EQ(Record(u"Boot0003"), nullptr) << "an inactive one is deleted";
  EXPECT_NE(Record(u"Boot0004"), nullptr) << "a frozen one is never touched";
  EXPECT_EQ(StoredBootOrder(), (std::vector<uint16_t>{1, 2, 4, 0}));
}

TEST_F(ReconcileTest, ANetworkOptionWhoseTextChangedStaysWhileItsPathIsTheSame) {
  json entries = json::array({Entry(22, "Network", legacy_test::kNvmeDevice, {{"manufacturer", "New text"}})});
  BootWith(entries, json::array({Variable("Boot0001", LegacyOption("Old text", Bbs("Network", "Old text") + kNvmePath +
                                                                              "/IPv4(0.0.0.0,0,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)",
                                                              22)),
                                 Variable("BootOrder", Order({1}))}));
  EXPECT_EQ(ReconcileOrder(), EFI_SUCCESS);
  EXPECT_EQ(StoredBootOrder(), (std::vector<uint16_t>{1}));
}

TEST_F(ReconcileTest, ADescriptionCutTo60CharactersComparesEqualWithTheStoredOne) {
  const std::string text(70, 'L');
  json entries = json::array({Entry(3, "Harddisk", legacy_test::kNvmeDevice, {{"manufacturer", text}, {"description", text}})});
  BootWith(entries, json::array());
  Reconcile();
  const std::vector<uint16_t> first = StoredBootOrder();
  ASSERT_EQ(first.size(), 1u);
  Reconcile();
  EXPECT_EQ(StoredBootOrder(), first) << "the stored option matches its entry on the next refresh";
  LoadOption stored = ReadOption(first[0]);
  EXPECT_EQ(std::u16string(stored.Description).size(), 60u);
  ReleaseLoadOption(&stored);
}

TEST_F(ReconcileTest, CompareModesTellMovedFromIdentical) {
  BootWith(json::array({Entry(3, "Harddisk", legacy_test::kNvmeDevice)}), json::array());
  LoadOption a{};
  LoadOption b{};
  ASSERT_EQ(BuildLegacyBootOption(&a, &TableEntry(3), 3), EFI_SUCCESS);
  // Both options come from entry 3, but b is given index 4, so the two differ only in the index in
  // their optional data.
  ASSERT_EQ(BuildLegacyBootOption(&b, &TableEntry(3), 4), EFI_SUCCESS);
  // The two modes exclude each other: "identical" needs the same index, while "moved" needs a
  // different one with the rest equal. An option is therefore never a moved copy of itself, and an
  // unchanged option is not rewritten.
  EXPECT_TRUE(CompareLegacyOptions(&a, &a, LEGACY_COMPARE_IDENTICAL));
  EXPECT_FALSE(CompareLegacyOptions(&a, &a, LEGACY_COMPARE_MOVED));
  EXPECT_TRUE(CompareLegacyOptions(&a, &b, LEGACY_COMPARE_MOVED));
  EXPECT_FALSE(CompareLegacyOptions(&a, &b, LEGACY_COMPARE_IDENTICAL));
  // An unknown mode matches nothing, not even an option compared with itself.
  EXPECT_FALSE(CompareLegacyOptions(&a, &a, 2));
  ReleaseLoadOption(&a);
  ReleaseLoadOption(&b);
}

}  // namespace
