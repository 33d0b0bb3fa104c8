/*
 * Puts a PCI function on the simulated platform and runs a bus driver over it that publishes one
 * handle per prepared child. Derived models fill the child list first. Supported then probes the
 * PCI I/O, StartController claims it and passes each child to MakeChild, and StopController undoes
 * this through RemoveChild, children before the claim. The started flag and each child's stored
 * handle carry the state between these calls.
 */
#include "hostsim/storage/pci_storage_controller.h"

#include "hostsim/text/device_path_text.h"
#include "hostsim/core/protocol_db.h"
#include "hostsim/driver_model/stop_children.h"
#include "platform/device_path.h"
#include "platform/protocols/block_io.h"

namespace hostsim {

PciStorageController::PciStorageController(Platform &platform, const std::string &kind, const std::string &driver,
                                           const std::string &name, const PciDevice::Config &pci)
    : DriverModel(platform, name + " " + driver), pci_(platform, kind + " " + name, pci), kind_(kind), controller_name_(name) {}

PciStorageController::~PciStorageController() = default;

// The PCI function is installed before the base class starts the driver. The trace line appears
// only when Install returns true, but the driver is started either way.
void PciStorageController::Start() {
  if (pci_.Install())
    platform_.GetTrace().Add("device", kind_ + " " + controller_name_ + " at " + DevicePathToText(pci_.Path().data(), pci_.Path().size()),
                             {{"device", controller_name_}});
  DriverModel::Start();
}

// A stored handle can outlive its entry in the protocol database, so it is checked there before it
// is given out. The index is not range-checked; callers must stay below the number of added
// children.
EFI_HANDLE PciStorageController::LiveHandle(size_t index) const {
  EFI_HANDLE handle = children_[index]->handle;
  return handle != nullptr && platform_.Get<ProtocolDb>().IsHandle(handle) ? handle : nullptr;
}

EFI_STATUS PciStorageController::Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *) {
  if (controller == nullptr || controller != pci_.Handle()) return EFI_UNSUPPORTED;
  if (started_) return EFI_ALREADY_STARTED;
  EFI_BOOT_SERVICES *bs = platform_.BootServices();
  VOID *iface = nullptr;
  // Opening BY_DRIVER is the test itself: it fails when another driver already holds the PCI I/O.
  // The open is closed again at once, because Supported must leave the controller as it found it.
  EFI_STATUS status =
      bs->OpenProtocol(controller, &gEfiPciIoProtocolGuid, &iface, DriverHandle(), controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(status)) return status;
  bs->CloseProtocol(controller, &gEfiPciIoProtocolGuid, DriverHandle(), controller);
  return EFI_SUCCESS;
}

EFI_STATUS PciStorageController::StartController(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *) {
  if (controller == nullptr || controller != pci_.Handle()) return EFI_UNSUPPORTED;
  if (started_) return EFI_ALREADY_STARTED;
  VOID *iface = nullptr;
  EFI_STATUS status = platform_.BootServices()->OpenProtocol(controller, &gEfiPciIoProtocolGuid, &iface,
                                                             DriverHandle(), controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(status)) return status;
  // Set before the children are made, so from here on Supported and StartController answer
  // EFI_ALREADY_STARTED.
  started_ = true;
  for (auto &child : children_) {
    status = MakeChild(*child);
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS PciStorageController::MakeChild(Child &child) {
  EFI_BOOT_SERVICES *bs = platform_.BootServices();
  // A null handle makes the install call create a new one. The database gets pointers into the
  // child's path, medium and disk info, so these must stay in place and unchanged in address while
  // the handle exists.
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status =
      child.disk_info
          ? bs->InstallMultipleProtocolInterfaces(&handle, &gEfiDevicePathProtocolGuid, child.path.data(),
                                                  &gEfiBlockIoProtocolGuid, child.medium->BlockIo(),
                                                  &gEfiDiskInfoProtocolGuid, child.disk_info->Protocol(), nullptr)
          : bs->InstallMultipleProtocolInterfaces(&handle, &gEfiDevicePathProtocolGuid, child.path.data(),
                                                  &gEfiBlockIoProtocolGuid, child.medium->BlockIo(), nullptr);
  if (EFI_ERROR(status)) return status;
  // Stored before the next open because RemoveChild works from this field if that open fails.
  child.handle = handle;
  VOID *iface = nullptr;
  // Records the new handle as a child of the PCI function, which is how DisconnectController finds
  // the children to stop.
  status = bs->OpenProtocol(pci_.Handle(), &gEfiPciIoProtocolGuid, &iface, DriverHandle(), handle,
                            EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR(status)) {
    RemoveChild(child);
    return status;
  }
  ProtocolDb &db = platform_.Get<ProtocolDb>();
  db.SetHandleLabel(handle, child.label);
  platform_.GetTrace().Add("device", child.found + " (" + db.HandleName(handle) + ")",
                           {{"device", controller_name_}, {"path", DevicePathToText(child.path.data(), child.path.size())}});
  return EFI_SUCCESS;
}

EFI_STATUS PciStorageController::RemoveChild(Child &child) {
  EFI_BOOT_SERVICES *bs = platform_.BootServices();
  // Uninstalling matches on interface pointers, so the list must mirror the one in MakeChild,
  // including the choice on disk info.
  EFI_STATUS status =
      child.disk_info
          ? bs->UninstallMultipleProtocolInterfaces(child.handle, &gEfiDevicePathProtocolGuid, child.path.data(),
                                                    &gEfiBlockIoProtocolGuid, child.medium->BlockIo(),
                                                    &gEfiDiskInfoProtocolGuid, child.disk_info->Protocol(), nullptr)
          : bs->UninstallMultipleProtocolInterfaces(child.handle, &gEfiDevicePathProtocolGuid, child.path.data(),
                                                    &gEfiBlockIoProtocolGuid, child.medium->BlockIo(), nullptr);
  // On failure the handle is kept, so a later stop can try again.
  if (!EFI_ERROR(status)) child.handle = nullptr;
  return status;
}

EFI_STATUS PciStorageController::StopController(EFI_HANDLE controller, UINTN children, EFI_HANDLE *child_buffer) {
  EFI_BOOT_SERVICES *bs = platform_.BootServices();
  if (controller != pci_.Handle()) return EFI_DEVICE_ERROR;
  // UEFI stops a bus driver in two steps: first with the list of children, then with a count of
  // zero to release the controller itself.
  if (children == 0) {
    bs->CloseProtocol(controller, &gEfiPciIoProtocolGuid, DriverHandle(), controller);
    started_ = false;
    return EFI_SUCCESS;
  }
  return StopChildren(bs, controller, DriverHandle(), children, child_buffer, children_,
                      [this](Child &child) { return RemoveChild(child); });
}

}  // namespace hostsim
