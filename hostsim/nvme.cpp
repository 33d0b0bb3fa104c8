/*
 * Simulates an NVMe controller together with the UEFI driver that manages it. The constructor
 * prepares paths, media and identify data for the configured namespaces; Start() then installs the
 * PCI function, the driver and its name protocols. Handles for namespaces appear only when the
 * driver is started on the controller, and go away again through StopController. The started_ flag
 * and each namespace's handle carry that state, and the name lookup reads both.
 */
#include "hostsim/nvme.h"

#include <cstring>
#include <stdexcept>

#include "hostsim/block_device.h"
#include "hostsim/device_path_text.h"
#include "hostsim/protocol_db.h"
#include "platform/device_path.h"
#include "platform/protocols/block_io.h"

namespace hostsim {

namespace {

// Builds the 4096-byte Identify Controller data: serial number in bytes 4 to 23, model in bytes 24
// to 63. Both are fixed-width fields without a terminator, so shorter text is padded with spaces
// and longer text is cut off: a serial of "S1" becomes S, 1 and 18 spaces.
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
    // Zero is no valid namespace ID and 0xFFFFFFFF is the NVMe broadcast value, so neither can
    // name a single namespace.
    if (n.nsid == 0 || n.nsid == 0xFFFFFFFFu) throw std::invalid_argument(config.name + ": namespace IDs are 1 to 0xFFFFFFFE");
    // Comparing with the earlier entries only is enough to meet each pair once. IDs must be unique
    // because NamespaceHandle() finds a namespace by its ID alone.
    for (size_t j = 0; j < i; ++j)
      if (config.namespaces[j].nsid == n.nsid)
        throw std::invalid_argument(config.name + ": namespace " + std::to_string(n.nsid) + " given twice");
    MemoryMedium::Validate(n.medium);
  }
}

// The base class is initialised before the members, so config.name is still intact when the driver
// name is built; the members after config_ read the moved-to copy. The lambda captures this, which
// ties names_ to the lifetime of this object.
NvmeController::NvmeController(Platform &platform, Config config)
    : DriverModel(platform, config.name + " NVMe driver"),
      config_(std::move(config)),
      pci_(platform, "NVMe controller " + config_.name, config_.pci),
      names_(platform, config_.names,
             [this](EFI_HANDLE controller, EFI_HANDLE child) { return NameOf(controller, child); }) {
  Validate(config_);
  for (const NvmeNamespaceSpec &spec : config_.namespaces) {
    auto ns = std::make_unique<Namespace>();
    ns->spec = spec;
    // The device path node carries the 4-byte namespace ID followed directly by the 8-byte EUI-64.
    // Copying into a byte array avoids the padding a struct would put between them.
    uint8_t payload[12];
    std::memcpy(payload, &spec.nsid, 4);
    std::memcpy(payload + 4, &spec.eui64, 8);
    ns->path = storage_path::Append(pci_.Path(),
                                    storage_path::Node(MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP, payload, 12));
    ns->medium = std::make_unique<MemoryMedium>(spec.medium);
    DiskInfoSpec info;
    info.interface = gEfiDiskInfoNvmeInterfaceGuid;
    info.identify = IdentifyController(config_.model, config_.serial);
    ns->disk_info = std::make_unique<DiskInfo>(info);
    // Namespaces are held by pointer, so growing the vector does not move the objects.
    namespaces_.push_back(std::move(ns));
  }
}

NvmeController::~NvmeController() = default;

void NvmeController::Start() {
  if (pci_.Install())
    platform_.GetTrace().Add("device", "NVMe controller " + config_.name + " at " +
                                           DevicePathToText(pci_.Path().data(), pci_.Path().size()),
                             {{"device", config_.name}});
  DriverModel::Start();
  // The name protocols go on the driver handle, hence after DriverModel::Start().
  names_.Install(DriverHandle());
}

EFI_HANDLE NvmeController::NamespaceHandle(uint32_t nsid) const {
  // The stored handle is checked against the protocol database as well, so a handle that no longer
  // exists there is not returned. Null also covers an unknown ID and a namespace that has not been
  // started.
  for (const auto &n : namespaces_)
    if (n->spec.nsid == nsid && n->handle != nullptr && platform_.Get<ProtocolDb>().IsHandle(n->handle))
      return n->handle;
  return nullptr;
}

// Answers the Namer callback of names_. Nothing has a name until the driver is started, nor does a
// foreign controller or an unknown child. A namespace without a name of its own takes the
// controller's.
std::optional<std::u16string> NvmeController::NameOf(EFI_HANDLE controller, EFI_HANDLE child) const {
  if (!started_ || controller != pci_.Handle()) return std::nullopt;
  if (child == nullptr) return config_.controller_name;
  for (const auto &n : namespaces_)
    if (n->handle != nullptr && n->handle == child) return n->spec.name ? *n->spec.name : config_.controller_name;
  return std::nullopt;
}

EFI_STATUS NvmeController::Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *) {
  if (controller == nullptr || controller != pci_.Handle()) return EFI_UNSUPPORTED;
  if (started_) return EFI_ALREADY_STARTED;
  EFI_BOOT_SERVICES *bs = platform_.BootServices();
  VOID *iface = nullptr;
  // Opening BY_DRIVER is the real test, since it fails when another driver already holds PCI I/O.
  // The probe must be closed again below, or it would itself hold the protocol after a mere
  // question.
  EFI_STATUS status =
      bs->OpenProtocol(controller, &gEfiPciIoProtocolGuid, &iface, DriverHandle(), controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(status)) return status;
  bs->CloseProtocol(controller, &gEfiPciIoProtocolGuid, DriverHandle(), controller);
  return EFI_SUCCESS;
}

