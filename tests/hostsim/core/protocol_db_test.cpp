#include <cstring>
#include <utility>
#include <vector>

#include "tests/common/platform_fixture.h"
#include "hostsim/core/crc32.h"
#include "platform/device_path.h"

namespace host_test {
namespace {

using hostsim::DefectKind;

// Device paths as bytes: PciRoot-like ACPI node, then PCI nodes, then an end.
std::vector<UINT8> Path(std::initializer_list<std::pair<UINT8, UINT8>> pci_nodes, bool usb_tail = false) {
  // Bytes 2 and 3 of a node are its length, low byte first. This root node takes 12 bytes, which
  // the LocateDevicePath test relies on for its offsets.
  std::vector<UINT8> p = {ACPI_DEVICE_PATH, ACPI_DP, 12, 0, 0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0};
  // Pairs are given as device then function, but the node stores function first. The pair {0x1F,
  // 2} therefore ends in the bytes 2, 0x1F, and each PCI node adds 6 bytes.
  for (auto [dev, fn] : pci_nodes) p.insert(p.end(), {HARDWARE_DEVICE_PATH, HW_PCI_DP, 6, 0, fn, dev});
  if (usb_tail) p.insert(p.end(), {MESSAGING_DEVICE_PATH, MSG_USB_DP, 6, 0, 1, 0});
  // The end node is a bare 4-byte header, and a walk over the path stops there. Path({}) is thus
  // 12 + 4 = 16 bytes.
  p.insert(p.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return p;
}

// The result points into the vector's own storage, so the vector must neither grow nor go away
// while a handle or a lookup still uses the path.
EFI_DEVICE_PATH_PROTOCOL *Dp(std::vector<UINT8> &bytes) {
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(bytes.data());
}

// The context must be the address of an int, as given to CreateEvent; each run of the notification
// adds one to it.
VOID EFIAPI CountNotify(EFI_EVENT, VOID *context) { ++*static_cast<int *>(context); }

class ProtocolDbTest : public PlatformTest {
 protected:
  // Only the addresses matter: they are three distinct interface pointers, so a test can tell
  // which installation a lookup returned. The values are never read.
  int iface_a = 1, iface_b = 2, iface_c = 3;

  EFI_HANDLE NewHandle(const EFI_GUID &guid, void *iface) {
    // A null handle on input asks for a new handle, and the call stores it here.
    EFI_HANDLE h = nullptr;
    // EXPECT is used because the ASSERT macros return without a value and cannot stand in a
    // function that returns a handle. On failure the caller may get null.
    EXPECT_EQ(bs->InstallProtocolInterface(&h, &guid, EFI_NATIVE_INTERFACE, iface), EFI_SUCCESS);
    return h;
  }
};

TEST_F(ProtocolDbTest, InstallCreatesAHandleAndHandleProtocolFindsTheInterface) {
  EFI_HANDLE h = NewHandle(kGuidA, &iface_a);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(db.IsHandle(h));
  // Names are numbered by creation, and this is the first handle the test makes.
  EXPECT_EQ(db.HandleName(h), "handle 1");
  void *found = nullptr;
  EXPECT_EQ(bs->HandleProtocol(h, &kGuidA, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &iface_a);
  EXPECT_EQ(bs->HandleProtocol(h, &kGuidB, &found), EFI_UNSUPPORTED);

  // Passing an existing handle adds the protocol to it instead of creating a new one, so the
  // variable must come back unchanged.
  EFI_HANDLE same = h;
  EXPECT_EQ(bs->InstallProtocolInterface(&same, &kGuidB, EFI_NATIVE_INTERFACE, &iface_b), EFI_SUCCESS);
  EXPECT_EQ(same, h);
  // A handle holds a GUID at most once. A second kGuidA is refused even with a different
  // interface, and the next check shows that iface_a stays in place.
  EXPECT_EQ(bs->InstallProtocolInterface(&same, &kGuidA, EFI_NATIVE_INTERFACE, &iface_c), EFI_INVALID_PARAMETER);
  EXPECT_EQ(db.InterfaceOf(h, kGuidA), &iface_a);
  EXPECT_TRUE(TraceHas("-> handle 1"));
}

TEST_F(ProtocolDbTest, InstallAndLabelNamesTheHandleOrReportsWhatFailed) {
  EFI_HANDLE h = nullptr;
  ASSERT_TRUE(hostsim::InstallAndLabel(platform, &h, {{&kGuidA, &iface_a}, {&kGuidB, &iface_b}}, "model", "the model"));
  EXPECT_EQ(db.HandleName(h), "handle 1 (model)");
  EXPECT_EQ(db.InterfaceOf(h, kGuidB), &iface_b);

  // The second protocol is already there: the handle keeps its name, and
  // the failure is the platform's defect.
  EFI_HANDLE same = h;
  EXPECT_FALSE(hostsim::InstallAndLabel(platform, &same, {{&kGuidC, &iface_c}, {&kGuidB, &iface_b}}, "renamed",
                                        "the second model"));
  EXPECT_EQ(db.InterfaceOf(h, kGuidC), &iface_c);
  EXPECT_EQ(db.HandleName(h), "handle 1 (model)");
  bool reported = false;
  for (const hostsim::Defect &d : platform.Defects()) reported = reported || d.message == "the second model could not be installed";
  EXPECT_TRUE(reported);
  EXPECT_FALSE(hostsim::LabelInstalled(platform, EFI_OUT_OF_RESOURCES, h, "other", "a third model"));
  EXPECT_EQ(db.HandleName(h), "handle 1 (model)");
}

TEST_F(ProtocolDbTest, UnknownAndStaleHandlesAreRefusedAndReported) {
  // Real, zeroed memory stands behind the fake handle, so a stray write through it can be seen
  // afterwards instead of crashing the test.
  UINT64 fake_storage[4] = {};
  EFI_HANDLE fake = fake_storage;
  void *found = reinterpret_cast<void *>(0x1);
  EXPECT_EQ(bs->HandleProtocol(fake, &kGuidA, &found), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->OpenProtocol(fake, &kGuidA, &found, nullptr, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_INVALID_PARAMETER);
  EFI_HANDLE h = fake;
  EXPECT_EQ(bs->InstallProtocolInterface(&h, &kGuidA, EFI_NATIVE_INTERFACE, &iface_a), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->ConnectController(fake, nullptr, nullptr, TRUE), EFI_INVALID_PARAMETER);
  // None of the four refused calls may have written to the memory behind the handle.
  for (UINT64 word : fake_storage) EXPECT_EQ(word, 0u);
  // One report for each refused call: HandleProtocol, OpenProtocol, InstallProtocolInterface and
  // ConnectController.
  EXPECT_EQ(DefectCount(DefectKind::InvalidHandle), 4u);

  // A handle whose last protocol went is gone for good.
  EFI_HANDLE gone = NewHandle(kGuidA, &iface_a);
  ASSERT_EQ(bs->UninstallProtocolInterface(gone, &kGuidA, &iface_a), EFI_SUCCESS);
  EXPECT_FALSE(db.IsHandle(gone));
  EXPECT_EQ(bs->HandleProtocol(gone, &kGuidA, &found), EFI_INVALID_PARAMETER);
  // Only the HandleProtocol call on the removed handle adds to the four before. Neither the
  // uninstall nor the IsHandle query counts as a defect.
  EXPECT_EQ(DefectCount(DefectKind::InvalidHandle), 5u);
  // A removed handle can still be named, so a report about a stale handle can say that it was
  // freed.
  EXPECT_NE(db.HandleName(gone).find("freed"), std::string::npos);
}

// GUID and interface must both match what is installed. The first call has the right GUID with the
// wrong interface, the second an interface whose GUID is not on the handle, and neither may remove
// anything.
TEST_F(ProtocolDbTest, UninstallNeedsTheInstalledInterface) {
  EFI_HANDLE h = NewHandle(kGuidA, &iface_a);
  EXPECT_EQ(bs->UninstallProtocolInterface(h, &kGuidA, &iface_b), EFI_NOT_FOUND);
  EXPECT_EQ(bs->UninstallProtocolInterface(h, &kGuidB, &iface_a), EFI_NOT_FOUND);
  EXPECT_TRUE(db.HasProtocol(h, kGuidA));
}

// The attribute rules of OpenProtocol: a first open, then a second one.
enum class Second { SameAgent, SameAgentOtherController, OtherAgent };
// One row of the table: agent1 opens the protocol with the first attributes, then a second open is
// made and must return the expected status.
struct OpenCase {
  // Used as the suffix of the generated test name, so it must be unique in the table and hold only
  // characters GoogleTest accepts there.
  const char *name;
  UINT32 first;
  // Chooses the agent and controller handles of the second open; the first one always uses agent1
  // with the device itself as controller.
  Second who;
  UINT32 second;
  EFI_STATUS expected;
};

// Deriving from the fixture as well as WithParamInterface gives TEST_P bodies both NewHandle with
// the interfaces and GetParam.
class OpenRulesTest : public ProtocolDbTest, public ::testing::WithParamInterface<OpenCase> {};

// For example, in ByDriverOtherAgent agent1 opens with BY_DRIVER and succeeds, then agent2 asks
// for BY_DRIVER, gets EFI_ACCESS_DENIED, and second changes from 0x1 to null.
TEST_P(OpenRulesTest, SecondOpenGetsTheStatusFirmwareGives) {
  const OpenCase &c = GetParam();
  EFI_HANDLE device = NewHandle(kGuidA, &iface_a);
  EFI_HANDLE agent1 = NewHandle(kGuidB, &iface_b);
  EFI_HANDLE agent2 = NewHandle(kGuidB, &iface_c);
  void *iface = nullptr;
  ASSERT_EQ(bs->OpenProtocol(device, &kGuidA, &iface, agent1, device, c.first), EFI_SUCCESS);
  // A non-null start value proves that a null found later was written by the call and is not left
  // over from initialization.
  void *second = reinterpret_cast<void *>(0x1);
  EFI_HANDLE other_controller = NewHandle(kGuidC, &iface_c);
  EXPECT_EQ(bs->OpenProtocol(device, &kGuidA, &second, c.who == Second::OtherAgent ? agent2 : agent1,
                             c.who == Second::SameAgentOtherController ? other_controller : device, c.second),
            c.expected);
  // EFI_ALREADY_STARTED is an error status, yet the interface is still handed out with it. The
  // other refusals in the table must clear the pointer.
  if (c.expected == EFI_SUCCESS || c.expected == EFI_ALREADY_STARTED) {
    EXPECT_EQ(second, &iface_a);
  } else {
    EXPECT_EQ(second, nullptr);
  }
}

// Three patterns cover the table. The same agent repeating the same driver attributes gets
// EFI_ALREADY_STARTED. Changed attributes or another agent get EFI_ACCESS_DENIED when both opens
// carry BY_DRIVER or EXCLUSIVE. A GET_PROTOCOL open on either side conflicts with nothing. Read
// the flags rather than the name: "Exclusive" stands for EXCLUSIVE alone in some rows and for
// BY_DRIVER with EXCLUSIVE in others.
INSTANTIATE_TEST_SUITE_P(
    Attributes, OpenRulesTest,
    ::testing::Values(
        OpenCase{"ByDriverTwiceSameAgent", EFI_OPEN_PROTOCOL_BY_DRIVER, Second::SameAgent,
                 EFI_OPEN_PROTOCOL_BY_DRIVER, EFI_ALREADY_STARTED},
        // The rule names the agent handle alone: another controller changes nothing.
        OpenCase{"ByDriverTwiceSameAgentOtherController", EFI_OPEN_PROTOCOL_BY_DRIVER,
                 Second::SameAgentOtherController, EFI_OPEN_PROTOCOL_BY_DRIVER, EFI_ALREADY_STARTED},
        OpenCase{"ExclusiveTwiceSameAgentOtherController", EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE,
                 Second::SameAgentOtherController, EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE,
                 EFI_ALREADY_STARTED},
        OpenCase{"ExclusiveThenByDriverSameAgent", EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE,
                 Second::SameAgent, EFI_OPEN_PROTOCOL_BY_DRIVER, EFI_ACCESS_DENIED},
        OpenCase{"ExclusiveOnlyThenByDriver", EFI_OPEN_PROTOCOL_EXCLUSIVE, Second::OtherAgent,
                 EFI_OPEN_PROTOCOL_BY_DRIVER, EFI_ACCESS_DENIED},
        OpenCase{"ExclusiveOnlyThenByDriverExclusive", EFI_OPEN_PROTOCOL_EXCLUSIVE, Second::OtherAgent,
                 EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE, EFI_ACCESS_DENIED},
        OpenCase{"ByDriverOtherAgent", EFI_OPEN_PROTOCOL_BY_DRIVER, Second::OtherAgent, EFI_OPEN_PROTOCOL_BY_DRIVER,
                 EFI_ACCESS_DENIED},
        OpenCase{"ExclusiveThenByDriver", EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE, Second::OtherAgent,
                 EFI_OPEN_PROTOCOL_BY_DRIVER, EFI_ACCESS_DENIED},
        OpenCase{"ExclusiveTwiceSameAgent", EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE, Second::SameAgent,
                 EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE, EFI_ALREADY_STARTED},
        OpenCase{"ExclusiveThenExclusive", EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE, Second::OtherAgent,
                 EFI_OPEN_PROTOCOL_EXCLUSIVE, EFI_ACCESS_DENIED},
        OpenCase{"ByDriverHolderWithoutBindingKeepsIt", EFI_OPEN_PROTOCOL_BY_DRIVER, Second::OtherAgent,
                 EFI_OPEN_PROTOCOL_EXCLUSIVE, EFI_ACCESS_DENIED},
        OpenCase{"GetThenByDriver", EFI_OPEN_PROTOCOL_GET_PROTOCOL, Second::OtherAgent, EFI_OPEN_PROTOCOL_BY_DRIVER, EFI_SUCCESS},
        OpenCase{"ByDriverThenGet", EFI_OPEN_PROTOCOL_BY_DRIVER, Second::OtherAgent, EFI_OPEN_PROTOCOL_GET_PROTOCOL, EFI_SUCCESS},
        OpenCase{"ExclusiveThenGet", EFI_OPEN_PROTOCOL_EXCLUSIVE, Second::OtherAgent, EFI_OPEN_PROTOCOL_GET_PROTOCOL,
                 EFI_SUCCESS}),
    [](const ::testing::TestParamInfo<OpenCase> &info) { return std::string(info.param.name); });

TEST_F(ProtocolDbTest, RepeatedOpensCountInOneRecordAndCloseRemovesIt) {
  EFI_HANDLE device = NewHandle(kGuidA, &iface_a);
  EFI_HANDLE agent = NewHandle(kGuidB, &iface_b);
  void *iface = nullptr;
  ASSERT_EQ(bs->OpenProtocol(device, &kGuidA, &iface, agent, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_SUCCESS);
  // Agent, controller and attributes all equal those of the first open, so this raises the count
  // of the existing record instead of adding another.
  ASSERT_EQ(bs->OpenProtocol(device, &kGuidA, &iface, agent, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_SUCCESS);

  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *entries = nullptr;
  UINTN count = 0;
  ASSERT_EQ(bs->OpenProtocolInformation(device, &kGuidA, &entries, &count), EFI_SUCCESS);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(entries[0].AgentHandle, agent);
  EXPECT_EQ(entries[0].OpenCount, 2u);
  EXPECT_EQ(entries[0].Attributes, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  EXPECT_TRUE(pool.IsLive(entries));  // a pool buffer the caller frees
  ASSERT_EQ(bs->FreePool(entries), EFI_SUCCESS);

  // One close drops the whole record although its count is 2; closes are not paired with opens.
  EXPECT_EQ(bs->CloseProtocol(device, &kGuidA, agent, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(db.OpenRecords(device, kGuidA).empty());
  EXPECT_EQ(bs->CloseProtocol(device, &kGuidA, agent, nullptr), EFI_NOT_FOUND);
  // The successful close reported nothing, so this one report comes from closing again with no
  // record left.
  EXPECT_EQ(DefectCount(DefectKind::ProtocolMisuse), 1u);
  // Here the protocol itself is not on the handle, and the status is the same as for a missing
  // record.
  EXPECT_EQ(bs->CloseProtocol(device, &kGuidC, agent, nullptr), EFI_NOT_FOUND);
}

TEST_F(ProtocolDbTest, OpenChecksItsArgumentsAsFirmwareDoes) {
  EFI_HANDLE device = NewHandle(kGuidA, &iface_a);
  EFI_HANDLE agent = NewHandle(kGuidB, &iface_b);
  void *iface = nullptr;
  // BY_DRIVER needs both an agent and a controller; this call lacks the agent and the next one the
  // controller.
  EXPECT_EQ(bs->OpenProtocol(device, &kGuidA, &iface, nullptr, device, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->OpenProtocol(device, &kGuidA, &iface, agent, nullptr, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_INVALID_PARAMETER);
  // A child controller must be a different handle from the one that carries the protocol, and here
  // both are device.
  EXPECT_EQ(bs->OpenProtocol(device, &kGuidA, &iface, agent, device, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER),
            EFI_INVALID_PARAMETER);
  // The attributes must be one of the accepted values; 0x3 sets two low bits at once and matches
  // none of them.
  EXPECT_EQ(bs->OpenProtocol(device, &kGuidA, &iface, agent, device, 0x3), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->OpenProtocol(device, &kGuidA, nullptr, agent, device, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_INVALID_PARAMETER);
  // TEST_PROTOCOL needs no interface pointer and gives none.
  EXPECT_EQ(bs->OpenProtocol(device, &kGuidA, nullptr, agent, device, EFI_OPEN_PROTOCOL_TEST_PROTOCOL), EFI_SUCCESS);
  // The same test open on a GUID the handle lacks shows that the status alone carries the answer.
  EXPECT_EQ(bs->OpenProtocol(device, &kGuidC, nullptr, agent, device, EFI_OPEN_PROTOCOL_TEST_PROTOCOL),
            EFI_UNSUPPORTED);
  // Set to a non-null marker so that the check below proves the failed open cleared it.
  iface = reinterpret_cast<void *>(0x1);
  EXPECT_EQ(bs->OpenProtocol(device, &kGuidC, &iface, agent, device, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_UNSUPPORTED);
  EXPECT_EQ(iface, nullptr);
  EXPECT_TRUE(db.OpenRecords(device, kGuidA).size() == 1u);  // only the TEST_PROTOCOL open
}

TEST_F(ProtocolDbTest, UninstallIsRefusedWhileADriverHoldsTheProtocolAndWontLetGo) {
  EFI_HANDLE device = NewHandle(kGuidA, &iface_a);
  EFI_HANDLE holder = NewHandle(kGuidB, &iface_b);  // no driver binding: cannot be stopped
  void *iface = nullptr;
  // The BY_DRIVER open is what blocks the removal below: the protocol can go only once its holder
  // has closed it.
  ASSERT_EQ(bs->OpenProtocol(device, &kGuidA, &iface, holder, device, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_SUCCESS);
  EXPECT_EQ(bs->UninstallProtocolInterface(device, &kGuidA, &iface_a), EFI_ACCESS_DENIED);
  // The refused uninstall must leave everything as it was, both the interface and the holder's
  // open record.
  EXPECT_EQ(db.InterfaceOf(device, kGuidA), &iface_a);
  EXPECT_EQ(db.OpenRecords(device, kGuidA).size(), 1u);
  EXPECT_EQ(DefectCount(DefectKind::ProtocolMisuse), 1u);

  // The close has to name the same agent and controller as the open did, or it would not find the
  // record.
  ASSERT_EQ(bs->CloseProtocol(device, &kGuidA, holder, device), EFI_SUCCESS);
  ASSERT_EQ(bs->OpenProtocol(device, &kGuidA, &iface, holder, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_SUCCESS);
  EXPECT_EQ(bs->UninstallProtocolInterface(device, &kGuidA, &iface_a), EFI_SUCCESS);  // plain opens do not hold it
}

TEST_F(ProtocolDbTest, InstallMultipleRefusesADevicePathAlreadyOnAnotherHandle) {
  std::vector<UINT8> path1 = Path({{0x1F, 2}});
  std::vector<UINT8> path2 = Path({{0x1F, 2}});  // same bytes, other memory
  EFI_HANDLE first = nullptr;
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&first, &gEfiDevicePathProtocolGuid, Dp(path1), &kGuidA, &iface_a,
                                                  nullptr),
            EFI_SUCCESS);
  EXPECT_TRUE(db.HasProtocol(first, kGuidA));
  // Taken after the first install, as the baseline that the refused install must not change.
  const size_t handles = db.Handles().size();

  EFI_HANDLE second = nullptr;
  // kGuidB comes before the duplicate path on purpose: it can be installed, so the failure at the
  // second pair has something to undo.
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&second, &kGuidB, &iface_b, &gEfiDevicePathProtocolGuid, Dp(path2),
                                                  nullptr),
            EFI_ALREADY_STARTED);
  // The handle made for the first pair goes away with the rollback, and the caller's variable must
  // not keep a pointer to it.
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(db.Handles().size(), handles);
  EXPECT_TRUE(db.HandlesWith(kGuidB).empty());  // the first pair was rolled back

  // Only a path equal as a whole is a duplicate. This one begins with the nodes of path1 but has
  // one more, so it is accepted.
  std::vector<UINT8> child = Path({{0x1F, 2}, {0, 0}});
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&second, &gEfiDevicePathProtocolGuid, Dp(child), nullptr),
            EFI_SUCCESS);
}

TEST_F(ProtocolDbTest, InstallMultipleIsAllOrNothing) {
  EFI_HANDLE h = NewHandle(kGuidC, &iface_c);
  EFI_HANDLE same = h;
  // kGuidA could be added, but kGuidC is already on the handle, so the call fails at the second
  // pair and takes kGuidA off again.
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&same, &kGuidA, &iface_a, &kGuidC, &iface_b, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_FALSE(db.HasProtocol(h, kGuidA));
  EXPECT_EQ(db.ProtocolsOf(h).size(), 1u);

  // The reverse case: kGuidC can be removed, but kGuidA was never left installed, so the call
  // fails as a whole.
  EXPECT_EQ(bs->UninstallMultipleProtocolInterfaces(h, &kGuidC, &iface_c, &kGuidA, &iface_a, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(db.InterfaceOf(h, kGuidC), &iface_c);  // put back
  // Removing the only protocol also ends the handle, just as with the single uninstall.
  EXPECT_EQ(bs->UninstallMultipleProtocolInterfaces(h, &kGuidC, &iface_c, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(db.IsHandle(h));
}

// 64 GUID and interface pairs in one call: the interfaces go in one argument
// list, each even position a GUID and each odd one the interface.
template <size_t... I>
EFI_STATUS InstallPairs(EFI_BOOT_SERVICES *bs, EFI_HANDLE *handle, const EFI_GUID *guids, void *iface,
                        std::index_sequence<I...>) {
  return bs->InstallMultipleProtocolInterfaces(
      handle, (I % 2 == 0 ? static_cast<const void *>(&guids[I / 2]) : static_cast<const void *>(iface))..., nullptr);
}
// The uninstall counterpart takes the handle by value and needs the same pairs, since each GUID
// has to be matched with its interface.
template <size_t... I>
EFI_STATUS UninstallPairs(EFI_BOOT_SERVICES *bs, EFI_HANDLE handle, const EFI_GUID *guids, void *iface,
                          std::index_sequence<I...>) {
  return bs->UninstallMultipleProtocolInterfaces(
      handle, (I % 2 == 0 ? static_cast<const void *>(&guids[I / 2]) : static_cast<const void *>(iface))..., nullptr);
}

TEST_F(ProtocolDbTest, AListOfSixtyFourPairsEndedByItsNullIsTakenWhole) {
  std::vector<EFI_GUID> guids(64, kGuidA);
  // The GUIDs differ only in Data1, from 0x51000000 to 0x5100003F; without this they would be
  // duplicates on one handle and the call would fail.
  for (size_t i = 0; i < guids.size(); ++i) guids[i].Data1 = static_cast<UINT32>(0x51000000 + i);
  EFI_HANDLE h = nullptr;
  // The sequence has 128 indices because each of the 64 pairs takes two arguments.
  ASSERT_EQ(InstallPairs(bs, &h, guids.data(), &iface_a, std::make_index_sequence<128>{}), EFI_SUCCESS);
  EXPECT_EQ(db.ProtocolsOf(h).size(), 64u);
  // The last GUID is checked as well as the count, since a list cut short would lose its tail
  // first.
  EXPECT_EQ(db.InterfaceOf(h, guids.back()), &iface_a);
  EXPECT_EQ(UninstallPairs(bs, h, guids.data(), &iface_a, std::make_index_sequence<128>{}), EFI_SUCCESS);
  EXPECT_FALSE(db.IsHandle(h));
  // Such a long list is legitimate use and must not be reported as a defect.
  EXPECT_TRUE(platform.Defects().empty());
}

TEST_F(ProtocolDbTest, LocateHandleReportsTheSizeItNeedsAndKeepsCreationOrder) {
  EFI_HANDLE h1 = NewHandle(kGuidA, &iface_a);
  NewHandle(kGuidB, &iface_b);
  EFI_HANDLE h3 = NewHandle(kGuidA, &iface_c);
  UINTN size = 0;
  // A size of 0 with a null buffer is the way to ask for the needed size, which is in bytes and
  // not in handles.
  EXPECT_EQ(bs->LocateHandle(ByProtocol, &kGuidA, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2 * sizeof(EFI_HANDLE));
  EFI_HANDLE found[4] = {};
  // The size goes in as capacity and comes out as bytes used, so it is set again before each call
  // that reuses the buffer.
  size = sizeof found;
  ASSERT_EQ(bs->LocateHandle(ByProtocol, &kGuidA, nullptr, &size, found), EFI_SUCCESS);
  EXPECT_EQ(size, 2 * sizeof(EFI_HANDLE));
  // h1 and h3 come in the order they were created, and the kGuidB handle between them is left out.
  EXPECT_EQ(found[0], h1);
  EXPECT_EQ(found[1], h3);
  size = sizeof found;
  EXPECT_EQ(bs->LocateHandle(ByProtocol, &kGuidC, nullptr, &size, found), EFI_NOT_FOUND);
  size = sizeof found;
  // AllHandles needs no GUID and also counts the kGuidB handle, which makes three.
  ASSERT_EQ(bs->LocateHandle(AllHandles, nullptr, nullptr, &size, found), EFI_SUCCESS);
  EXPECT_EQ(size, 3 * sizeof(EFI_HANDLE));
  // A search by protocol without a GUID is an argument error, not an empty result.
  EXPECT_EQ(bs->LocateHandle(ByProtocol, nullptr, nullptr, &size, found), EFI_INVALID_PARAMETER);

  UINTN count = 0;
  EFI_HANDLE *buffer = nullptr;
  ASSERT_EQ(bs->LocateHandleBuffer(ByProtocol, &kGuidA, nullptr, &count, &buffer), EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(buffer[0], h1);
  // The array comes from the pool and belongs to the caller. buffer still holds the freed address
  // afterwards, so the null check below shows that a failed call clears it.
  EXPECT_EQ(bs->FreePool(buffer), EFI_SUCCESS);
  EXPECT_EQ(bs->LocateHandleBuffer(ByProtocol, &kGuidC, nullptr, &count, &buffer), EFI_NOT_FOUND);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(buffer, nullptr);
}

TEST_F(ProtocolDbTest, ByRegisterNotifyGivesOneHandlePerCallStartingWithThoseAlreadyThere) {
  int notified = 0;
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &CountNotify, &notified, &event), EFI_SUCCESS);
  // Installed before the registration: not notified, but found by the first look.
  EFI_HANDLE h1 = NewHandle(kGuidA, &iface_a);
  void *registration = nullptr;
  ASSERT_EQ(bs->RegisterProtocolNotify(&kGuidA, event, &registration), EFI_SUCCESS);
  EFI_HANDLE h2 = NewHandle(kGuidA, &iface_b);
  EFI_HANDLE h3 = NewHandle(kGuidA, &iface_c);
  NewHandle(kGuidB, &iface_a);
  // Only h2 and h3 count: h1 was there before the registration, and the last handle carries a
  // different GUID.
  EXPECT_EQ(notified, 2);

  EFI_HANDLE found[4] = {};
  UINTN size = 0;
  // Asking for the size must not use up an entry. The needed size is that of one handle although
  // three are waiting, and the next call still returns h1.
  EXPECT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, registration, &size, found), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, sizeof(EFI_HANDLE));
  size = sizeof found;
  ASSERT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, registration, &size, found), EFI_SUCCESS);
  EXPECT_EQ(size, sizeof(EFI_HANDLE));
  EXPECT_EQ(found[0], h1);
  size = sizeof found;
  ASSERT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, registration, &size, found), EFI_SUCCESS);
  EXPECT_EQ(found[0], h2);
  size = sizeof found;
  ASSERT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, registration, &size, found), EFI_SUCCESS);
  EXPECT_EQ(found[0], h3);
  size = sizeof found;
  // Each handle was delivered once, so the registration has nothing left until something new is
  // installed.
  EXPECT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, registration, &size, found), EFI_NOT_FOUND);

  // Reinstalling counts as new, and LocateProtocol with the key takes it.
  ASSERT_EQ(bs->ReinstallProtocolInterface(h2, &kGuidA, &iface_b, &iface_c), EFI_SUCCESS);
  EXPECT_EQ(notified, 3);
  void *iface = nullptr;
  ASSERT_EQ(bs->LocateProtocol(&kGuidA, registration, &iface), EFI_SUCCESS);
  EXPECT_EQ(iface, &iface_c);
  // LocateProtocol took the entry for the reinstalled h2, so a second call with the key finds
  // nothing and clears the pointer.
  EXPECT_EQ(bs->LocateProtocol(&kGuidA, registration, &iface), EFI_NOT_FOUND);
  EXPECT_EQ(iface, nullptr);

  // Once the event is closed its registration is no key any more.
  ASSERT_EQ(bs->CloseEvent(event), EFI_SUCCESS);
  // A matching install after the close makes sure the refusal is about the dead registration and
  // not about having nothing new to return.
  NewHandle(kGuidA, &iface_a);
  size = sizeof found;
  EXPECT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, registration, &size, found), EFI_INVALID_PARAMETER);
}

TEST_F(ProtocolDbTest, AHandleReinstalledBeforeAnyoneLookedComesOnce) {
  int notified = 0;
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &CountNotify, &notified, &event), EFI_SUCCESS);
  void *registration = nullptr;
  ASSERT_EQ(bs->RegisterProtocolNotify(&kGuidA, event, &registration), EFI_SUCCESS);
  EFI_HANDLE h1 = NewHandle(kGuidA, &iface_a);
  EFI_HANDLE h2 = NewHandle(kGuidA, &iface_b);
  // h1 is already waiting ahead of h2. Reinstalling it moves it to the end instead of adding a
  // second entry, so the lookups give h2, then h1, then nothing.
  ASSERT_EQ(bs->ReinstallProtocolInterface(h1, &kGuidA, &iface_a, &iface_c), EFI_SUCCESS);
  EFI_HANDLE found = nullptr;
  UINTN size = sizeof found;
  ASSERT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, registration, &size, &found), EFI_SUCCESS);
  EXPECT_EQ(found, h2);
  size = sizeof found;
  ASSERT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, registration, &size, &found), EFI_SUCCESS);
  EXPECT_EQ(found, h1);
  size = sizeof found;
  EXPECT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, registration, &size, &found), EFI_NOT_FOUND);
}

