/*
 * Builds a simulated AHCI controller and its drives from a scenario node. ConfigureAhciController
 * reads the node into a Config, checks it and adds the controller to the platform; the constructor
 * then makes one child per drive, with its path, medium and optional disk info. Children are added
 * in the order of config_.drives, and DriveHandle depends on that to use one index for both.
 */
#include "hostsim/storage/ahci.h"

#include <stdexcept>

#include "hostsim/storage/block_device.h"
#include "platform/device_path.h"
#include "platform/protocols/block_io.h"

namespace hostsim {

void AhciController::Validate(const Config &config) {
  PciDevice::Validate(config.pci);
  for (size_t i = 0; i < config.drives.size(); ++i) {
    const AhciDriveSpec &d = config.drives[i];
    // Each drive is compared with those before it. Port and multiplier count together: port 1 may
    // carry multipliers 0 and 1, but not 0 twice.
    for (size_t j = 0; j < i; ++j)
      if (config.drives[j].port == d.port && config.drives[j].multiplier == d.multiplier)
        throw std::invalid_argument(config.name + ": two drives on port " + std::to_string(d.port));
    MemoryMedium::Validate(d.medium);
  }
}

AhciController::AhciController(Platform &platform, Config config)
    : PciStorageController(platform, "AHCI controller", "AHCI driver", config.name, config.pci),
      config_(std::move(config)) {
  // Must read config_, since config has been moved from. Checking here covers controllers that are
  // constructed without a scenario.
  Validate(config_);
  for (const AhciDriveSpec &spec : config_.drives) {
    Child &drive = AddChild();
    drive.path = DrivePath(spec);
    MemoryMedium::Config medium = spec.medium;
    // An optical drive is removable even if its medium settings say otherwise.
    if (spec.atapi) medium.removable = true;
    drive.medium = std::make_unique<MemoryMedium>(medium);
    if (spec.disk_info) {
      DiskInfoSpec info;
      info.interface = config_.ide_mode ? gEfiDiskInfoIdeInterfaceGuid : gEfiDiskInfoAhciInterfaceGuid;
      // Identify data given in the spec replaces the generated block, so model and serial then
      // have no effect on it.
      info.identify = spec.identify ? *spec.identify : AtaIdentifyData(spec.model, spec.serial, spec.atapi);
      drive.disk_info = std::make_unique<DiskInfo>(info);
    }
    drive.label = config_.name + " port " + std::to_string(spec.port) + " " + spec.name;
    drive.found = "AHCI controller " + config_.name + ": port " + std::to_string(spec.port) + " has " + spec.name +
                  (spec.atapi ? " (optical)" : "");
  }
}

AhciController::~AhciController() = default;

std::vector<uint8_t> AhciController::DrivePath(const AhciDriveSpec &drive) const {
  // Three 16-bit values, the 6 bytes of a SATA node after its header: port, multiplier port and a
  // logical unit of 0.
  uint16_t payload[3] = {drive.port, drive.multiplier, 0};
  return path_bytes::Append(pci_.Path(), path_bytes::Node(MESSAGING_DEVICE_PATH, MSG_SATA_DP, payload, 6));
}

// Returns null both for a drive that is not configured and for one that has no live handle at the
// moment.
EFI_HANDLE AhciController::DriveHandle(uint16_t port, uint16_t multiplier) const {
  for (size_t i = 0; i < config_.drives.size(); ++i)
    if (config_.drives[i].port == port && config_.drives[i].multiplier == multiplier && LiveHandle(i) != nullptr)
      return LiveHandle(i);
  return nullptr;
}

void ConfigureAhciController(const Node &n, Platform *p, const BuildContext &) {
  n.OnlyKeys({"kind", "name", "pci_device", "pci_function", "vendor_id", "device_id", "revision", "ide_mode", "drives"});
  AhciController::Config config;
  config.name = n.String("name", config.name);
  config.pci = ScenarioPciLocation(n, config.pci);
  config.ide_mode = n.Bool("ide_mode", false);
  // Set after ScenarioPciLocation has assigned config.pci, so that the assignment cannot overwrite
  // it.
  if (config.ide_mode) config.pci.class_code = 0x010185;  // IDE, native mode
  if (auto drives = n.Get("drives")) {
    for (const Node &d : drives->Items()) {
      d.OnlyKeys({"name", "port", "multiplier", "model", "serial", "atapi", "disk_info", "identify", "block_size",
                  "blocks", "removable", "read_only", "media_present"});
      AhciDriveSpec drive;
      drive.port = static_cast<uint16_t>(d.At("port").Unsigned(31));
      // Two drives on one port that both leave this out get the same 0xFFFF and are refused by
      // Validate.
      drive.multiplier = static_cast<uint16_t>(d.Unsigned("multiplier", 0xFFFF, 0xFFFF));
      drive.name = d.String("name", "drive on port " + std::to_string(drive.port));
      drive.model = d.String("model", "");
      drive.serial = d.String("serial", "");
      drive.atapi = d.Bool("atapi", false);
      drive.disk_info = d.Bool("disk_info", true);
      if (auto identify = d.Get("identify")) drive.identify = identify->Data();
      MemoryMedium::Config medium;
      medium.blocks = 2048;
      medium.removable = drive.atapi;
      drive.medium = ScenarioMedium(d, medium);
      config.drives.push_back(drive);
    }
  }
  // Reports a bad configuration through the scenario node, before the constructor would throw the
  // same exception.
  try {
    AhciController::Validate(config);
  } catch (const std::invalid_argument &e) {
    n.Fail(e.what());
  }
  // With a null p the node is read and checked, but nothing is built.
  if (p) p->Add<AhciController>(std::move(config));
}

}  // namespace hostsim
