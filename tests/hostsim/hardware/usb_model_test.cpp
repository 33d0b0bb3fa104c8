// The host USB model: the controller's PCI I/O, enumeration by connect as a
// bus driver does it, the descriptors and strings of USB I/O, and the Block
// I/O rules of a mass-storage device.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hostsim/text/device_path_text.h"
#include "hostsim/scenario/host_platform.h"
#include "hostsim/hardware/pci_config.h"
#include "hostsim/core/protocol_db.h"
#include "hostsim/storage/usb.h"
#include "platform/protocols/block_io.h"

namespace {

using hostsim::UsbDeviceSpec;
using hostsim::UsbHostController;

// Turns path text into the bytes ConnectController takes. If parsing fails, the test is marked
// failed but a lone end node is returned, so callers still hold a well-formed path instead of a
// null pointer.
std::vector<uint8_t> Path(const std::string &text) {
  std::string error;
  auto path = hostsim::DevicePathFromText(text, &error);
  EXPECT_TRUE(path.has_value()) << error;
  return path.value_or(std::vector<uint8_t>{0x7F, 0xFF, 4, 0});
}

// Marks a status the test deliberately does not judge, so the unchecked call reads as a choice.
void IgnoreResult(EFI_STATUS) {}

// Each test starts with a controller carrying two devices, a keyboard on port 2 and a storage
// stick on port 11, neither of them connected yet. Tests that need device handles must call
// ConnectController first.
class UsbModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = std::make_unique<hostsim::HostPlatform>();
    UsbHostController::Config config;
    config.pci_device = 0x14;
    UsbDeviceSpec keyboard;
    keyboard.name = "keyboard";
    keyboard.port = 2;
    keyboard.vendor_id = 0x046D;
    keyboard.interface_class[0] = USB_CLASS_HID;
    UsbDeviceSpec stick;
    stick.name = "Intel USBr CD";
    stick.port = 11;
    stick.vendor_id = 0x8086;
    stick.product_id = 0x2B2B;
    stick.languages = {USB_US_LANG_ID, 0x0407};
    // This is a string index, not text. The two entries below supply string 2 in each of the
    // listed languages.
    stick.product = 2;
    stick.strings[2][USB_US_LANG_ID] = u"Intel USBr CDROM";
    stick.strings[2][0x0407] = u"Intel USBr CD-Laufwerk";
    stick.interface_class[0] = USB_CLASS_MASS_STORAGE;
    stick.interface_class[1] = USB_MASS_STORE_SCSI;
    stick.interface_class[2] = USB_MASS_STORE_BOT;
    hostsim::UsbStorageSpec storage;
    // With 64 blocks the last valid block number is 63. The contents give only the first bytes,
    // enough to recognise block 0 when it is read.
    storage.blocks = 64;
    storage.contents = {0xEB, 0x3C, 0x90};
    stick.storage = storage;
    config.devices = {keyboard, stick};
    // The controller must be added before the platform starts, because its handle and protocols
    // are looked up by the tests after Start.
    controller_ = &host_->Get().Add<UsbHostController>(config);
    host_->Start();
    bs_ = host_->Get().BootServices();
  }

  // Finish runs for every test, and each defect it returns fails the test unless the test
  // announced one. A model complaint therefore cannot go unnoticed even when all the expectations
  // held.
  void TearDown() override {
    for (const hostsim::Defect &defect : host_->Finish())
      if (!expect_defect_) ADD_FAILURE() << hostsim::DefectKindName(defect.kind) << ": " << defect.message;
  }

  template <class T>
  T *Interface(EFI_HANDLE handle, const EFI_GUID &guid) {
    VOID *iface = nullptr;
    // A non-fatal check is used because the fatal form returns without a value and so cannot be
    // used in a function that returns a pointer.
    EXPECT_EQ(bs_->HandleProtocol(handle, &guid, &iface), EFI_SUCCESS);
    return static_cast<T *>(iface);
  }

  std::unique_ptr<hostsim::HostPlatform> host_;
  UsbHostController *controller_ = nullptr;
  EFI_BOOT_SERVICES *bs_ = nullptr;
  // Set by a test that provokes a defect on purpose. It silences all defects of that test, so such
  // a test has to check their number and text itself.
  bool expect_defect_ = false;
};

