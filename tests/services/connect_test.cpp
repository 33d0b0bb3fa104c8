// ConnectDevicePath and ConnectAllControllers against bus models that make
// one level of children per connect.
#include <gtest/gtest.h>

#include "services/connect.h"
#include "tests/services/connect_fixture.h"

namespace connect_test {
namespace {

using hostsim::BusDriver;

// The first four paths nest: kController adds one node to kRoot, kPort one more and kStick a
// third, so a test can check every level of the way to the stick by itself.
const char kRoot[] = "PciRoot(0x0)";
const char kController[] = "PciRoot(0x0)/Pci(0x14,0x0)";
const char kPort[] = "PciRoot(0x0)/Pci(0x14,0x0)/USB(3,0)";
const char kStick[] = "PciRoot(0x0)/Pci(0x14,0x0)/USB(3,0)/USB(1,0)";
// A sibling of kPort under the same controller. It shows whether a connect made children that the
// path did not name.
const char kOtherPort[] = "PciRoot(0x0)/Pci(0x14,0x0)/USB(4,0)";
// Shares the root and controller with kStick, but no bus model lists USB(7,0), so a walk along it
// can get no further than kController.
const char kMissing[] = "PciRoot(0x0)/Pci(0x14,0x0)/USB(7,0)/USB(1,0)";

// Runs F at TPL (raised from TPL_APPLICATION) and restores the level.
template <class F>
EFI_STATUS AtTpl(EFI_TPL tpl, F f) {
  // TPL_APPLICATION is the level the tests already run at, so that case makes no TPL call at all.
  // A higher level is dropped again before the caller checks its expectations.
  EFI_TPL old = tpl > TPL_APPLICATION ? BS()->RaiseTPL(tpl) : TPL_APPLICATION;
  EFI_STATUS status = f();
  if (tpl > TPL_APPLICATION) BS()->RestoreTPL(old);
  return status;
}

// The path starts with one existing handle, the root. Connecting the root makes the controller,
// connecting that makes the port, and connecting the port makes the stick, where the path is
// complete.
TEST_F(ConnectTest, ShortPathIsCompletedOneLevelPerPass) {
  BusDriver *bus = nullptr;
  Boot([&](hostsim::Platform &p) { bus = &p.Add<BusDriver>(Bus("usb", kRoot, {kStick, kOtherPort})); });
  // AsPath returns a pointer into this vector, so the vector must be a named object that outlives
  // the call.
  std::vector<uint8_t> stick = Path(kStick);
  ASSERT_EQ(bus->HandlesMade(), 1u);  // the root only
  ASSERT_EQ(bus->HandleFor(Path(kController)), nullptr);

  EFI_HANDLE handle = nullptr;
  EXPECT_EQ(ConnectDevicePath(AsPath(stick), &handle), EFI_SUCCESS);

  // HandleFor gives null for a device that has no handle, so the comparison below would also pass
  // with two nulls. This check rules that out.
  EXPECT_NE(handle, nullptr);
  EXPECT_EQ(handle, bus->HandleFor(stick));
  EXPECT_NE(bus->HandleFor(Path(kController)), nullptr);
  EXPECT_NE(bus->HandleFor(Path(kPort)), nullptr);
  // Only the levels the path names: the sibling port was not asked for.
  EXPECT_EQ(bus->HandleFor(Path(kOtherPort)), nullptr);
  // The root made at start-up plus controller, port and stick: 1 + 3 = 4. A handle for the sibling
  // port would make it 5.
  EXPECT_EQ(bus->HandlesMade(), 4u);
  // One driver start per level; the device itself has no driver of its own.
  EXPECT_EQ(DriverStarts(), 3u);
  // Every pass found a new level, so there was no reason to turn to the dispatcher.
  EXPECT_TRUE(DispatchCalls().empty());
}

TEST_F(ConnectTest, CompletePathIsConnectedOnceAndFound) {
  BusDriver *bus = nullptr;
  Boot([&](hostsim::Platform &p) { bus = &p.Add<BusDriver>(Bus("usb", kRoot, {kStick, kOtherPort})); });
  std::vector<uint8_t> root = Path(kRoot);
  EFI_HANDLE handle = nullptr;

  // The root itself is complete: it is connected without a remaining path,
  // which makes all its children at once.
  EXPECT_EQ(ConnectDevicePath(AsPath(root), &handle), EFI_SUCCESS);

  EXPECT_EQ(handle, bus->HandleFor(root));
  // Both configured devices lie behind the same controller, so it is the root's one child. The
  // port is a level deeper and stays unmade, because a complete path is not followed by further
  // passes.
  EXPECT_NE(bus->HandleFor(Path(kController)), nullptr);
  EXPECT_EQ(bus->HandleFor(Path(kPort)), nullptr);
  EXPECT_TRUE(DispatchCalls().empty());
}

TEST_F(ConnectTest, MultiInstancePathConnectsItsFirstInstance) {
  BusDriver *bus = nullptr;
  Boot([&](hostsim::Platform &p) { bus = &p.Add<BusDriver>(Bus("usb", kRoot, {kStick, kOtherPort})); });
  // The comma separates the instances of a multi-instance path, so the walk has to stop at the end
  // of the first instance, not at the end of the whole path.
  std::vector<uint8_t> both = Path(std::string(kStick) + "," + kOtherPort);
  EFI_HANDLE handle = nullptr;

  EXPECT_EQ(ConnectDevicePath(AsPath(both), &handle), EFI_SUCCESS);

  EXPECT_EQ(handle, bus->HandleFor(Path(kStick)));
  EXPECT_EQ(bus->HandleFor(Path(kOtherPort)), nullptr);
  EXPECT_TRUE(DispatchCalls().empty());
}

// dispatch_calls is the number of dispatcher runs expected at that TPL: one at application level,
// none above it.
struct NeverAppearsCase {
  const char *name;
  EFI_TPL tpl;
  size_t dispatch_calls;
};

class DeviceNeverAppears : public ConnectTest, public ::testing::WithParamInterface<NeverAppearsCase> {};

TEST_P(DeviceNeverAppears, GivesNotFoundWithTheDeepestHandle) {
  BusDriver *bus = nullptr;
  Boot([&](hostsim::Platform &p) { bus = &p.Add<BusDriver>(Bus("usb", kRoot, {kStick})); });
  std::vector<uint8_t> missing = Path(kMissing);
  EFI_HANDLE handle = nullptr;

  EXPECT_EQ(AtTpl(GetParam().tpl, [&] { return ConnectDevicePath(AsPath(missing), &handle); }), EFI_NOT_FOUND);

  // The handle is written although the call fails: it names the last level reached, here the
  // controller.
  EXPECT_EQ(handle, bus->HandleFor(Path(kController)));
  ASSERT_EQ(DispatchCalls().size(), GetParam().dispatch_calls);
  // At TPL_CALLBACK there are no calls and this loop checks nothing, so the size assertion above
  // carries that case.
  for (const auto &call : DispatchCalls()) EXPECT_EQ(call.status, EFI_NOT_FOUND);
  EXPECT_EQ(bus->HandleFor(Path(kPort)), nullptr);
}

// EFI_NOT_FOUND is the result at both levels. What differs is whether the dispatcher was tried
// first.
INSTANTIATE_TEST_SUITE_P(Tpl, DeviceNeverAppears,
                         ::testing::Values(NeverAppearsCase{"Application", TPL_APPLICATION, 1},
                                           NeverAppearsCase{"Callback", TPL_CALLBACK, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

struct DispatchCase {
  const char *name;
  EFI_TPL tpl;
  EFI_STATUS status;
  bool dispatched;
};

class DispatchThenRetry : public ConnectTest, public ::testing::WithParamInterface<DispatchCase> {};

// The controller's bus appears from the start; the driver for the ports
// behind it only once the dispatcher runs.
TEST_P(DispatchThenRetry, CompletesThePathOnlyWhereTheDispatcherMayRun) {
  BusDriver *pci = nullptr;
  BusDriver *usb = nullptr;
  Boot([&](hostsim::Platform &p) {
    pci = &p.Add<BusDriver>(Bus("pci", kRoot, {kController}));
    // The root of this bus is kController, which the pci bus makes, and its driver is held back
    // until the dispatcher runs.
    usb = &p.Add<BusDriver>(Bus("usb", kController, {kStick}, /*dispatched=*/true, /*root_from_other_bus=*/true));
  });
  std::vector<uint8_t> stick = Path(kStick);
  ASSERT_FALSE(usb->Dispatched());
  EFI_HANDLE handle = nullptr;

  // At application level the first passes stop at the controller, the dispatcher brings in the usb
  // driver, and the retry makes port and stick. At callback level the walk ends at the controller.
  EXPECT_EQ(AtTpl(GetParam().tpl, [&] { return ConnectDevicePath(AsPath(stick), &handle); }), GetParam().status);

  EXPECT_EQ(usb->Dispatched(), GetParam().dispatched);
  if (GetParam().dispatched) {
    ASSERT_EQ(DispatchCalls().size(), 1u);
    EXPECT_EQ(DispatchCalls()[0].status, EFI_SUCCESS);
    EXPECT_EQ(handle, usb->HandleFor(stick));
  } else {
    EXPECT_TRUE(DispatchCalls().empty());
    EXPECT_EQ(handle, pci->HandleFor(Path(kController)));
  }
}

INSTANTIATE_TEST_SUITE_P(Tpl, DispatchThenRetry,
                         ::testing::Values(DispatchCase{"Application", TPL_APPLICATION, EFI_SUCCESS, true},
                                           DispatchCase{"Callback", TPL_CALLBACK, EFI_NOT_FOUND, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ConnectTest, DispatchErrorIsReturned) {
  Boot([&](hostsim::Platform &p) { p.Add<BusDriver>(Bus("usb", kRoot, {kStick})); });
  // A path that cannot be completed is needed here, since one that completes never reaches the
  // dispatcher.
  std::vector<uint8_t> missing = Path(kMissing);
  // A dispatcher that is running already (the caller's caller) refuses.
  hostsim::DxeServices::DispatcherScope running(P().Get<hostsim::DxeServices>());

  // The dispatcher's own error replaces EFI_NOT_FOUND. The null second argument also shows that
  // the handle output is optional.
  EXPECT_EQ(ConnectDevicePath(AsPath(missing), nullptr), EFI_ALREADY_STARTED);
}

TEST_F(ConnectTest, PathOutsideEveryDeviceIsNotFoundAndHandleUntouched) {
  Boot([&](hostsim::Platform &p) { p.Add<BusDriver>(Bus("usb", kRoot, {kStick})); });
  std::vector<uint8_t> elsewhere = Path("PciRoot(0x1)/Pci(0x14,0x0)");
  // An arbitrary non-null value: if the call wrote anything, even null, the check below would see
  // it.
  EFI_HANDLE handle = reinterpret_cast<EFI_HANDLE>(0x1234);

  EXPECT_EQ(ConnectDevicePath(AsPath(elsewhere), &handle), EFI_NOT_FOUND);

  EXPECT_EQ(handle, reinterpret_cast<EFI_HANDLE>(0x1234));
  EXPECT_EQ(DriverStarts(), 0u);
}

TEST_F(ConnectTest, InvalidPathsAreRefusedBeforeAnyLookUp) {
  Boot([&](hostsim::Platform &p) { p.Add<BusDriver>(Bus("usb", kRoot, {kStick})); });
  // A node of length 0 would make a walk loop; a node of length 2 splits a header.
  std::vector<uint8_t> zero = {0x01, 0x01, 0x00, 0x00, 0x7F, 0xFF, 0x04, 0x00};
  std::vector<uint8_t> short_end = {0x7F, 0xFF, 0x02, 0x00, 0x00, 0x00};

  EXPECT_EQ(ConnectDevicePath(nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ConnectDevicePath(AsPath(zero), nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ConnectDevicePath(AsPath(short_end), nullptr), EFI_INVALID_PARAMETER);
  // No driver start shows that the refusal came before any connecting.
  EXPECT_EQ(DriverStarts(), 0u);
}

struct ConnectAllCase {
  const char *name;
  bool dispatched_bus;
  bool dxe_services;
  EFI_STATUS status;
};

class ConnectAll : public ConnectTest, public ::testing::WithParamInterface<ConnectAllCase> {};

// The status tells what the dispatcher did, not whether devices were connected: two of the cases
// return EFI_NOT_FOUND although every usb device gets its handle.
TEST_P(ConnectAll, ConnectsEveryLevelAndReturnsTheDispatchStatus) {
  BusDriver *usb = nullptr;
  BusDriver *late = nullptr;
  Boot([&](hostsim::Platform &p) {
    usb = &p.Add<BusDriver>(Bus("usb", kRoot, {kStick, kOtherPort}));
    if (GetParam().dispatched_bus) late = &p.Add<BusDriver>(Bus("late", "PciRoot(0x1)", {"PciRoot(0x1)/Pci(0x2,0x0)"}, true));
  });
  // Start-up fills in the table, so it can be taken away only after Boot.
  if (!GetParam().dxe_services) SetDxeServices(nullptr);

  EXPECT_EQ(ConnectAllControllers(), GetParam().status);

  for (const char *path : {kController, kPort, kStick, kOtherPort}) EXPECT_NE(usb->HandleFor(Path(path)), nullptr) << path;
  EXPECT_EQ(DispatchCalls().size(), GetParam().dxe_services ? 1u : 0u);
  if (late != nullptr) {
    EXPECT_TRUE(late->Dispatched());
    // Its controllers were listed before it came: they wait for the next connect.
    EXPECT_EQ(late->HandleFor(Path("PciRoot(0x1)/Pci(0x2,0x0)")), nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Dispatch, ConnectAll,
    ::testing::Values(ConnectAllCase{"NothingToDispatch", false, true, EFI_NOT_FOUND},
                      ConnectAllCase{"DriverDispatched", true, true, EFI_SUCCESS},
                      ConnectAllCase{"NoDxeServices", false, false, EFI_NOT_FOUND}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace connect_test
