/*
 * Simulates a SATA controller as a PCI device together with the UEFI driver that binds to it.
 * Start installs the PCI side; the driver model then goes through Supported and StartController,
 * which publishes one child handle per configured drive with a device path, block I/O and, if
 * wanted, disk info. StopController undoes this, children first and then the controller itself.
 * started_ and each drive's handle carry the state between these calls. A scenario node reaches
 * the constructor through ConfigureAhciController.
 */
#include "hostsim/ahci.h"

#include <stdexcept>

#include "hostsim/block_device.h"
#include "hostsim/device_path_text.h"
#include "hostsim/protocol_db.h"
#include "platform/device_path.h"
#include "platform/protocols/block_io.h"

namespace hostsim {

// Throws std::invalid_argument on the first conflict. Called both by ConfigureAhciController, to
// report against the scenario node, and by the constructor, which covers callers that build a
// Config directly.
void AhciController::Validate(const Config &config) {
  PciDevice::Validate(config.pci);
  for (size_t i = 0; i < config.drives.size(); ++i) {
    const AhciDriveSpec &d = config.drives[i];
    // Compares each drive with those before it, so a pair is looked at once. Port and multiplier
    // must both match to clash: port 1 with multipliers 0 and 1 passes, two drives on port 1 with
    // multiplier 0xFFFF do not.
    for (size_t j = 0; j < i; ++j)
      if (config.drives[j].port == d.port && config.drives[j].multiplier == d.multiplier)
        throw std::invalid_argument(config.name + ": two drives on port " + std::to_string(d.port));
    MemoryMedium::Validate(d.medium);
  }
}

// The base class is initialised before the members, so config.name is still intact when the driver
// name is built, ahead of the move into config_.
AhciController::AhciController(Platform &platform, Config config)
    : DriverModel(platform, config.name + " AHCI driver"),
      config_(std::move(config)),
      pci_(platform, "AHCI controller " + config_.name, config_.pci) {
  Validate(config_);
  for (const AhciDriveSpec &spec : config_.drives) {
    auto drive = std::make_unique<Drive>();
    drive->spec = spec;
    drive->path = DrivePath(spec);
    MemoryMedium::Config medium = spec.medium;
    // Overrides the medium's own setting: an optical drive is removable even if its description
    // says otherwise. The change is made on a copy, so spec.medium keeps the value given.
    if (spec.atapi) medium.removable = true;
    drive->medium = std::make_unique<MemoryMedium>(medium);
    if (spec.disk_info) {
      DiskInfoSpec info;
      info.interface = config_.ide_mode ? gEfiDiskInfoIdeInterfaceGuid : gEfiDiskInfoAhciInterfaceGuid;
      // Identify bytes given in the description win over the ones generated from model and serial.
      info.identify = spec.identify ? *spec.identify : AtaIdentifyData(spec.model, spec.serial, spec.atapi);
      drive->disk_info = std::make_unique<DiskInfo>(info);
    }
    drives_.push_back(std::move(drive));
  }
}

AhciController::~AhciController() = default;

std::vector<uint8_t> AhciController::DrivePath(const AhciDriveSpec &drive) const {
  // The SATA device path node holds three 16-bit fields, 6 bytes in all: port, port multiplier
  // port and logical unit, which is 0 here. A multiplier value of 0xFFFF means the drive is
  // attached directly to the controller.
  uint16_t payload[3] = {drive.port, drive.multiplier, 0};
  return storage_path::Append(pci_.Path(), storage_path::Node(MESSAGING_DEVICE_PATH, MSG_SATA_DP, payload, 6));
}

void AhciController::Start() {
  if (pci_.Install())
    platform_.GetTrace().Add("device", "AHCI controller " + config_.name + " at " +
                                           DevicePathToText(pci_.Path().data(), pci_.Path().size()),
                             {{"device", config_.name}});
  DriverModel::Start();
}

// Returns nullptr for an unknown drive and for one that is not started. The stored handle is also
// checked against the protocol database, so a handle that has gone from there is not given out.
EFI_HANDLE AhciController::DriveHandle(uint16_t port, uint16_t multiplier) const {
  for (const auto &d : drives_)
    if (d->spec.port == port && d->spec.multiplier == multiplier && d->handle != nullptr &&
        platform_.Get<ProtocolDb>().IsHandle(d->handle))
      return d->handle;
  return nullptr;
}

EFI_STATUS AhciController::Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *) {
  // The explicit null test keeps a null controller from matching a PCI device that has no handle
  // yet.
  if (controller == nullptr || controller != pci_.Handle()) return EFI_UNSUPPORTED;
  if (started_) return EFI_ALREADY_STARTED;
  EFI_BOOT_SERVICES *bs = platform_.BootServices();
  VOID *iface = nullptr;
  // Opening with BY_DRIVER tests whether the controller can be claimed, since UEFI refuses it
  // while another driver holds the protocol that way. The open is closed at once because Supported
  // must leave the controller as it found it; StartController opens it again for real.
  EFI_STATUS status =
      bs->OpenProtocol(controller, &gEfiPciIoProtocolGuid, &iface, DriverHandle(), controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(status)) return status;
  bs->CloseProtocol(controller, &gEfiPciIoProtocolGuid, DriverHandle(), controller);
  return EFI_SUCCESS;
}