TEST_F(UsbModelTest, ControllerConfigurationSpaceShowsASerialBusUsbController) {
  auto *pci = Interface<EFI_PCI_IO_PROTOCOL>(controller_->ControllerHandle(), gEfiPciIoProtocolGuid);
  UINT8 class_code[3] = {};
  // Reads three single bytes from offset 9: programming interface, subclass and base class, in
  // that order. The class code thus arrives with its most general part last.
  ASSERT_EQ(pci->Pci.Read(pci, EfiPciIoWidthUint8, 9, 3, class_code), EFI_SUCCESS);
  EXPECT_EQ(class_code[0], 0x30);
  EXPECT_EQ(class_code[1], 0x03);
  EXPECT_EQ(class_code[2], 0x0C);
  UINT32 beyond = 0;
  // Configuration space here is 256 bytes, so offset 0x100 is the first one outside it.
  EXPECT_EQ(pci->Pci.Read(pci, EfiPciIoWidthUint32, 0x100, 1, &beyond), EFI_UNSUPPORTED);
  EXPECT_EQ(hostsim::DevicePathToText(controller_->ControllerPath().data(), controller_->ControllerPath().size()),
            "PciRoot(0x0)/Pci(0x14,0x0)");
  // Memory-mapped configuration reads see the same function.
  const auto *space = host_->Get().Get<hostsim::PciConfigSpace>().Function(0x14, 0);
  ASSERT_NE(space, nullptr);
  // Indexes 11 and 10 are the base class and subclass bytes read above through PCI I/O as elements
  // 2 and 1.
  EXPECT_EQ((*space)[11], 0x0C);
  EXPECT_EQ((*space)[10], 0x03);
}

