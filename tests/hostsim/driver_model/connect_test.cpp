#include <vector>

#include "tests/common/platform_fixture.h"
#include "hostsim/driver_model/driver_model.h"

namespace host_test {
namespace {

using hostsim::DefectKind;

// The three values must differ, since Supported tells controllers apart only by the protocol they
// carry. If kBus equalled kChild, the bus driver would also match its own children.
constexpr EFI_GUID kBus = EFI_GUID_INIT(0xB0B0B0B0, 0x0001, 0x0001, 0xB0, 0xB0, 0, 0, 0, 0, 0, 1);
constexpr EFI_GUID kChild = EFI_GUID_INIT(0xC0C0C0C0, 0x0002, 0x0002, 0xC0, 0xC0, 0, 0, 0, 0, 0, 2);
constexpr EFI_GUID kLeaf = EFI_GUID_INIT(0xD0D0D0D0, 0x0003, 0x0003, 0xD0, 0xD0, 0, 0, 0, 0, 0, 3);

// A driver that binds to one protocol with BY_DRIVER, as UEFI drivers do:
// Supported tries the open and closes it again; Start keeps it open.
class BindingDriver : public hostsim::DriverModel {
 public:
  BindingDriver(hostsim::Platform &p, std::string name, UINT32 version, EFI_GUID consumes)
      : DriverModel(p, std::move(name), version), consumes_(consumes) {}
  // Counted once the BY_DRIVER open has succeeded, before Produce runs, so it counts controllers
  // taken even when Produce returns an error.
  int starts = 0;
  // Counts only stop calls without children, the ones that give the controller up.
  int stops = 0;
  // One entry per StopController call, in call order, whether or not children were passed.
  std::vector<UINTN> stop_child_counts;
  std::vector<EFI_TPL> stop_tpls;

 protected:
  EFI_BOOT_SERVICES *bs() { return platform_.BootServices(); }
  // The trial open fails both when the protocol is absent and when another driver already holds
  // it, so this one call answers both questions.
  EFI_STATUS Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *) override {
    void *iface = nullptr;
    EFI_STATUS s = bs()->OpenProtocol(controller, &consumes_, &iface, DriverHandle(), controller,
                                      EFI_OPEN_PROTOCOL_BY_DRIVER);
    if (EFI_ERROR(s)) return s;
    // Without this close, the same open in StartController would find the protocol already held by
    // this driver and fail.
    bs()->CloseProtocol(controller, &consumes_, DriverHandle(), controller);
    return EFI_SUCCESS;
  }
  EFI_STATUS StartController(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *) override {
    void *iface = nullptr;
    EFI_STATUS s = bs()->OpenProtocol(controller, &consumes_, &iface, DriverHandle(), controller,
                                      EFI_OPEN_PROTOCOL_BY_DRIVER);
    if (EFI_ERROR(s)) return s;
    ++starts;
    return Produce(controller);
  }
  // A controller with children is stopped in two calls: the first names the children, the second
  // has a count of zero and releases the controller itself.
  EFI_STATUS StopController(EFI_HANDLE controller, UINTN children, EFI_HANDLE *child_buffer) override {
    stop_child_counts.push_back(children);
    stop_tpls.push_back(platform_.Get<hostsim::Events>().CurrentTpl());
    // Returns with the controller still open BY_DRIVER, because the driver goes on managing it
    // until the call with no children.
    if (children > 0) return StopChildren(controller, children, child_buffer);
    ++stops;
    // Undoes the start in reverse: what Produce added goes first, the hold on the consumed
    // protocol last.
    Withdraw(controller);
    return bs()->CloseProtocol(controller, &consumes_, DriverHandle(), controller);
  }
  virtual EFI_STATUS Produce(EFI_HANDLE controller) = 0;
  virtual void Withdraw(EFI_HANDLE controller) = 0;
  // The default suits drivers that make no child handles, such as the leaf driver.
  virtual EFI_STATUS StopChildren(EFI_HANDLE, UINTN, EFI_HANDLE *) { return EFI_SUCCESS; }

