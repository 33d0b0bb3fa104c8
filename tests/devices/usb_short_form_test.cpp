// The USB short forms: class and WWID nodes matched against the devices on a
// host controller, the prefix rule, the connect of the host controllers and
// the boot of a short-form option.
#include "tests/devices/devices_fixture.h"

namespace devices_test {
namespace {

const std::string kController = "PciRoot(0x0)/Pci(0x14,0x0)";
const std::string kBootFile = "\\EFI\\BOOT\\BOOTX64.EFI";

hostsim::UsbDeviceSpec Keyboard() {
  hostsim::UsbDeviceSpec d;
  d.name = "keyboard";
  d.port = 1;
  d.vendor_id = 0x046D;
  d.product_id = 0xC31C;
  d.interface_class[0] = USB_CLASS_HID;
  d.interface_class[1] = USB_HID_SUBCLASS_BOOT;
  d.interface_class[2] = USB_HID_PROTOCOL_KEYBOARD;
  // An index into the string table, not a number of its own. No serial index is set, and the
  // "wwid_device_without_serial" row relies on that.
  d.product = 1;
  d.strings[1][USB_US_LANG_ID] = u"USB Keyboard";
  return d;
}

// Device class 0: the class is on the interface. Serial in US English.
hostsim::UsbDeviceSpec Stick(std::vector<uint8_t> boot_file) {
  // Matches by class through its interface and by WWID through its serial string. It is the one
  // device here with a file system, so a class option can only boot from port 3.
  hostsim::UsbDeviceSpec d;
  d.name = "stick";
  d.port = 3;
  d.vendor_id = 0x0781;
  d.product_id = 0x5567;
  d.interface_class[0] = USB_CLASS_MASS_STORAGE;
  d.interface_class[1] = USB_MASS_STORE_SCSI;
  d.interface_class[2] = USB_MASS_STORE_BOT;
  d.serial = 3;
  d.strings[3][USB_US_LANG_ID] = u"4C530001230607117324";
  hostsim::UsbStorageSpec s;
  s.blocks = 4096;
  // The volume starts at block 0 and fills the medium. With no partition table, the expanded boot
  // path has no HD node between USB(3,0) and the file.
  s.volumes.push_back({0, s.blocks, TreeWith(kBootFile, std::move(boot_file))});
  d.storage = s;
  return d;
}

// The class on the device itself; its serial exists only in German, the
// second of its languages; no file system.
hostsim::UsbDeviceSpec Redirection() {
  hostsim::UsbDeviceSpec d;
  d.name = "Intel USBr CDROM";
  d.port = 11;
  d.vendor_id = 0x8086;
  d.product_id = 0x1A2B;
  d.device_class[0] = USB_CLASS_MASS_STORAGE;
  d.device_class[1] = USB_MASS_STORE_8070I;
  d.device_class[2] = USB_MASS_STORE_BOT;
  // US English is listed, but string 2 has no text in it. A matcher that asked only for the first
  // language would miss this device.
  d.languages = {USB_US_LANG_ID, 0x0407};
  d.serial = 2;
  d.strings[2][0x0407] = u"USBR0001";
  // Storage without volumes: the device matches the mass-storage class, yet booting from it must
  // fail and move on to the next match.
  hostsim::UsbStorageSpec s;
  s.blocks = 2048;
  d.storage = s;
  return d;
}

class UsbShortFormTest : public DevicesTest {
 protected:
  // With `connect` false the controller exists but its devices have no handles yet, which lets a
  // test see whether the code under test connects it. The function returns void because ASSERT_EQ
  // needs that, and a failed assertion leaves only this helper.
  void BootUsb(bool connect) {
    Boot([&](hostsim::Platform &p) {
      hostsim::UsbHostController::Config config;
      // The order matters: the redirection device precedes the stick, so matches for both come out
      // as {11, 3}.
      config.devices = {Keyboard(), Redirection(), Stick(App())};
      controller_ = &p.Add<hostsim::UsbHostController>(config);
    });
    if (connect)
      ASSERT_EQ(P().BootServices()->ConnectController(controller_->ControllerHandle(), nullptr, nullptr, TRUE),
                EFI_SUCCESS);
  }

