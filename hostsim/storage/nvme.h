// An NVMe controller on a PCI function (class 0x01/0x08/0x02) with its
// driver and namespaces.
//
// The binding follows the UEFI driver model as the AHCI model does
// (hostsim/storage/ahci.h, hostsim/storage/pci_storage_controller.h): Start opens the PCI I/O BY_DRIVER and makes one child
// per namespace, each opening the PCI I/O BY_CHILD_CONTROLLER. A namespace's
// handle carries PciRoot(0x0)/Pci(d,f)/NVMe(nsid,EUI-64), Block I/O over an
// in-memory medium and Disk Info with the NVMe interface, whose Identify
// answers the 4096-byte Identify Controller data (serial number at bytes 4
// to 23, model number at 24 to 63, blank-padded ASCII).
//
// The driver handle carries Component Name 2 and, when configured, Component
// Name (hostsim/pi/component_name.h): the controller is named by
// `controller_name`, each namespace child by its own name or else the
// controller's.
//
// Trace: "device" for the controller and each namespace.
#ifndef AMTBOOT_HOSTSIM_STORAGE_NVME_H
#define AMTBOOT_HOSTSIM_STORAGE_NVME_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hostsim/pi/component_name.h"
#include "hostsim/storage/disk_info.h"
#include "hostsim/storage/memory_medium.h"
#include "hostsim/hardware/pci_device.h"
#include "hostsim/storage/pci_storage_controller.h"
#include "hostsim/config/build_context.h"

namespace hostsim {

struct NvmeNamespaceSpec {
  uint32_t nsid = 1;
  uint64_t eui64 = 0;
  std::optional<std::u16string> name;  // Component Name of this child; default: the controller's
  MemoryMedium::Config medium;
};

class NvmeController : public PciStorageController {
 public:
  struct Config {
    std::string name = "nvme";
    PciDevice::Config pci{0x1D, 0, 0x144D, 0xA808, 0x010802, 0};
    std::string model = "NVMe SSD";
    std::string serial = "S000000000";
    std::u16string controller_name = u"S000000000-NVMe SSD";
    ComponentNames::Config names;
    std::vector<NvmeNamespaceSpec> namespaces;
  };

  // Throws std::invalid_argument for namespace ID 0 or 0xFFFFFFFF, a
  // namespace given twice, or a medium no drive could have.
  NvmeController(Platform &platform, Config config);
  ~NvmeController() override;
  static void Validate(const Config &config);

  void Start() override;

  EFI_HANDLE NamespaceHandle(uint32_t nsid) const;
  // Names the controller anew (what Component Name answers from now on).
  void SetControllerName(std::u16string name) { config_.controller_name = std::move(name); }
  const ComponentNames &Names() const { return names_; }

 private:
  std::optional<std::u16string> NameOf(EFI_HANDLE controller, EFI_HANDLE child) const;

  Config config_;  // namespace i is child i
  ComponentNames names_;
};

// The scenario device kind "nvme_controller" (see docs/scenario-format.md).
void ConfigureNvmeController(const Node &description, Platform *platform, const BuildContext &context);

}  // namespace hostsim

#endif
