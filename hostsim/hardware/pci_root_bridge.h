// PCI root bridges as the PCI host bridge driver leaves them: one handle per
// bridge with EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL and the device path
// PciRoot(uid). SegmentNumber is 0 and ParentHandle the bridge's own handle;
// the access members report a defect ("not modelled") and answer
// EFI_UNSUPPORTED, since the functions behind the bridge are reached through
// their PCI I/O handles. Connecting a bridge finds no driver: the PCI
// functions are enumerated already.
#ifndef AMTBOOT_HOSTSIM_HARDWARE_PCI_ROOT_BRIDGE_H
#define AMTBOOT_HOSTSIM_HARDWARE_PCI_ROOT_BRIDGE_H

#include <cstdint>
#include <memory>
#include <vector>

#include "hostsim/config/build_context.h"
#include "hostsim/core/platform.h"
#include "platform/protocols/pci_root_bridge_io.h"

namespace hostsim {

class PciRootBridges : public Component {
 public:
  PciRootBridges(Platform &platform, std::vector<uint32_t> uids);
  void Start() override;
  const std::vector<EFI_HANDLE> &Handles() const { return handles_; }

 private:
  struct Bridge {
    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL protocol{};
    std::vector<uint8_t> path;
  };
  std::vector<std::unique_ptr<Bridge>> bridges_;
  std::vector<EFI_HANDLE> handles_;
};

// Scenario member "pci_root_bridges": the bridges' UIDs, e.g. [0].
void ConfigurePciRootBridges(const Node &description, Platform *platform, const BuildContext &context);

}  // namespace hostsim

#endif