  EFI_GUID consumes_;
};

// A bus driver: two child handles per controller.
class BusDriver : public BindingDriver {
 public:
  BusDriver(hostsim::Platform &p, UINT32 version = 0x10) : BindingDriver(p, "bus", version, kBus) {}
  // Grows by two per successful start and is not trimmed by StopChildren, so after a disconnect it
  // still lists handles that no longer exist.
  std::vector<EFI_HANDLE> children;

 protected:
  EFI_STATUS Produce(EFI_HANDLE controller) override {
    for (int k = 0; k < 2; ++k) {
      // A null handle asks InstallProtocolInterface for a new handle; a leftover value from the
      // previous round would put the protocol on that child instead.
      EFI_HANDLE child = nullptr;
      EFI_STATUS s = bs()->InstallProtocolInterface(&child, &kChild, EFI_NATIVE_INTERFACE, &child_iface_[k]);
      if (EFI_ERROR(s)) return s;
      void *iface = nullptr;
      // This open records the parent and child relation. Recursive connect, disconnect and
      // ChildrenOf find the children through it; the kChild install alone leaves the new handle
      // unrelated to the controller.
      s = bs()->OpenProtocol(controller, &kBus, &iface, DriverHandle(), child, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
      if (EFI_ERROR(s)) return s;
      children.push_back(child);
    }
    return EFI_SUCCESS;
  }
  EFI_STATUS StopChildren(EFI_HANDLE controller, UINTN n, EFI_HANDLE *buffer) override {
    for (UINTN k = 0; k < n; ++k) {
      bs()->CloseProtocol(controller, &kBus, DriverHandle(), buffer[k]);
      void *iface = nullptr;
      // The buffer gives handles, not positions in child_iface_, so the interface pointer that the
      // uninstall needs is looked up on the handle.
      bs()->HandleProtocol(buffer[k], &kChild, &iface);
      // If the leaf driver holds kChild, the uninstall first makes it stop and withdraw kLeaf.
      // kChild is then the last protocol on the handle, and the handle goes with it.
      EFI_STATUS s = bs()->UninstallProtocolInterface(buffer[k], &kChild, iface);
      if (EFI_ERROR(s)) return s;
    }
    return EFI_SUCCESS;
  }
  // Nothing is left to take back here: the bus driver adds nothing to the controller, and its
  // children went in StopChildren.
  void Withdraw(EFI_HANDLE) override {}

 private:
  // Only the addresses matter, as interface pointers that differ between the two children.
  int child_iface_[2] = {};
};

// A leaf driver: adds a protocol to the handle it manages.
class LeafDriver : public BindingDriver {
 public:
  LeafDriver(hostsim::Platform &p, std::string name = "leaf", UINT32 version = 0x10, EFI_GUID consumes = kChild)
      : BindingDriver(p, std::move(name), version, consumes) {}

 protected:
  EFI_STATUS Produce(EFI_HANDLE controller) override {
    // The handle is not null, so kLeaf joins the existing handle. Both children share the address
    // of leaf_iface_, which works because an uninstall also names the handle.
    return bs()->InstallProtocolInterface(&controller, &kLeaf, EFI_NATIVE_INTERFACE, &leaf_iface_);
  }
  void Withdraw(EFI_HANDLE controller) override { bs()->UninstallProtocolInterface(controller, &kLeaf, &leaf_iface_); }

 private:
  int leaf_iface_ = 0;
};

class ConnectTest : public PlatformTest {
 protected:
  // Added while the fixture is constructed, so both drivers are in place before SetUp starts the
  // components.
  BusDriver &bus = platform.Add<BusDriver>();
  LeafDriver &leaf = platform.Add<LeafDriver>();
  int bus_iface = 0;
  EFI_HANDLE controller = nullptr;

