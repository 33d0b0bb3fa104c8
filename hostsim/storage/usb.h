// USB: a host controller on a PCI function (class code serial bus / USB,
// 0x0C/0x03) together with the USB bus driver above it, and the devices on
// its root ports.
//
// The controller's handle carries its device path PciRoot(0x0)/Pci(d,f)
// and a PCI I/O protocol whose configuration space reads answer the
// function's identification registers (vendor, device, class code); other
// PCI I/O members report a defect ("not modelled"). The function is entered
// into the platform's PCI configuration space as well when it has one (and
// does not describe that function itself), so that memory-mapped
// configuration reads see the same controller.
//
// The driver binding follows the UEFI driver model for a bus driver:
//   Supported(controller, remaining)
//     not this controller; remaining a node other than USB(port,interface)
//     of a device on it, a USB class or a USB WWID node  EFI_UNSUPPORTED
//     started already, nothing asked for is missing      EFI_ALREADY_STARTED
//     otherwise                                          EFI_SUCCESS
//   Start(controller, remaining)
//     remaining NULL, a USB class or a USB WWID node: every device not yet
//     enumerated (a bus driver enumerates its ports to find the short form's
//     device); the end node: none; USB(port,interface): that device.
//   Stop: the devices are removed; then the controller is released.
// Each device is a child handle with the controller's path followed by
// USB(port, interface), the USB I/O protocol, and for a mass-storage device
// Block I/O and Disk I/O over its medium (as the mass-storage driver leaves
// it): the platform's partition driver and file system driver then work on
// it as on any disk. Trees attached to the device are given to the file
// system driver under the device's path.
//
// USB I/O: the descriptors of the description (device, configuration,
// interface, endpoints), string descriptors by index and language ID
// (EFI_NOT_FOUND for a string the device does not have in that language; the
// string is a new pool block), the supported language table; port reset
// succeeds. Transfers report a defect ("not modelled") and answer
// EFI_UNSUPPORTED.
//
// Trace: "device" for the controller and each device made.
#ifndef AMTBOOT_HOSTSIM_STORAGE_USB_H
#define AMTBOOT_HOSTSIM_STORAGE_USB_H

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hostsim/storage/block_device.h"
#include "hostsim/driver_model/driver_model.h"
#include "hostsim/storage/fat_image.h"
#include "hostsim/storage/file_system.h"
#include "hostsim/storage/medium_description.h"
#include "hostsim/core/platform.h"
#include "hostsim/config/build_context.h"
#include "platform/protocols/pci_io.h"
#include "platform/protocols/usb_io.h"

namespace hostsim {

// A mass-storage device's medium (memory-backed: `image_file` is not
// taken), removable unless said otherwise.
struct UsbStorageSpec : MediumDescription {
  UsbStorageSpec() { removable = true; }
  // A drive that answers SCSI INQUIRY: a Disk Info protocol with the USB
  // interface GUID on its handle, whose 36-byte INQUIRY data carry this
  // peripheral device type in byte 0 (5: CD/DVD, 7: optical memory).
  std::optional<uint8_t> peripheral_type;
};

struct UsbDeviceSpec {
  std::string name = "usb device";
  uint8_t port = 1;       // root port number
  uint8_t interface = 0;  // the interface this handle serves
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
  uint16_t bcd_device = 0x0100;
  uint8_t device_class[3] = {0, 0, 0};     // class, subclass, protocol of the device
  uint8_t interface_class[3] = {0, 0, 0};  // the same of the interface
  // String descriptor indexes (0 = none).
  uint8_t manufacturer = 0;
  uint8_t product = 0;
  uint8_t serial = 0;
  std::vector<uint16_t> languages = {USB_US_LANG_ID};
  // strings[index][language id] = text.
  std::map<uint8_t, std::map<uint16_t, std::u16string>> strings;
  std::optional<UsbStorageSpec> storage;  // a mass-storage device's medium
};

class UsbHostController : public DriverModel {
 public:
  struct Config {
    std::string name = "xhci";
    uint8_t pci_device = 0x14;
    uint8_t pci_function = 0;
    uint16_t vendor_id = 0x8086;
    uint16_t device_id = 0xA0ED;
    uint8_t programming_interface = 0x30;  // xHCI
    std::vector<UsbDeviceSpec> devices;
  };

  // Throws std::invalid_argument for two devices on one port and interface,
  // a PCI location out of range, or a medium no drive could have.
  UsbHostController(Platform &platform, Config config);
  ~UsbHostController() override;
  static void Validate(const Config &config);

  // Makes the controller handle and installs the binding.
  void Start() override;
  void Finish(bool ended_by_reset) override;

  EFI_HANDLE ControllerHandle() const { return controller_; }
  const std::vector<uint8_t> &ControllerPath() const { return path_; }
  // The path of a device on this controller.
  std::vector<uint8_t> DevicePathOf(const UsbDeviceSpec &device) const;
  // The live handle of the device on `port`/`interface`, or null.
  EFI_HANDLE DeviceHandle(uint8_t port, uint8_t interface = 0) const;
  // Blocks read from the medium of that device so far.
  uint64_t ReadCount(uint8_t port, uint8_t interface = 0) const;

  struct Device;

 protected:
  EFI_STATUS Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) override;
  EFI_STATUS StartController(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) override;
  EFI_STATUS StopController(EFI_HANDLE controller, UINTN children, EFI_HANDLE *child_buffer) override;

 private:
  struct PciInstance {
    EFI_PCI_IO_PROTOCOL Protocol;  // first: the interface pointer is the instance's address
    UsbHostController *Owner;
  };
  static EFI_STATUS EFIAPI PciRead(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                                   UINTN Count, VOID *Buffer);
  static EFI_STATUS EFIAPI PciWrite(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                                    UINTN Count, VOID *Buffer);
  static EFI_STATUS EFIAPI GetLocation(EFI_PCI_IO_PROTOCOL *This, UINTN *Segment, UINTN *Bus, UINTN *Device,
                                       UINTN *Function);

  // The devices a connect with `remaining` asks for that have no handle yet;
  // *unknown when remaining names nothing on this controller.
  std::vector<Device *> Wanted(const EFI_DEVICE_PATH_PROTOCOL *remaining, bool *unknown);
  EFI_STATUS MakeDevice(Device &device);
  void RemoveDevice(Device &device);

  Config config_;
  std::vector<uint8_t> path_;
  std::vector<uint8_t> config_space_;  // 256 bytes
  PciInstance pci_{};
  EFI_HANDLE controller_ = nullptr;
  bool started_ = false;
  std::vector<std::unique_ptr<Device>> devices_;
};

// The scenario device kind "usb_controller" (see docs/scenario-format.md).
void ConfigureUsbController(const Node &description, Platform *platform, const BuildContext &context);

}  // namespace hostsim

#endif
