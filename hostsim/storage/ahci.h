// An AHCI (SATA) host controller on a PCI function (class 0x01/0x06/0x01)
// with its driver, and the drives on its ports.
//
// The driver binding follows the UEFI driver model
// (hostsim/storage/pci_storage_controller.h): Start opens the PCI I/O BY_DRIVER and
// makes one child handle per drive, each opening the PCI I/O
// BY_CHILD_CONTROLLER; Stop removes the children, then releases the PCI I/O.
// A drive's handle carries the path PciRoot(0x0)/Pci(d,f)/Sata(port,
// multiplier,0), Block I/O over an in-memory medium and (unless left out)
// Disk Info with the AHCI interface (or IDE, for a controller in IDE mode)
// answering the drive's ATA IDENTIFY data. An optical drive (atapi) has a
// removable medium and answers IDENTIFY PACKET DEVICE data the same way.
//
// Trace: "device" for the controller and each drive found.
#ifndef AMTBOOT_HOSTSIM_STORAGE_AHCI_H
#define AMTBOOT_HOSTSIM_STORAGE_AHCI_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hostsim/storage/disk_info.h"
#include "hostsim/storage/memory_medium.h"
#include "hostsim/hardware/pci_device.h"
#include "hostsim/storage/pci_storage_controller.h"
#include "hostsim/config/build_context.h"

namespace hostsim {

struct AhciDriveSpec {
  std::string name = "drive";
  uint16_t port = 0;
  uint16_t multiplier = 0xFFFF;  // 0xFFFF: attached directly
  std::string model;             // ATA model number
  std::string serial;
  bool atapi = false;            // an optical drive (removable medium)
  bool disk_info = true;         // the driver publishes Disk Info for it
  std::optional<std::vector<uint8_t>> identify;  // raw IDENTIFY data instead of model and serial
  MemoryMedium::Config medium;
};

class AhciController : public PciStorageController {
 public:
  struct Config {
    std::string name = "sata";
    PciDevice::Config pci{0x17, 0, 0x8086, 0x282A, 0x010601, 0};
    bool ide_mode = false;  // Disk Info reports the IDE interface
    std::vector<AhciDriveSpec> drives;
  };

  // Throws std::invalid_argument for two drives on one port and multiplier
  // port, or a medium no drive could have.
  AhciController(Platform &platform, Config config);
  ~AhciController() override;
  static void Validate(const Config &config);

  // The live handle of the drive on `port`, or null.
  EFI_HANDLE DriveHandle(uint16_t port, uint16_t multiplier = 0xFFFF) const;
  std::vector<uint8_t> DrivePath(const AhciDriveSpec &drive) const;

 private:
  Config config_;  // drive i is child i
};

// The scenario device kind "ahci_controller" (see docs/scenario-format.md).
void ConfigureAhciController(const Node &description, Platform *platform, const BuildContext &context);

}  // namespace hostsim

#endif