TEST_F(ProtocolDbTest, LocateProtocolFindsTheFirstHandleInCreationOrder) {
  void *iface = nullptr;
  // Nothing is installed yet, so there is no interface to find.
  EXPECT_EQ(bs->LocateProtocol(&kGuidA, nullptr, &iface), EFI_NOT_FOUND);
  NewHandle(kGuidA, &iface_a);
  NewHandle(kGuidA, &iface_b);
  ASSERT_EQ(bs->LocateProtocol(&kGuidA, nullptr, &iface), EFI_SUCCESS);
  EXPECT_EQ(iface, &iface_a);
}

TEST_F(ProtocolDbTest, LocateDevicePathTakesTheLongestPrefixAndAdvancesThePath) {
  std::vector<UINT8> root = Path({});
  std::vector<UINT8> bridge = Path({{0x1C, 0}});
  std::vector<UINT8> device = Path({{0x1C, 0}, {0, 0}});
  // This path has the same root but a different first PCI device, so it must never match, although
  // its handle does carry kGuidA.
  std::vector<UINT8> other = Path({{0x1D, 0}, {0, 0}});
  EFI_HANDLE h_root = nullptr, h_bridge = nullptr, h_device = nullptr, h_other = nullptr;
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&h_root, &gEfiDevicePathProtocolGuid, Dp(root), &kGuidA, &iface_a,
                                                  nullptr),
            EFI_SUCCESS);
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&h_bridge, &gEfiDevicePathProtocolGuid, Dp(bridge), &kGuidA,
                                                  &iface_a, nullptr),
            EFI_SUCCESS);
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&h_device, &gEfiDevicePathProtocolGuid, Dp(device), nullptr),
            EFI_SUCCESS);  // the deepest one lacks the protocol asked for
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&h_other, &gEfiDevicePathProtocolGuid, Dp(other), &kGuidA, &iface_a,
                                                  nullptr),
            EFI_SUCCESS);

  // The path asked for goes one USB node deeper than any installed path, so a lookup can match
  // only a prefix of it.
  std::vector<UINT8> wanted = Path({{0x1C, 0}, {0, 0}}, true);
  EFI_DEVICE_PATH_PROTOCOL *remaining = Dp(wanted);
  EFI_HANDLE found = nullptr;
  ASSERT_EQ(bs->LocateDevicePath(&kGuidA, &remaining, &found), EFI_SUCCESS);
  // Among the handles with kGuidA, the root matches 12 bytes and the bridge 18, so the bridge
  // wins. The device handle would match 24 but does not have kGuidA.
  EXPECT_EQ(found, h_bridge);
  // The pointer moves past the matched part, the 12-byte root and one 6-byte PCI node, and stays
  // inside the caller's buffer.
  EXPECT_EQ(reinterpret_cast<UINT8 *>(remaining), wanted.data() + 12 + 6);
  EXPECT_EQ(remaining->Type, HARDWARE_DEVICE_PATH);

  remaining = Dp(wanted);
  // Every installed handle has the device path protocol, so now the device handle's 24-byte match
  // wins and only the USB node and the end remain. The path pointer is reset first because the
  // previous call moved it.
  ASSERT_EQ(bs->LocateDevicePath(&gEfiDevicePathProtocolGuid, &remaining, &found), EFI_SUCCESS);
  EXPECT_EQ(found, h_device);
  EXPECT_EQ(remaining->Type, MESSAGING_DEVICE_PATH);

  remaining = Dp(wanted);
  EXPECT_EQ(bs->LocateDevicePath(&kGuidB, &remaining, &found), EFI_NOT_FOUND);
  // A failed lookup must leave the caller's pointer at the start of the path.
  EXPECT_EQ(remaining, Dp(wanted));

  // The first node claims a length of 2, less than its own 4-byte header, so the path is malformed
  // and cannot be stepped through.
  std::vector<UINT8> broken = {HARDWARE_DEVICE_PATH, HW_PCI_DP, 2, 0, 0, 0, 0x7F, 0xFF, 4, 0};
  remaining = Dp(broken);
  EXPECT_EQ(bs->LocateDevicePath(&kGuidA, &remaining, &found), EFI_INVALID_PARAMETER);
}

