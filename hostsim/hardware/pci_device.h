// A PCI function on bus 0 as the PCI bus driver leaves it: a handle with the
// device path PciRoot(0x0)/Pci(device,function) and a PCI I/O protocol whose
// configuration reads answer the function's identification registers
// (vendor and device ID, revision, class code). GetLocation answers segment
// 0, its bus (0 unless an add-in function) and the function's numbers;
// Attributes supports I/O, memory and bus master decoding (Get, Set, Enable,
// Disable, Supported); RomImage and RomSize show its option ROM; configuration writes go to the
// function's own 256 bytes outside the read-only identification registers.
// Every other PCI I/O member reports a defect ("not modelled") and answers
// EFI_UNSUPPORTED. The function is entered into the platform's PCI
// configuration space as well when it has one, so that memory-mapped reads
// see the same device.
//
// The controller models (AHCI, NVMe, network) own one each; their drivers
// open its PCI I/O BY_DRIVER and BY_CHILD_CONTROLLER.
#ifndef AMTBOOT_HOSTSIM_HARDWARE_PCI_DEVICE_H
#define AMTBOOT_HOSTSIM_HARDWARE_PCI_DEVICE_H

#include <cstdint>
#include <string>
#include <vector>

#include "hostsim/core/platform.h"
#include "hostsim/config/node.h"
#include "platform/protocols/pci_io.h"

namespace hostsim {

class PciDevice {
 public:
  struct Config {
    uint8_t device = 0;    // 0..31
    uint8_t function = 0;  // 0..7
    uint16_t vendor_id = 0x8086;
    uint16_t device_id = 0;
    uint32_t class_code = 0;  // base class << 16 | subclass << 8 | programming interface
    uint8_t revision = 0;
    // An add-in function sits on bus 1 behind the root port at
    // PciRoot(0x0)/Pci(0x1C,0x0); its path shows the port, and it is not in
    // the bus-0 configuration space.
    uint8_t bus = 0;
    // The option ROM image the bus driver found (RomImage and RomSize);
    // empty: none.
    std::vector<uint8_t> rom;
  };

  // Throws std::invalid_argument for a device above 31 or a function above 7.
  PciDevice(Platform &platform, std::string label, Config config);
  static void Validate(const Config &config);
  PciDevice(const PciDevice &) = delete;
  PciDevice &operator=(const PciDevice &) = delete;

  // Makes the handle (when the owning model starts). False when the platform
  // refused the protocols (reported as a defect).
  bool Install();

  EFI_HANDLE Handle() const { return handle_; }
  const std::vector<uint8_t> &Path() const { return path_; }
  EFI_PCI_IO_PROTOCOL *PciIo() { return &instance_.Protocol; }
  const Config &GetConfig() const { return config_; }
  // The attributes enabled through PCI I/O Attributes (none at first).
  uint64_t EnabledAttributes() const { return attributes_; }

 private:
  struct Instance {
    EFI_PCI_IO_PROTOCOL Protocol;  // first: the interface pointer is the instance's address
    PciDevice *Owner;
  };
  static EFI_STATUS EFIAPI ConfigRead(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                                      UINTN Count, VOID *Buffer);
  static EFI_STATUS EFIAPI ConfigWrite(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                                       UINTN Count, VOID *Buffer);
  static EFI_STATUS EFIAPI GetLocation(EFI_PCI_IO_PROTOCOL *This, UINTN *Segment, UINTN *Bus, UINTN *Device,
                                       UINTN *Function);
  static EFI_STATUS EFIAPI Attributes(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation,
                                      UINT64 Attributes, UINT64 *Result);

  Platform &platform_;
  std::string label_;
  Config config_;
  std::vector<uint8_t> path_;
  std::vector<uint8_t> space_;  // 256 bytes
  Instance instance_{};
  EFI_HANDLE handle_ = nullptr;
  uint64_t attributes_ = 0;
};

// Reads "pci_device", "pci_function", "vendor_id", "device_id" and
// "revision" of a controller's scenario description over `defaults`.
PciDevice::Config ScenarioPciLocation(const Node &description, PciDevice::Config defaults);

}  // namespace hostsim

#endif
