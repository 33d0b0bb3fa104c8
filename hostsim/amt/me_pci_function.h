// A PCI function of the ME (or any other) on its own handle: a device path
// PciRoot(0x0)/Pci(device,function) (on bus 0; behind the bridge
// Pci(0x1C,bus % 8) for another bus) and a PCI I/O protocol whose GetLocation
// answers segment 0 and the function's bus, device and function numbers.
// Only GetLocation is modelled; every other PCI I/O member reports a defect
// ("not modelled") and answers EFI_UNSUPPORTED.
#ifndef AMTBOOT_HOSTSIM_AMT_ME_PCI_FUNCTION_H
#define AMTBOOT_HOSTSIM_AMT_ME_PCI_FUNCTION_H

#include <cstdint>
#include <memory>
#include <vector>

#include "hostsim/core/platform.h"
#include "platform/protocols/pci_io.h"

namespace hostsim {

class MePciFunctions : public Component {
 public:
  struct Function {
    uint8_t device;
    uint8_t function;
    EFI_STATUS location_status = EFI_SUCCESS;
    uint8_t bus = 0;
  };
  MePciFunctions(Platform &platform, std::vector<Function> functions);
  void Start() override;

  // The handles, in the order of the functions (after Start).
  const std::vector<EFI_HANDLE> &Handles() const { return handles_; }

 private:
  struct Instance {
    EFI_PCI_IO_PROTOCOL Protocol;  // first: the interface pointer is the instance's address
    Function Location;
    std::vector<uint8_t> Path;
  };
  static EFI_STATUS EFIAPI GetLocation(EFI_PCI_IO_PROTOCOL *This, UINTN *Segment, UINTN *Bus, UINTN *Device,
                                       UINTN *Function);
  const Instance *Lookup(const EFI_PCI_IO_PROTOCOL *This) const;

  std::vector<std::unique_ptr<Instance>> instances_;
  std::vector<EFI_HANDLE> handles_;
};

}  // namespace hostsim

#endif