EFI_STATUS AhciController::StartController(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *) {
  if (controller == nullptr || controller != pci_.Handle()) return EFI_UNSUPPORTED;
  if (started_) return EFI_ALREADY_STARTED;
  VOID *iface = nullptr;
  // On success this open is kept, and it is what marks the controller as managed by this driver.
  // StopController closes it when called with no children.
  EFI_STATUS status = platform_.BootServices()->OpenProtocol(controller, &gEfiPciIoProtocolGuid, &iface,
                                                             DriverHandle(), controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(status)) return status;
  started_ = true;
  for (auto &drive : drives_) {
    status = MakeDrive(*drive);
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}

// Publishes one drive as a new child handle and links it to the controller. The handle is stored
// in the drive before the link is made, because RemoveDrive works from drive.handle if linking
// fails.
EFI_STATUS AhciController::MakeDrive(Drive &drive) {
  EFI_BOOT_SERVICES *bs = platform_.BootServices();
  EFI_HANDLE handle = nullptr;
  // A null handle asks the boot services to create one. The argument list ends at the first null
  // GUID, so an absent disk info cannot be passed as an empty pair and needs a call of its own.
  EFI_STATUS status =
      drive.disk_info
          ? bs->InstallMultipleProtocolInterfaces(&handle, &gEfiDevicePathProtocolGuid, drive.path.data(),
                                                  &gEfiBlockIoProtocolGuid, drive.medium->BlockIo(),
                                                  &gEfiDiskInfoProtocolGuid, drive.disk_info->Protocol(), nullptr)
          : bs->InstallMultipleProtocolInterfaces(&handle, &gEfiDevicePathProtocolGuid, drive.path.data(),
                                                  &gEfiBlockIoProtocolGuid, drive.medium->BlockIo(), nullptr);
  if (EFI_ERROR(status)) return status;
  drive.handle = handle;
  VOID *iface = nullptr;
  // Opening the controller's PCI I/O on behalf of the child records the parent and child relation.
  // UEFI's DisconnectController uses these records to find the children it passes to
  // StopController.
  status = bs->OpenProtocol(pci_.Handle(), &gEfiPciIoProtocolGuid, &iface, DriverHandle(), handle,
                            EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR(status)) {
    // Without the link the child could not be found through its controller, so its protocols are
    // taken off again.
    RemoveDrive(drive);
    return status;
  }
  ProtocolDb &db = platform_.Get<ProtocolDb>();
  db.SetHandleLabel(handle, config_.name + " port " + std::to_string(drive.spec.port) + " " + drive.spec.name);
  platform_.GetTrace().Add("device",
                           "AHCI controller " + config_.name + ": port " + std::to_string(drive.spec.port) + " has " +
                               drive.spec.name + (drive.spec.atapi ? " (optical)" : "") + " (" + db.HandleName(handle) +
                               ")",
                           {{"device", config_.name}, {"path", DevicePathToText(drive.path.data(), drive.path.size())}});
  return EFI_SUCCESS;
}

// Must name the same protocols and interface pointers as MakeDrive, as UEFI matches on both. This
// relies on drive.path, the medium and the disk info staying where they were when installed.
EFI_STATUS AhciController::RemoveDrive(Drive &drive) {
  EFI_BOOT_SERVICES *bs = platform_.BootServices();
  EFI_STATUS status =
      drive.disk_info
          ? bs->UninstallMultipleProtocolInterfaces(drive.handle, &gEfiDevicePathProtocolGuid, drive.path.data(),
                                                    &gEfiBlockIoProtocolGuid, drive.medium->BlockIo(),
                                                    &gEfiDiskInfoProtocolGuid, drive.disk_info->Protocol(), nullptr)
          : bs->UninstallMultipleProtocolInterfaces(drive.handle, &gEfiDevicePathProtocolGuid, drive.path.data(),
                                                    &gEfiBlockIoProtocolGuid, drive.medium->BlockIo(), nullptr);
  // UEFI puts the interfaces back when such a call fails, so the handle is kept then and the drive
  // can still be found by DriveHandle or a later stop.
  if (!EFI_ERROR(status)) drive.handle = nullptr;
  return status;
}

// Follows the UEFI order of calls: first with the list of child handles, then with a count of 0 to
// release the controller.
EFI_STATUS AhciController::StopController(EFI_HANDLE controller, UINTN children, EFI_HANDLE *child_buffer) {
  EFI_BOOT_SERVICES *bs = platform_.BootServices();
  if (controller != pci_.Handle()) return EFI_DEVICE_ERROR;
  if (children == 0) {
    bs->CloseProtocol(controller, &gEfiPciIoProtocolGuid, DriverHandle(), controller);
    started_ = false;
    return EFI_SUCCESS;
  }
  for (UINTN k = 0; k < children; ++k) {
    Drive *drive = nullptr;
    for (auto &d : drives_)
      if (d->handle == child_buffer[k]) drive = d.get();
    // A handle that belongs to no drive ends the stop here; children earlier in the buffer have
    // already been removed.
    if (drive == nullptr) return EFI_DEVICE_ERROR;
    // The child's open goes first, while drive->handle still names it; RemoveDrive clears that
    // field.
    bs->CloseProtocol(controller, &gEfiPciIoProtocolGuid, DriverHandle(), drive->handle);
    EFI_STATUS status = RemoveDrive(*drive);
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}

void ConfigureAhciController(const Node &n, Platform *p, const BuildContext &) {
  n.OnlyKeys({"kind", "name", "pci_device", "pci_function", "vendor_id", "device_id", "revision", "ide_mode", "drives"});
  AhciController::Config config;
  config.name = n.String("name", config.name);
  config.pci = ScenarioPciLocation(n, config.pci);
  config.ide_mode = n.Bool("ide_mode", false);
  // Set after ScenarioPciLocation, so ide_mode decides the class code whatever that call returned.
  if (config.ide_mode) config.pci.class_code = 0x010185;  // IDE, native mode
  if (auto drives = n.Get("drives")) {
    for (const Node &d : drives->Items()) {
      d.OnlyKeys({"name", "port", "multiplier", "model", "serial", "atapi", "disk_info", "identify", "block_size",
                  "blocks", "removable", "read_only", "media_present"});
      AhciDriveSpec drive;
      // Ports run from 0 to 31, the most an AHCI controller can have. The key is required, unlike
      // the others of a drive.
      drive.port = static_cast<uint16_t>(d.At("port").Unsigned(31));
      drive.multiplier = static_cast<uint16_t>(d.Unsigned("multiplier", 0xFFFF, 0xFFFF));
      drive.name = d.String("name", "drive on port " + std::to_string(drive.port));
      drive.model = d.String("model", "");
      drive.serial = d.String("serial", "");
      drive.atapi = d.Bool("atapi", false);
      drive.disk_info = d.Bool("disk_info", true);
      if (auto identify = d.Get("identify")) drive.identify = identify->Data();
      MemoryMedium::Config medium;
      medium.blocks = 2048;
      // These are defaults handed to ScenarioMedium along with the node, which may set its own
      // block count and flags.
      medium.removable = drive.atapi;
      drive.medium = ScenarioMedium(d, medium);
      config.drives.push_back(drive);
    }
  }
  try {
    // Runs even when p is null, so a clash of ports is reported against the node without a
    // platform to build on.
    AhciController::Validate(config);
  } catch (const std::invalid_argument &e) {
    n.Fail(e.what());
  }
  if (p) p->Add<AhciController>(std::move(config));
}

}  // namespace hostsim