TEST_F(UsbModelTest, DevicesAppearOnlyWhenAskedFor) {
  // Starting the platform makes only the controller. A device gets a handle when a connect call
  // asks for it.
  EXPECT_EQ(controller_->DeviceHandle(11), nullptr);
  std::vector<uint8_t> port11 = Path("USB(11,0)");
  // The remaining path limits the connect to port 11, so the keyboard on port 2 must still be
  // absent afterwards.
  EXPECT_EQ(bs_->ConnectController(controller_->ControllerHandle(), nullptr,
                                   reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(port11.data()), FALSE),
            EFI_SUCCESS);
  EXPECT_NE(controller_->DeviceHandle(11), nullptr);
  EXPECT_EQ(controller_->DeviceHandle(2), nullptr);
  // A port with nothing on it makes nothing.
  std::vector<uint8_t> port5 = Path("USB(5,0)");
  // The status for an empty port is left open. What matters is that no other device appears as a
  // side effect, which the child count of one confirms.
  IgnoreResult(bs_->ConnectController(controller_->ControllerHandle(), nullptr,
                                      reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(port5.data()), FALSE));
  EXPECT_EQ(controller_->DeviceHandle(2), nullptr);
  EXPECT_EQ(host_->Get().Get<hostsim::ProtocolDb>().ChildrenOf(controller_->ControllerHandle()).size(), 1u);
  // Without a remaining path the controller enumerates every port, so the keyboard appears too.
  EXPECT_EQ(bs_->ConnectController(controller_->ControllerHandle(), nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_NE(controller_->DeviceHandle(2), nullptr);
  // Null driver and child handles disconnect everything, and both device handles must be gone
  // afterwards. A handle fetched before this call must not be used after it.
  EXPECT_EQ(bs_->DisconnectController(controller_->ControllerHandle(), nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(controller_->DeviceHandle(2), nullptr);
  EXPECT_EQ(controller_->DeviceHandle(11), nullptr);
}

TEST_F(UsbModelTest, DescriptorsAndStringsByLanguage) {
  ASSERT_EQ(bs_->ConnectController(controller_->ControllerHandle(), nullptr, nullptr, FALSE), EFI_SUCCESS);
  auto *usb = Interface<EFI_USB_IO_PROTOCOL>(controller_->DeviceHandle(11), gEfiUsbIoProtocolGuid);
  EFI_USB_DEVICE_DESCRIPTOR device{};
  ASSERT_EQ(usb->UsbGetDeviceDescriptor(usb, &device), EFI_SUCCESS);
  EXPECT_EQ(device.IdVendor, 0x8086);
  EXPECT_EQ(device.IdProduct, 0x2B2B);
  EXPECT_EQ(device.StrProduct, 2);
  // Class 0 in the device descriptor means the class is given per interface, so the mass-storage
  // class is looked for in the interface descriptor.
  EXPECT_EQ(device.DeviceClass, 0);
  EFI_USB_INTERFACE_DESCRIPTOR interface{};
  ASSERT_EQ(usb->UsbGetInterfaceDescriptor(usb, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface.InterfaceClass, USB_CLASS_MASS_STORAGE);
  // Bulk-only storage needs one bulk endpoint in each direction.
  EXPECT_EQ(interface.NumEndpoints, 2);
  UINT16 *languages = nullptr;
  UINT16 size = 0;
  ASSERT_EQ(usb->UsbGetSupportedLanguages(usb, &languages, &size), EFI_SUCCESS);
  // The size counts bytes, not entries: two language identifiers of two bytes each make 4.
  ASSERT_EQ(size, 4);
  EXPECT_EQ(languages[1], 0x0407);
  for (auto [language, text] : {std::pair<UINT16, std::u16string>{USB_US_LANG_ID, u"Intel USBr CDROM"},
                                {0x0407, u"Intel USBr CD-Laufwerk"}}) {
    CHAR16 *string = nullptr;
    ASSERT_EQ(usb->UsbGetStringDescriptor(usb, language, 2, &string), EFI_SUCCESS);
    EXPECT_EQ(std::u16string(string), text);
    // Each string is a pool allocation handed to the caller, so it is freed inside the loop. The
    // language table is not freed here.
    EXPECT_EQ(bs_->FreePool(string), EFI_SUCCESS);
  }
  CHAR16 *none = nullptr;
  // The first call asks for a language the stick does not list, the second for a string index it
  // does not define. Both fail alike and must leave the output pointer null.
  EXPECT_EQ(usb->UsbGetStringDescriptor(usb, 0x040C, 2, &none), EFI_NOT_FOUND);
  EXPECT_EQ(usb->UsbGetStringDescriptor(usb, USB_US_LANG_ID, 3, &none), EFI_NOT_FOUND);
  EXPECT_EQ(none, nullptr);
}

TEST_F(UsbModelTest, MassStorageBlockIoFollowsTheUefiRules) {
  ASSERT_EQ(bs_->ConnectController(controller_->ControllerHandle(), nullptr, nullptr, FALSE), EFI_SUCCESS);
  auto *block = Interface<EFI_BLOCK_IO_PROTOCOL>(controller_->DeviceHandle(11), gEfiBlockIoProtocolGuid);
  ASSERT_NE(block, nullptr);
  EXPECT_TRUE(block->Media->RemovableMedia);
  EXPECT_EQ(block->Media->LastBlock, 63u);
  std::vector<uint8_t> buffer(1024);
  // The only valid read of this test: one whole block at block 0 with the current media
  // identifier.
  EXPECT_EQ(block->ReadBlocks(block, block->Media->MediaId, 0, 512, buffer.data()), EFI_SUCCESS);
  EXPECT_EQ(buffer[0], 0xEB);
  // Block 63 exists, but 1024 bytes are two blocks, so the request runs past the end. The next
  // call starts past the end instead.
  EXPECT_EQ(block->ReadBlocks(block, block->Media->MediaId, 63, 1024, buffer.data()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(block->ReadBlocks(block, block->Media->MediaId, 64, 512, buffer.data()), EFI_INVALID_PARAMETER);
  // A media identifier that differs from the current one is reported as changed media, although
  // the block and size are valid.
  EXPECT_EQ(block->ReadBlocks(block, block->Media->MediaId + 1, 0, 512, buffer.data()), EFI_MEDIA_CHANGED);
  // 100 is not a multiple of the 512-byte block size.
  EXPECT_EQ(block->ReadBlocks(block, block->Media->MediaId, 0, 100, buffer.data()), EFI_BAD_BUFFER_SIZE);
  // Five reads were issued but only the successful one counts, so rejected requests do not show up
  // as reads.
  EXPECT_EQ(controller_->ReadCount(11), 1u);
  // The keyboard is a plain USB I/O device.
  VOID *none = nullptr;
  EXPECT_EQ(bs_->HandleProtocol(controller_->DeviceHandle(2), &gEfiBlockIoProtocolGuid, &none), EFI_UNSUPPORTED);
}

TEST_F(UsbModelTest, TransfersAreNotModelledAndSaySo) {
  ASSERT_EQ(bs_->ConnectController(controller_->ControllerHandle(), nullptr, nullptr, FALSE), EFI_SUCCESS);
  auto *usb = Interface<EFI_USB_IO_PROTOCOL>(controller_->DeviceHandle(2), gEfiUsbIoProtocolGuid);
  UINT32 status = 0;
  // An unmodelled transfer must both return an error to the driver and record a defect, so a
  // driver that ignores the status is still noticed.
  EXPECT_EQ(usb->UsbControlTransfer(usb, nullptr, EfiUsbNoData, 0, nullptr, 0, &status), EFI_UNSUPPORTED);
  // Set before the fatal check below, since a failing one leaves the test body at once while
  // TearDown still runs.
  expect_defect_ = true;
  const std::vector<hostsim::Defect> &defects = host_->Get().Defects();
  ASSERT_EQ(defects.size(), 1u);
  EXPECT_NE(defects[0].message.find("not modelled"), std::string::npos);
}

}  // namespace