  // The ports of the devices FindUsbShortFormDevices gives for Path.
  std::vector<int> Found(std::vector<uint8_t> path, UINTN prefix) {
    // A start value that is neither zero nor a plausible result, so the check below notices a
    // count left unwritten when no array is returned.
    UINTN count = 99;
    // `prefix` is the byte offset of the short-form node within the path; 0 means that the path
    // begins with it.
    EFI_HANDLE *handles = FindUsbShortFormDevices(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data()), prefix, &count);
    std::vector<int> ports;
    // Turns each returned handle back into its port and keeps the order, so the expected lists
    // also fix the order of the matches.
    for (UINTN i = 0; i < count; ++i) {
      for (int port : {1, 3, 11})
        if (controller_->DeviceHandle(static_cast<uint8_t>(port)) == handles[i]) ports.push_back(port);
    }
    if (handles == nullptr) EXPECT_EQ(count, 0u);
    // The caller owns the returned array. The handles in it stay with the platform.
    Free(handles);
    return ports;
  }

  // Set by BootUsb and owned by the platform; null in a test that calls Boot directly.
  hostsim::UsbHostController *controller_ = nullptr;
};

struct MatchCase {
  const char *name;
  std::vector<uint8_t> node;  // the short-form path (node and end)
  std::vector<int> ports;
};

class UsbMatchTest : public UsbShortFormTest, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(UsbMatchTest, FindsTheDevicesTheNodeNames) {
  BootUsb(true);
  EXPECT_EQ(Found(GetParam().node, 0), GetParam().ports);
}

// A WWID node whose serial is followed by a NUL character.
std::vector<uint8_t> WwidWithNul(const std::string &serial) {
  // Only works on a path of one node and its end, since the edits below assume that the WWID node
  // starts at byte 0.
  std::vector<uint8_t> path = Path("UsbWwid(0x781,0x5567,0,\"" + serial + "\")");
  // The end node takes the last 4 bytes, so the two zero bytes of one UTF-16 character go in just
  // before it.
  path.insert(path.end() - 4, {0, 0});
  // Bytes 2 and 3 hold the node's length, little-endian, and must grow with the data or the walk
  // to the next node would land inside the serial. For "07117324" it goes from 10 + 16 = 26 to 28.
  uint16_t length = static_cast<uint16_t>(path[2] | (path[3] << 8)) + 2;
  path[2] = static_cast<uint8_t>(length);
  path[3] = static_cast<uint8_t>(length >> 8);
  return path;
}

// In class nodes 0xFFFF and 0xFF match anything. A WWID serial is compared with the end of the
// device's serial: "07117324" is the tail of "4C530001230607117324", "07117325" is not, and a
// leading X makes it longer than the device's 20 characters. An empty serial fits any serial of
// the right product, but a device without one never matches.
INSTANTIATE_TEST_SUITE_P(
    Table, UsbMatchTest,
    ::testing::Values(
        MatchCase{"class_any_mass_storage", Path("UsbClass(0xFFFF,0xFFFF,0x8,0xFF,0xFF)"), {11, 3}},
        MatchCase{"class_exact_stick", Path("UsbClass(0x781,0x5567,0x8,0x6,0x50)"), {3}},
        MatchCase{"class_from_device_descriptor", Path("UsbClass(0xFFFF,0xFFFF,0x8,0x5,0xFF)"), {11}},
        MatchCase{"class_keyboard", Path("UsbClass(0xFFFF,0xFFFF,0x3,0x1,0x1)"), {1}},
        MatchCase{"class_vendor_mismatch", Path("UsbClass(0x781,0xFFFF,0x3,0xFF,0xFF)"), {}},
        MatchCase{"wwid_whole_serial", Path("UsbWwid(0x781,0x5567,0,\"4C530001230607117324\")"), {3}},
        MatchCase{"wwid_serial_suffix", Path("UsbWwid(0x781,0x5567,0,\"07117324\")"), {3}},
        MatchCase{"wwid_serial_with_nul", WwidWithNul("07117324"), {3}},
        MatchCase{"wwid_empty_serial", Path("UsbWwid(0x781,0x5567,0,\"\")"), {3}},
        MatchCase{"wwid_other_serial", Path("UsbWwid(0x781,0x5567,0,\"07117325\")"), {}},
        MatchCase{"wwid_serial_longer_than_device", Path("UsbWwid(0x781,0x5567,0,\"X4C530001230607117324\")"), {}},
        MatchCase{"wwid_other_interface", Path("UsbWwid(0x781,0x5567,1,\"07117324\")"), {}},
        MatchCase{"wwid_second_language", Path("UsbWwid(0x8086,0x1A2B,0,\"USBR0001\")"), {11}},
        MatchCase{"wwid_device_without_serial", Path("UsbWwid(0x46D,0xC31C,0,\"\")"), {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(UsbShortFormTest, PrefixBeforeTheShortFormMustBeginTheDevicePath) {
  BootUsb(true);
  std::vector<uint8_t> here = Path(kController + "/UsbClass(0xFFFF,0xFFFF,0x8,0xFF,0xFF)");
  std::vector<uint8_t> elsewhere = Path("PciRoot(0x0)/Pci(0x1A,0x0)/UsbClass(0xFFFF,0xFFFF,0x8,0xFF,0xFF)");
  // The path without its 4-byte end node: 12 bytes for PciRoot and 6 for Pci give 18, where the
  // short-form node begins in both paths. The offset `prefix - 2` is 16, inside the Pci node.
  const UINTN prefix = Path(kController).size() - 4;
  EXPECT_EQ(Found(here, prefix), (std::vector<int>{11, 3}));
  EXPECT_EQ(Found(elsewhere, prefix), std::vector<int>{});
  // An offset that is not a node boundary names no node.
  EXPECT_EQ(Found(here, prefix - 2), std::vector<int>{});
}

TEST_F(UsbShortFormTest, ConnectUsbHostControllersNeedsAShortFormFirst) {
  BootUsb(false);
  std::vector<uint8_t> full = Path(kController + "/UsbClass(0xFFFF,0xFFFF,0x8,0xFF,0xFF)");
  EXPECT_EQ(ConnectUsbHostControllers(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(full.data())), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ConnectUsbHostControllers(nullptr), EFI_INVALID_PARAMETER);
  // Still no handle, so the two refused calls connected nothing.
  EXPECT_EQ(controller_->DeviceHandle(3), nullptr);
  std::vector<uint8_t> short_form = Path("UsbClass(0xFFFF,0xFFFF,0x8,0xFF,0xFF)");
  EXPECT_EQ(ConnectUsbHostControllers(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(short_form.data())), EFI_SUCCESS);
  EXPECT_NE(controller_->DeviceHandle(3), nullptr);
}

TEST_F(UsbShortFormTest, ConnectUsbHostControllersWithoutControllersIsNotFound) {
  // A platform without any USB controller. The path is a valid short form, so the error can only
  // come from finding nothing to connect.
  Boot([](hostsim::Platform &) {});
  std::vector<uint8_t> short_form = Path("UsbWwid(0x781,0x5567,0,\"1\")");
  EXPECT_EQ(ConnectUsbHostControllers(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(short_form.data())), EFI_NOT_FOUND);
}

TEST_F(UsbShortFormTest, ClassOptionFirstConnectsTheControllersAndBootsTheRemovableFile) {
  // Left unconnected, so the lookup can find the stick only after the boot code connects the
  // controller itself.
  BootUsb(false);
  std::string expanded;
  auto file = BootFile(Path("UsbClass(0xFFFF,0xFFFF,0x8,0xFF,0xFF)"), &expanded);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(*file, App());
  // The redirection device comes first but holds no file system.
  EXPECT_EQ(expanded, kController + "/USB(3,0)/" + kBootFile);
}

// The option already names a file, so this covers the path where the matched device replaces the
// short-form node and the rest of the option is kept.
TEST_F(UsbShortFormTest, WwidOptionWithFileReadsThatFile) {
  BootUsb(true);
  std::string expanded;
  auto file = BootFile(Path("UsbWwid(0x781,0x5567,0,\"07117324\")/" + kBootFile), &expanded);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(*file, App());
  EXPECT_EQ(expanded, kController + "/USB(3,0)/" + kBootFile);
}

TEST_F(UsbShortFormTest, ShortFormFurtherInDoesNotConnectTheHostControllers) {
  BootUsb(false);
  std::string expanded;
  EXPECT_FALSE(
      BootFile(Path("PciRoot(0x0)/Pci(0x1A,0x0)/UsbClass(0xFFFF,0xFFFF,0x8,0xFF,0xFF)"), &expanded).has_value());
  // The short form stands behind a hardware prefix, so the boot attempt must leave the unrelated
  // controller alone. A handle here would mean that it had been connected.
  EXPECT_EQ(controller_->DeviceHandle(3), nullptr);
}

TEST_F(UsbShortFormTest, NoMatchingDeviceYieldsNothing) {
  BootUsb(false);
  std::string expanded;
  EXPECT_FALSE(BootFile(Path("UsbClass(0x1234,0xFFFF,0xFF,0xFF,0xFF)"), &expanded).has_value());
  // The controllers were connected once, for the retry.
  EXPECT_NE(controller_->DeviceHandle(3), nullptr);
}

TEST_F(UsbShortFormTest, MatchersRefuseOtherAndShortNodes) {
  BootUsb(true);
  VOID *interface = nullptr;
  // Needs the connected state from BootUsb(true), because the handle for port 3 does not exist
  // before that.
  ASSERT_EQ(P().BootServices()->HandleProtocol(controller_->DeviceHandle(3), &gEfiUsbIoProtocolGuid, &interface),
            EFI_SUCCESS);
  auto *usb_io = static_cast<EFI_USB_IO_PROTOCOL *>(interface);
  std::vector<uint8_t> class_node = Path("UsbClass(0xFFFF,0xFFFF,0xFF,0xFF,0xFF)");
  std::vector<uint8_t> wwid_node = Path("UsbWwid(0x781,0x5567,0,\"\")");
  auto *c = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(class_node.data());
  auto *w = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(wwid_node.data());
  // Both nodes match this device, so the refusals that follow come from the node type, the null
  // interface or the length, and not from the values.
  EXPECT_TRUE(MatchUsbClassNode(usb_io, c));
  EXPECT_TRUE(MatchUsbWwidNode(usb_io, w));
  EXPECT_FALSE(MatchUsbClassNode(usb_io, w));
  EXPECT_FALSE(MatchUsbWwidNode(usb_io, c));
  EXPECT_FALSE(MatchUsbClassNode(nullptr, c));
  // Right type and subtype but too little data: 8 bytes in total where a class node has 11, and 6
  // where a WWID node has at least 10. The FF bytes are wildcards, so only a length check can
  // refuse the class node.
  std::vector<uint8_t> short_class = Path("Path(3,15,FFFFFFFF)");
  std::vector<uint8_t> short_wwid = Path("Path(3,16,0000)");
  EXPECT_FALSE(MatchUsbClassNode(usb_io, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(short_class.data())));
  EXPECT_FALSE(MatchUsbWwidNode(usb_io, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(short_wwid.data())));
}

}  // namespace
}  // namespace devices_test