EFI_STATUS NvmeController::StartController(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *) {
  if (controller == nullptr || controller != pci_.Handle()) return EFI_UNSUPPORTED;
  if (started_) return EFI_ALREADY_STARTED;
  VOID *iface = nullptr;
  // This open is kept while the driver runs; StopController closes it when called with no
  // children.
  EFI_STATUS status = platform_.BootServices()->OpenProtocol(controller, &gEfiPciIoProtocolGuid, &iface,
                                                             DriverHandle(), controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(status)) return status;
  started_ = true;
  for (auto &ns : namespaces_) {
    status = MakeNamespace(*ns);
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS NvmeController::MakeNamespace(Namespace &ns) {
  EFI_BOOT_SERVICES *bs = platform_.BootServices();
  // A null handle makes the boot services create a new one for the namespace.
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = bs->InstallMultipleProtocolInterfaces(
      &handle, &gEfiDevicePathProtocolGuid, ns.path.data(), &gEfiBlockIoProtocolGuid, ns.medium->BlockIo(),
      &gEfiDiskInfoProtocolGuid, ns.disk_info->Protocol(), nullptr);
  if (EFI_ERROR(status)) return status;
  // Stored before the next open so that RemoveNamespace() has the handle to work on if that open
  // fails.
  ns.handle = handle;
  VOID *iface = nullptr;
  // Opening the parent's PCI I/O on behalf of the child records the parent-child link. The
  // firmware uses such links to find the children when it disconnects a controller.
  status = bs->OpenProtocol(pci_.Handle(), &gEfiPciIoProtocolGuid, &iface, DriverHandle(), handle,
                            EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR(status)) {
    RemoveNamespace(ns);
    return status;
  }
  ProtocolDb &db = platform_.Get<ProtocolDb>();
  db.SetHandleLabel(handle, config_.name + " namespace " + std::to_string(ns.spec.nsid));
  platform_.GetTrace().Add("device",
                           "NVMe controller " + config_.name + ": namespace " + std::to_string(ns.spec.nsid) + " (" +
                               db.HandleName(handle) + ")",
                           {{"device", config_.name}, {"path", DevicePathToText(ns.path.data(), ns.path.size())}});
  return EFI_SUCCESS;
}

// Uninstalling needs the same interface pointers that MakeNamespace() installed, so path, medium
// and disk info must stay in place until then. The handle is forgotten only on success; after a
// refusal the namespace can still be found.
EFI_STATUS NvmeController::RemoveNamespace(Namespace &ns) {
  EFI_STATUS status = platform_.BootServices()->UninstallMultipleProtocolInterfaces(
      ns.handle, &gEfiDevicePathProtocolGuid, ns.path.data(), &gEfiBlockIoProtocolGuid, ns.medium->BlockIo(),
      &gEfiDiskInfoProtocolGuid, ns.disk_info->Protocol(), nullptr);
  if (!EFI_ERROR(status)) ns.handle = nullptr;
  return status;
}

// UEFI stops a bus driver in two steps: first with the list of children, then with a count of zero
// for the controller itself. Only the second step releases PCI I/O and clears started_.
EFI_STATUS NvmeController::StopController(EFI_HANDLE controller, UINTN children, EFI_HANDLE *child_buffer) {
  EFI_BOOT_SERVICES *bs = platform_.BootServices();
  if (controller != pci_.Handle()) return EFI_DEVICE_ERROR;
  if (children == 0) {
    bs->CloseProtocol(controller, &gEfiPciIoProtocolGuid, DriverHandle(), controller);
    started_ = false;
    return EFI_SUCCESS;
  }
  for (UINTN k = 0; k < children; ++k) {
    Namespace *ns = nullptr;
    for (auto &n : namespaces_)
      if (n->handle == child_buffer[k]) ns = n.get();
    if (ns == nullptr) return EFI_DEVICE_ERROR;
    // The link is closed first because it is identified by the child handle, which
    // RemoveNamespace() sets to null.
    bs->CloseProtocol(controller, &gEfiPciIoProtocolGuid, DriverHandle(), ns->handle);
    EFI_STATUS status = RemoveNamespace(*ns);
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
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
      ns.nsid = static_cast<uint32_t>(d.Unsigned("nsid", 1, 0xFFFFFFFEu));
      ns.eui64 = d.Unsigned("eui64", 0);
      if (auto name = d.Get("name")) ns.name = ScenarioText(*name);
      MemoryMedium::Config medium;
      // Default medium size for a namespace whose scenario entry gives no block count.
      medium.blocks = 2048;
      ns.medium = ScenarioMedium(d, medium);
      config.namespaces.push_back(ns);
    }
  } else {
    // Leaving out "namespaces" gives one default namespace, whereas an empty list gives a
    // controller with none.
    config.namespaces.push_back(NvmeNamespaceSpec{});
  }
  // Validating here turns a bad configuration into a scenario error at this node, even when there
  // is no platform to build on.
  try {
    NvmeController::Validate(config);
  } catch (const std::invalid_argument &e) {
    n.Fail(e.what());
  }
  if (p) p->Add<NvmeController>(std::move(config));
}

}  // namespace hostsim