TEST_F(ProtocolDbTest, APathInPoolIsNotWalkedPastItsBlock) {
  std::vector<UINT8> device = Path({{0x1C, 0}});
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&h, &gEfiDevicePathProtocolGuid, Dp(device), nullptr), EFI_SUCCESS);
  // A node claiming 64 bytes in a 10-byte block; the end node it skips to
  // would lie outside the block.
  const UINT8 bytes[] = {HARDWARE_DEVICE_PATH, HW_PCI_DP, 64, 0, 0, 0x1C, 0x7F, 0xFF, 4, 0};
  void *block = nullptr;
  // The block is exactly as large as the bytes, so its pool record gives the limit that the
  // 64-byte node length breaks.
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, sizeof bytes, &block), EFI_SUCCESS);
  std::memcpy(block, bytes, sizeof bytes);
  auto *path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(block);
  EFI_HANDLE found = nullptr;
  EXPECT_EQ(bs->LocateDevicePath(&gEfiDevicePathProtocolGuid, &path, &found), EFI_INVALID_PARAMETER);
  EXPECT_EQ(path, block);
  // Besides the error status, the overlong path is reported as a defect of the caller.
  EXPECT_EQ(DefectCount(DefectKind::InvalidArgument), 1u);
  EXPECT_EQ(bs->FreePool(block), EFI_SUCCESS);
}

