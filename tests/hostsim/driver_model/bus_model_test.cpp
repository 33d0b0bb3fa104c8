// The host platform's bus model, as the connect tests rely on it: children
// made level by level, as a whole tree when connected recursively, removed
// when the bus is stopped.
#include <gtest/gtest.h>

#include "hostsim/storage/fat_image.h"
#include "tests/services/connect_fixture.h"
#include "platform/protocols/simple_file_system.h"

namespace connect_test {
namespace {

using hostsim::BusDriver;

const char kRoot[] = "PciRoot(0x0)";
const char kController[] = "PciRoot(0x0)/Pci(0x14,0x0)";
const char kStick[] = "PciRoot(0x0)/Pci(0x14,0x0)/USB(3,0)";
const char kOtherPort[] = "PciRoot(0x0)/Pci(0x14,0x0)/USB(4,0)";

class BusModel : public ConnectTest {
 protected:
  void BootBus() {
    Boot([&](hostsim::Platform &p) {
      BusDriver::Config config = Bus("usb", kRoot, {kOtherPort});
      hostsim::FileTree files;
      files.AddFile("EFI/BOOT/BOOTX64.EFI", {1, 2, 3});
      config.devices.push_back({Path(kStick), hostsim::MakeFatImage(files, 1 << 20)});  // a stick with a FAT volume
      bus_ = &p.Add<BusDriver>(config);
    });
    root_ = bus_->HandleFor(Path(kRoot));
    ASSERT_NE(root_, nullptr);
  }
  EFI_STATUS Connect(EFI_HANDLE handle, const std::string &remaining, bool recursive) {
    std::vector<uint8_t> rest = Path(remaining);
    return BS()->ConnectController(handle, nullptr, remaining.empty() ? nullptr : AsPath(rest),
                                   recursive ? TRUE : FALSE);
  }

  BusDriver *bus_ = nullptr;
  EFI_HANDLE root_ = nullptr;
};

TEST_F(BusModel, RecursiveConnectMakesTheWholeTree) {
  BootBus();
  EXPECT_EQ(Connect(root_, "", true), EFI_SUCCESS);
  for (const char *path : {kController, kStick, kOtherPort}) EXPECT_NE(bus_->HandleFor(Path(path)), nullptr) << path;
  EXPECT_EQ(bus_->HandlesMade(), 4u);
  EXPECT_TRUE(Db().HasProtocol(bus_->HandleFor(Path(kStick)), gEfiSimpleFileSystemProtocolGuid));
  EXPECT_FALSE(Db().HasProtocol(bus_->HandleFor(Path(kOtherPort)), gEfiSimpleFileSystemProtocolGuid));
}

TEST_F(BusModel, RemainingPathMakesOnlyTheNamedChild) {
  BootBus();
  ASSERT_EQ(Connect(root_, "", false), EFI_SUCCESS);
  EFI_HANDLE controller = bus_->HandleFor(Path(kController));
  ASSERT_NE(controller, nullptr);

  // A node the bus does not have: no driver takes the controller.
  EXPECT_EQ(Connect(controller, "USB(9,0)", false), EFI_NOT_FOUND);
  EXPECT_EQ(bus_->HandlesMade(), 2u);
  EXPECT_EQ(Connect(controller, "USB(3,0)", false), EFI_SUCCESS);
  EXPECT_NE(bus_->HandleFor(Path(kStick)), nullptr);
  EXPECT_EQ(bus_->HandleFor(Path(kOtherPort)), nullptr);
  // Started already, the other port may still be asked for.
  EXPECT_EQ(Connect(controller, "USB(4,0)", false), EFI_SUCCESS);
  EXPECT_NE(bus_->HandleFor(Path(kOtherPort)), nullptr);
  EXPECT_EQ(bus_->HandlesMade(), 4u);
}

TEST_F(BusModel, StoppedBusRemovesItsChildrenAndCanStartAgain) {
  BootBus();
  ASSERT_EQ(Connect(root_, "", true), EFI_SUCCESS);
  // A file left open on the stick when it goes away answers as a pulled medium.
  auto *fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(
      Db().InterfaceOf(bus_->HandleFor(Path(kStick)), gEfiSimpleFileSystemProtocolGuid));
  ASSERT_NE(fs, nullptr);
  EFI_FILE_PROTOCOL *root_dir = nullptr;
  ASSERT_EQ(fs->OpenVolume(fs, &root_dir), EFI_SUCCESS);

  EXPECT_EQ(BS()->DisconnectController(root_, nullptr, nullptr), EFI_SUCCESS);

  for (const char *path : {kController, kStick, kOtherPort}) EXPECT_EQ(bus_->HandleFor(Path(path)), nullptr) << path;
  EFI_FILE_PROTOCOL *file = nullptr;
  EXPECT_EQ(root_dir->Open(root_dir, &file, const_cast<CHAR16 *>(u"EFI"), EFI_FILE_MODE_READ, 0), EFI_NO_MEDIA);
  EXPECT_EQ(root_dir->Close(root_dir), EFI_SUCCESS);
  EXPECT_EQ(Connect(root_, "", true), EFI_SUCCESS);
  EXPECT_NE(bus_->HandleFor(Path(kStick)), nullptr);
}

}  // namespace
}  // namespace connect_test