  void SetUp() override {
    platform.StartComponents();
    ASSERT_EQ(bs->InstallProtocolInterface(&controller, &kBus, EFI_NATIVE_INTERFACE, &bus_iface), EFI_SUCCESS);
  }
};

TEST_F(ConnectTest, RecursiveConnectStartsTheBusAndThenItsChildren) {
  ASSERT_EQ(bs->ConnectController(controller, nullptr, nullptr, TRUE), EFI_SUCCESS);
  ASSERT_EQ(bus.children.size(), 2u);
  // Compares order as well as content: the database lists the children as the bus driver made
  // them.
  EXPECT_EQ(db.ChildrenOf(controller), bus.children);
  for (EFI_HANDLE child : bus.children) EXPECT_TRUE(db.HasProtocol(child, kLeaf)) << db.HandleName(child);
  // One leaf driver object serves both children, hence two starts.
  EXPECT_EQ(leaf.starts, 2);
  EXPECT_TRUE(platform.Defects().empty());
}

TEST_F(ConnectTest, NonRecursiveConnectLeavesTheChildrenUnconnectedUntilAskedAgain) {
  ASSERT_EQ(bs->ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  ASSERT_EQ(bus.children.size(), 2u);
  EXPECT_FALSE(db.HasProtocol(bus.children[0], kLeaf));
  // Connected already: no driver starts on the controller (EFI_NOT_FOUND, its
  // children notwithstanding), but the children are there and get connected.
  EXPECT_EQ(bs->ConnectController(controller, nullptr, nullptr, TRUE), EFI_NOT_FOUND);
  EXPECT_EQ(bus.starts, 1);
  EXPECT_TRUE(db.HasProtocol(bus.children[0], kLeaf));
  EXPECT_TRUE(db.HasProtocol(bus.children[1], kLeaf));
}

// The status of a connect says whether a driver started on that controller
// by this call; children made by an earlier connect do not count.
struct ConnectCase {
  const char *name;
  bool connect_first;     // the bus driver already manages the controller
  bool end_node;          // RemainingDevicePath is an end node
  bool recursive;
  EFI_STATUS expected;
};

// GoogleTest builds a new fixture per case, so no case sees a controller connected by another.
class ConnectStatusTest : public ConnectTest, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(ConnectStatusTest, SuccessOnlyWhenADriverStartedOrNoChildWasAskedFor) {
  const ConnectCase &c = GetParam();
  if (c.connect_first) ASSERT_EQ(bs->ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  // A bare end node: the length bytes {4, 0} are little-endian 4, the size of the header alone.
  EFI_DEVICE_PATH_PROTOCOL end = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
  EXPECT_EQ(bs->ConnectController(controller, nullptr, c.end_node ? &end : nullptr, c.recursive ? TRUE : FALSE),
            c.expected);
  // Holds in all cases: either the preparing connect or the tested one starts the bus driver,
  // never both.
  EXPECT_EQ(bus.starts, 1);
  EXPECT_EQ(bus.children.size(), 2u);
  EXPECT_TRUE(platform.Defects().empty());
}

// The last three cases start no driver in the tested call. Two of them give EFI_NOT_FOUND although
// children exist; the end node turns the same situation into success, because it says that no
// child is wanted.
INSTANTIATE_TEST_SUITE_P(
    Statuses, ConnectStatusTest,
    ::testing::Values(ConnectCase{"FirstConnect", false, false, false, EFI_SUCCESS},
                      ConnectCase{"FirstConnectRecursive", false, false, true, EFI_SUCCESS},
                      ConnectCase{"AgainWithChildren", true, false, false, EFI_NOT_FOUND},
                      ConnectCase{"AgainWithChildrenRecursive", true, false, true, EFI_NOT_FOUND},
                      ConnectCase{"AgainWithAnEndNode", true, true, false, EFI_SUCCESS}),
    [](const ::testing::TestParamInfo<ConnectCase> &info) { return std::string(info.param.name); });

TEST_F(ConnectTest, AControllerNoDriverSupportsIsNotFound) {
  EFI_HANDLE lonely = nullptr;
  int iface = 0;
  ASSERT_EQ(bs->InstallProtocolInterface(&lonely, &kGuidA, EFI_NATIVE_INTERFACE, &iface), EFI_SUCCESS);
  EXPECT_EQ(bs->ConnectController(lonely, nullptr, nullptr, TRUE), EFI_NOT_FOUND);
}

TEST_F(ConnectTest, DisconnectStopsTheChildrenThenTheBus) {
  ASSERT_EQ(bs->ConnectController(controller, nullptr, nullptr, TRUE), EFI_SUCCESS);
  // Copied so that the handles can be checked after the drivers have let them go.
  const std::vector<EFI_HANDLE> children = bus.children;
  ASSERT_EQ(bs->DisconnectController(controller, nullptr, nullptr), EFI_SUCCESS);
  // First the call naming both children, then the one without any that releases the controller.
  EXPECT_EQ(bus.stop_child_counts, (std::vector<UINTN>{2, 0}));
  EXPECT_EQ(leaf.stops, 2);  // the children's drivers let go as the children went
  for (EFI_HANDLE child : children) EXPECT_FALSE(db.IsHandle(child));
  EXPECT_TRUE(db.OpenRecords(controller, kBus).empty());
  EXPECT_TRUE(platform.Defects().empty());
  // Nothing manages it any more: a second disconnect has nothing to do.
  EXPECT_EQ(bs->DisconnectController(controller, nullptr, nullptr), EFI_SUCCESS);
}

TEST_F(ConnectTest, UninstallingAManagedProtocolStopsItsDriverFirst) {
  ASSERT_EQ(bs->ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(bs->UninstallProtocolInterface(controller, &kBus, &bus_iface), EFI_SUCCESS);
  EXPECT_EQ(bus.stops, 1);
  for (EFI_TPL tpl : bus.stop_tpls) EXPECT_EQ(tpl, TPL_APPLICATION);  // drivers stop at the caller's level
  // kBus was the only protocol on the handle, so removing it removes the handle.
  EXPECT_FALSE(db.IsHandle(controller));
  EXPECT_TRUE(platform.Defects().empty());
}

TEST_F(ConnectTest, AnExclusiveOpenTakesTheControllerFromItsDriver) {
  ASSERT_EQ(bs->ConnectController(controller, nullptr, nullptr, TRUE), EFI_SUCCESS);
  EFI_HANDLE child = bus.children[0];
  ASSERT_TRUE(db.HasProtocol(child, kLeaf));
  // The opener needs a valid handle of its own; kGuidA only serves to bring it into being, as
  // neither driver binds to it.
  EFI_HANDLE agent = nullptr;
  int agent_iface = 0;
  ASSERT_EQ(bs->InstallProtocolInterface(&agent, &kGuidA, EFI_NATIVE_INTERFACE, &agent_iface), EFI_SUCCESS);
  void *iface = nullptr;
  ASSERT_EQ(bs->OpenProtocol(child, &kChild, &iface, agent, child,
                             EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE),
            EFI_SUCCESS);
  EXPECT_EQ(leaf.stops, 1);
  EXPECT_FALSE(db.HasProtocol(child, kLeaf));
  // While it is held exclusively no driver gets it.
  EXPECT_EQ(bs->ConnectController(child, nullptr, nullptr, FALSE), EFI_NOT_FOUND);
  // Still the two starts of the recursive connect, so the refused attempt did not reach
  // StartController.
  EXPECT_EQ(leaf.starts, 2);
}

class VersionTest : public PlatformTest {
 protected:
  LeafDriver &old_driver = platform.Add<LeafDriver>("old", 0x10, kGuidA);
  BusDriver &unrelated = platform.Add<BusDriver>();
  LeafDriver &new_driver = platform.Add<LeafDriver>("new", 0x20, kGuidA);
  int iface = 0;
  EFI_HANDLE controller = nullptr;

  void SetUp() override {
    platform.StartComponents();
    ASSERT_EQ(bs->InstallProtocolInterface(&controller, &kGuidA, EFI_NATIVE_INTERFACE, &iface), EFI_SUCCESS);
  }
};

TEST_F(VersionTest, TheHighestVersionIsTriedFirst) {
  ASSERT_EQ(bs->ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(new_driver.starts, 1);
  // Once the newer driver holds kGuidA BY_DRIVER, the older one's trial open fails.
  EXPECT_EQ(old_driver.starts, 0);
}

TEST_F(VersionTest, DriversNamedByTheCallerComeBeforeTheVersionOrder) {
  // The list ends with a null handle. Version 0x10 wins over 0x20 here only because it is named.
  EFI_HANDLE preferred[] = {old_driver.DriverHandle(), nullptr};
  ASSERT_EQ(bs->ConnectController(controller, preferred, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(old_driver.starts, 1);
  EXPECT_EQ(new_driver.starts, 0);
}

}  // namespace
}  // namespace host_test