TEST_F(ProtocolDbTest, ProtocolsPerHandleListsTheGuidsInAPoolBuffer) {
  EFI_HANDLE h = NewHandle(kGuidA, &iface_a);
  ASSERT_EQ(bs->InstallProtocolInterface(&h, &kGuidB, EFI_NATIVE_INTERFACE, &iface_b), EFI_SUCCESS);
  EFI_GUID **guids = nullptr;
  UINTN count = 0;
  ASSERT_EQ(bs->ProtocolsPerHandle(h, &guids, &count), EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  // Entries are pointers to GUIDs, so the contents are compared and not the addresses. The order
  // is that of installation.
  EXPECT_EQ(std::memcmp(guids[0], &kGuidA, sizeof(EFI_GUID)), 0);
  EXPECT_EQ(std::memcmp(guids[1], &kGuidB, sizeof(EFI_GUID)), 0);
  // One FreePool releases the returned array; the GUIDs its entries point to are not freed here.
  EXPECT_EQ(bs->FreePool(guids), EFI_SUCCESS);
}

TEST_F(ProtocolDbTest, ConfigurationTablesAreAddedReplacedAndRemovedInTheSystemTable) {
  EFI_SYSTEM_TABLE *st = platform.SystemTable();
  int table1 = 0, table2 = 0;
  ASSERT_EQ(bs->InstallConfigurationTable(&kGuidA, &table1), EFI_SUCCESS);
  ASSERT_EQ(bs->InstallConfigurationTable(&kGuidB, &table2), EFI_SUCCESS);
  ASSERT_EQ(st->NumberOfTableEntries, 2u);
  EXPECT_EQ(st->ConfigurationTable[1].VendorTable, &table2);
  // Installing a GUID that is already present replaces its table in the same slot, so the count
  // stays 2 and index 0 now holds table2.
  ASSERT_EQ(bs->InstallConfigurationTable(&kGuidA, &table2), EFI_SUCCESS);
  EXPECT_EQ(st->NumberOfTableEntries, 2u);
  EXPECT_EQ(st->ConfigurationTable[0].VendorTable, &table2);
  // A null table means removal. The entry behind moves up, so kGuidB goes from index 1 to index 0.
  ASSERT_EQ(bs->InstallConfigurationTable(&kGuidA, nullptr), EFI_SUCCESS);
  ASSERT_EQ(st->NumberOfTableEntries, 1u);
  EXPECT_EQ(std::memcmp(&st->ConfigurationTable[0].VendorGuid, &kGuidB, sizeof(EFI_GUID)), 0);
  EXPECT_EQ(bs->InstallConfigurationTable(&kGuidA, nullptr), EFI_NOT_FOUND);

  // The header checksum is computed with its own field set to zero, so the field is cleared for
  // the calculation and put back afterwards. A match shows that the checksum was kept up to date
  // while the table count in the system table changed.
  UINT32 stored = st->Hdr.CRC32;
  st->Hdr.CRC32 = 0;
  EXPECT_EQ(hostsim::Crc32(st, st->Hdr.HeaderSize), stored);
  st->Hdr.CRC32 = stored;
}

}  // namespace
}  // namespace host_test
