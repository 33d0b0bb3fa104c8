// The child loop of Stop for a host platform driver whose children each
// opened the controller's PCI I/O BY_CHILD_CONTROLLER.
#ifndef AMTBOOT_HOSTSIM_DRIVER_MODEL_STOP_CHILDREN_H
#define AMTBOOT_HOSTSIM_DRIVER_MODEL_STOP_CHILDREN_H

#include <memory>
#include <vector>

#include "platform/efi_system_table.h"
#include "platform/protocols/pci_io.h"

namespace hostsim {

// For each of the `count` handles in child_buffer, in order: the child of
// `children` with that handle (the last one, should two have it), else
// EFI_DEVICE_ERROR; the child's open of the controller's PCI I/O is closed,
// then `remove` (returning an EFI_STATUS) is called on it, and its error
// ends the loop with that status.
template <class Child, class Remove>
EFI_STATUS StopChildren(EFI_BOOT_SERVICES *bs, EFI_HANDLE controller, EFI_HANDLE driver, UINTN count,
                        EFI_HANDLE *child_buffer, std::vector<std::unique_ptr<Child>> &children, Remove remove) {
  for (UINTN k = 0; k < count; ++k) {
    Child *child = nullptr;
    for (auto &c : children)
      if (c->handle == child_buffer[k]) child = c.get();
    if (child == nullptr) return EFI_DEVICE_ERROR;
    bs->CloseProtocol(controller, &gEfiPciIoProtocolGuid, driver, child->handle);
    EFI_STATUS status = remove(*child);
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}

}  // namespace hostsim

#endif  // AMTBOOT_HOSTSIM_DRIVER_MODEL_STOP_CHILDREN_H
