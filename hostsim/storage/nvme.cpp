/*
 * Models an NVMe controller whose namespaces appear as block devices below one PCI function. The
 * constructor turns each configured namespace into a child with its path, medium, Disk Info and
 * labels, and leaves starting and stopping them to PciStorageController. Children are added in the
 * order of config_.namespaces, and NamespaceHandle and NameOf use the same index for both lists,
 * so neither order may change on its own. ConfigureNvmeController builds the Config from a
 * scenario node and validates it before adding the device.
 */
#include "hostsim/storage/nvme.h"

#include <cstring>
#include <stdexcept>

#include "hostsim/storage/block_device.h"
#include "platform/device_path.h"
#include "platform/protocols/block_io.h"

namespace hostsim {

namespace {

// Fills the two text fields, which have fixed widths and no terminator: longer text is cut and
// shorter text is padded with blanks. A serial of 10 characters takes bytes 4 to 13, and bytes 14
// to 23 become blanks.
std::vector<uint8_t> IdentifyController(const std::string &model, const std::string &serial) {
  std::vector<uint8_t> data(4096, 0);
  data[0] = 0x4D;  // PCI vendor ID (low byte) as the controller reports it
  for (size_t i = 0; i < 20; ++i) data[4 + i] = i < serial.size() ? static_cast<uint8_t>(serial[i]) : ' ';
  for (size_t i = 0; i < 40; ++i) data[24 + i] = i < model.size() ? static_cast<uint8_t>(model[i]) : ' ';
  return data;
}

}  // namespace

void NvmeController::Validate(const Config &config) {
  PciDevice::Validate(config.pci);
  for (size_t i = 0; i < config.namespaces.size(); ++i) {
    const NvmeNamespaceSpec &n = config.namespaces[i];
    // Zero names no namespace and 0xFFFFFFFF is the broadcast value in NVMe, so neither can
    // identify a single one.
    if (n.nsid == 0 || n.nsid == 0xFFFFFFFFu) throw std::invalid_argument(config.name + ": namespace IDs are 1 to 0xFFFFFFFE");
    // Each ID is compared with those before it, which covers every pair once. NamespaceHandle can
    // then stop at the first match.
    for (size_t j = 0; j < i; ++j)
      if (config.namespaces[j].nsid == n.nsid)
        throw std::invalid_argument(config.name + ": namespace " + std::to_string(n.nsid) + " given twice");
    MemoryMedium::Validate(n.medium);
  }
}

// The base class takes the name and PCI settings before config is moved into config_.
NvmeController::NvmeController(Platform &platform, Config config)
    : PciStorageController(platform, "NVMe controller", "NVMe driver", config.name, config.pci),
      config_(std::move(config)),
      names_(platform, config_.names,
             [this](EFI_HANDLE controller, EFI_HANDLE child) { return NameOf(controller, child); }) {
  Validate(config_);
  for (const NvmeNamespaceSpec &spec : config_.namespaces) {
    Child &ns = AddChild();
    // The node data is the 4-byte namespace ID followed by the 8-byte EUI-64, both copied in the
    // host's byte order.
    uint8_t payload[12];
    std::memcpy(payload, &spec.nsid, 4);
    std::memcpy(payload + 4, &spec.eui64, 8);
    ns.path = path_bytes::Append(pci_.Path(),
                                   path_bytes::Node(MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP, payload, 12));
    ns.medium = std::make_unique<MemoryMedium>(spec.medium);
    DiskInfoSpec info;
    info.interface = gEfiDiskInfoNvmeInterfaceGuid;
    // The identify data describes the controller, so each namespace gets the same model and
    // serial.
    info.identify = IdentifyController(config_.model, config_.serial);
    ns.disk_info = std::make_unique<DiskInfo>(info);
    ns.label = config_.name + " namespace " + std::to_string(spec.nsid);
    ns.found = "NVMe controller " + config_.name + ": namespace " + std::to_string(spec.nsid);
  }
}

NvmeController::~NvmeController() = default;

void NvmeController::Start() {
  PciStorageController::Start();
  // The names go onto the driver handle, so this follows the base class Start.
  names_.Install(DriverHandle());
}

// Gives null both for an unknown ID and for a namespace whose child is not live at present.
EFI_HANDLE NvmeController::NamespaceHandle(uint32_t nsid) const {
  for (size_t i = 0; i < config_.namespaces.size(); ++i)
    if (config_.namespaces[i].nsid == nsid && LiveHandle(i) != nullptr) return LiveHandle(i);
  return nullptr;
}

// Answers only while the controller is started. A null child asks for the controller's name; a
// handle that is not one of its children gets none.
std::optional<std::u16string> NvmeController::NameOf(EFI_HANDLE controller, EFI_HANDLE child) const {
  if (!Started() || controller != pci_.Handle()) return std::nullopt;
  if (child == nullptr) return config_.controller_name;
  for (size_t i = 0; i < config_.namespaces.size(); ++i)
    if (ChildAt(i).handle != nullptr && ChildAt(i).handle == child)
      return config_.namespaces[i].name ? *config_.namespaces[i].name : config_.controller_name;
  return std::nullopt;
}

void ConfigureNvmeController(const Node &n, Platform *p, const BuildContext &) {
  n.OnlyKeys({"kind", "name", "pci_device", "pci_function", "vendor_id", "device_id", "revision", "model", "serial",
              "controller_name", "names", "namespaces"});
  NvmeController::Config config;
  config.name = n.String("name", config.name);
  config.pci = ScenarioPciLocation(n, config.pci);
  config.model = n.String("model", config.model);
  config.serial = n.String("serial", config.serial);
  if (auto name = n.Get("controller_name")) config.controller_name = ScenarioText(*name);
  if (auto names = n.Get("names")) config.names = ScenarioComponentNames(*names, config.names);
  auto namespaces = n.Get("namespaces");
  if (namespaces) {
    for (const Node &d : namespaces->Items()) {
      d.OnlyKeys({"nsid", "eui64", "name", "block_size", "blocks", "read_only"});
      NvmeNamespaceSpec ns;
      // The upper bound makes the cast to 32 bits lossless. IDs used twice are left to Validate.
      ns.nsid = static_cast<uint32_t>(d.Unsigned("nsid", 1, 0xFFFFFFFEu));
      ns.eui64 = d.Unsigned("eui64", 0);
      if (auto name = d.Get("name")) ns.name = ScenarioText(*name);
      MemoryMedium::Config medium;
      // This size applies to namespaces listed in the scenario; the single default one below takes
      // the medium's own defaults instead.
      medium.blocks = 2048;
      ns.medium = ScenarioMedium(d, medium);
      config.namespaces.push_back(ns);
    }
  } else {
    // Only a missing key gives the default namespace with ID 1. A list that is present but empty
    // leaves the controller without namespaces.
    config.namespaces.push_back(NvmeNamespaceSpec{});
  }
  try {
    NvmeController::Validate(config);
  } catch (const std::invalid_argument &e) {
    n.Fail(e.what());
  }
  // With a null platform the description is checked and nothing is added.
  if (p) p->Add<NvmeController>(std::move(config));
}

}  // namespace hostsim
