// The tests' typed platform builder: its USB sticks land on one controller
// per PCI device (also one the description names as text), and the platform
// it builds enumerates them as USB mass storage.
#include <gtest/gtest.h>

#include <string>

#include "hostsim/core/protocol_db.h"
#include "hostsim/text/device_path_text.h"
#include "platform/device_path.h"
#include "platform/protocols/block_io.h"
#include "platform/protocols/pci_io.h"
#include "tests/common/platform_builder.h"

namespace {

using nlohmann::json;

TEST(PlatformBuilderTest, SticksShareTheirControllerAndEnumerateAsUsbStorage) {
  const json named_controller = {
      {"devices", json::array({{{"kind", "usb_controller"}, {"pci_device", "0x14"}, {"devices", json::array()}}})}};
  host_test::PlatformBuilder builder = host_test::PlatformBuilder::From(named_controller);
  builder.UsbStick(3, {{"blocks", 64}}).UsbStick(4, {{"blocks", 128}}, {{"name", "second stick"}});

  const json &devices = builder.Description()["devices"];
  ASSERT_EQ(devices.size(), 1u) << devices.dump();
  EXPECT_EQ(devices[0]["devices"].size(), 2u);
  EXPECT_EQ(devices[0]["devices"][1]["name"], "second stick");

  auto host = builder.Build();
  host->Start();
  auto &db = host->Get().Get<hostsim::ProtocolDb>();
  // The sticks appear when their controller's PCI function is connected, as a
  // bus driver enumerates them.
  for (EFI_HANDLE controller : db.HandlesWith(gEfiPciIoProtocolGuid))
    EXPECT_EQ(host->Get().BootServices()->ConnectController(controller, nullptr, nullptr, TRUE), EFI_SUCCESS);
  unsigned usb_disks = 0;
  for (EFI_HANDLE handle : db.HandlesWith(gEfiBlockIoProtocolGuid)) {
    const void *path_bytes = db.InterfaceOf(handle, gEfiDevicePathProtocolGuid);
    const std::string path = hostsim::DevicePathToText(path_bytes, 4096);
    if (path.find("/USB(3,0)") != std::string::npos || path.find("/USB(4,0)") != std::string::npos)
      ++usb_disks;
  }
  EXPECT_EQ(usb_disks, 2u);
}

}  // namespace
