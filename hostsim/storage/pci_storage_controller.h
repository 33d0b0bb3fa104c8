// The part the storage controller models on a PCI function share (AHCI,
// hostsim/storage/ahci.h; NVMe, hostsim/storage/nvme.h): the PCI function itself and a
// driver that follows the UEFI driver model:
//   Supported(controller)  not this controller's PCI handle  EFI_UNSUPPORTED
//                          started already                   EFI_ALREADY_STARTED
//   Start(controller)      opens the PCI I/O BY_DRIVER and makes one child
//                          handle per storage unit (drive, namespace), each
//                          opening the PCI I/O BY_CHILD_CONTROLLER
//   Stop                   removes the children, then releases the PCI I/O
// A child's handle carries its device path, Block I/O over an in-memory
// medium and, when it has one, Disk Info.
//
// Trace: "device" for the controller ("<kind> <name> at <path>") and each
// child ("<what the model says> (<handle>)").
#ifndef AMTBOOT_HOSTSIM_STORAGE_PCI_STORAGE_CONTROLLER_H
#define AMTBOOT_HOSTSIM_STORAGE_PCI_STORAGE_CONTROLLER_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hostsim/storage/disk_info.h"
#include "hostsim/driver_model/driver_model.h"
#include "hostsim/storage/memory_medium.h"
#include "hostsim/hardware/pci_device.h"

namespace hostsim {

class PciStorageController : public DriverModel {
 public:
  void Start() override;

  EFI_HANDLE ControllerHandle() const { return pci_.Handle(); }

 protected:
  // `kind` names the controller in its PCI function's label and the trace
  // ("AHCI controller"); the driver is named "<name> <driver>".
  PciStorageController(Platform &platform, const std::string &kind, const std::string &driver, const std::string &name,
                       const PciDevice::Config &pci);
  ~PciStorageController() override;

  struct Child {
    std::vector<uint8_t> path;
    std::unique_ptr<MemoryMedium> medium;
    std::unique_ptr<DiskInfo> disk_info;  // null: no Disk Info on the handle
    std::string label;                    // the handle's label
    std::string found;                    // the trace text, before " (<handle>)"
    EFI_HANDLE handle = nullptr;
  };
  // Children are made in the order they are added.
  Child &AddChild() { return *children_.emplace_back(std::make_unique<Child>()); }
  const Child &ChildAt(size_t index) const { return *children_[index]; }
  // The live handle of child `index`, or null.
  EFI_HANDLE LiveHandle(size_t index) const;
  bool Started() const { return started_; }

  EFI_STATUS Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) override;
  EFI_STATUS StartController(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) override;
  EFI_STATUS StopController(EFI_HANDLE controller, UINTN children, EFI_HANDLE *child_buffer) override;

  PciDevice pci_;

 private:
  EFI_STATUS MakeChild(Child &child);
  EFI_STATUS RemoveChild(Child &child);

  std::string kind_;
  std::string controller_name_;
  bool started_ = false;
  std::vector<std::unique_ptr<Child>> children_;
};

}  // namespace hostsim

#endif
