/*
 * Models a PCI network card together with its two driver levels in a single binding: starting the
 * PCI handle makes a MAC child, and starting that MAC handle makes one PXE child for each IP
 * version configured. The constructor builds the device paths once, and the later installs and
 * uninstalls pass pointers into those same vectors, so they must not change while a handle carries
 * them. StartController and StopController branch on the handle they are given, with the started
 * flags and stored handles carrying the state between calls. The PXE children serve the configured
 * boot file through LoadFile.
 */
#include "hostsim/storage/network.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "hostsim/storage/block_device.h"
#include "hostsim/text/device_path_text.h"
#include "hostsim/core/protocol_db.h"
#include "platform/device_path.h"

namespace hostsim {

void NetworkController::Validate(const Config &config) {
  PciDevice::Validate(config.pci);
  // With neither set, starting the MAC handle would succeed without making a PXE child.
  if (!config.ipv4 && !config.ipv6) throw std::invalid_argument(config.name + ": a PXE driver serves IPv4, IPv6 or both");
}

// The base class is initialized first, so config.name is still intact there although config is
// moved into config_ afterwards. pci_ and names_ read config_ and therefore depend on its being
// declared before them.
NetworkController::NetworkController(Platform &platform, Config config)
    : DriverModel(platform, config.name + " network driver"),
      config_(std::move(config)),
      pci_(platform, "network controller " + config_.name, config_.pci),
      names_(platform, config_.names,
             [this](EFI_HANDLE controller, EFI_HANDLE child) { return NameOf(controller, child); }) {
  Validate(config_);
  // The node data is a 32-byte address field followed by one interface type byte, 33 bytes in all.
  // The address fills bytes 0 to 5, and bytes 6 to 31 stay zero.
  uint8_t mac[33] = {};
  std::memcpy(mac, config_.mac.data(), 6);
  mac[32] = 0x01;  // Ethernet
  mac_path_ = path_bytes::Append(pci_.Path(), path_bytes::Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, mac, 33));
  uint8_t ipv4[23] = {};
  ipv4_.path = path_bytes::Append(mac_path_, path_bytes::Node(MESSAGING_DEVICE_PATH, MSG_IPv4_DP, ipv4, 23));
  uint8_t ipv6[56] = {};
  ipv6_.path = path_bytes::Append(mac_path_, path_bytes::Node(MESSAGING_DEVICE_PATH, MSG_IPv6_DP, ipv6, 56));
  for (Pxe *pxe : {&ipv4_, &ipv6_}) {
    // LoadFile is static and receives just the protocol pointer, so the instance has to carry the
    // controller it belongs to.
    pxe->load_file.Protocol.LoadFile = &LoadFile;
    pxe->load_file.Owner = this;
  }
}

NetworkController::~NetworkController() = default;

void NetworkController::Start() {
  if (pci_.Install())
    platform_.GetTrace().Add("device", "network controller " + config_.name + " at " +
                                           DevicePathToText(pci_.Path().data(), pci_.Path().size()),
                             {{"device", config_.name}});
  DriverModel::Start();
  // The names go onto the driver handle, so this follows the base class Start.
  names_.Install(DriverHandle());
}

// A stored handle value can outlive the handle itself if its protocols are removed elsewhere.
// MacHandle and PxeHandle therefore ask the protocol database first and give null for a stale
// value.
bool NetworkController::Live(EFI_HANDLE handle) const {
  return handle != nullptr && platform_.Get<ProtocolDb>().IsHandle(handle);
}

EFI_HANDLE NetworkController::MacHandle() const { return Live(mac_handle_) ? mac_handle_ : nullptr; }

EFI_HANDLE NetworkController::PxeHandle(bool ipv6) const {
  const Pxe &pxe = ipv6 ? ipv6_ : ipv4_;
  return Live(pxe.handle) ? pxe.handle : nullptr;
}

// Names exist only while the PCI level is started. A null child asks for the controller itself,
// and the MAC child shares that name; a PXE child or a foreign handle gets no name.
std::optional<std::u16string> NetworkController::NameOf(EFI_HANDLE controller, EFI_HANDLE child) const {
  if (!pci_started_ || controller != pci_.Handle()) return std::nullopt;
  if (child == nullptr || (mac_handle_ != nullptr && child == mac_handle_)) return config_.controller_name;
  return std::nullopt;
}

// Serves both levels: the PCI handle is tested for PCI I/O, the MAC handle for the network
// interface that StartController put on it.
EFI_STATUS NetworkController::Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *) {
  if (controller == nullptr) return EFI_UNSUPPORTED;
  const bool pci = controller == pci_.Handle();
  const bool mac = mac_handle_ != nullptr && controller == mac_handle_;
  if (!pci && !mac) return EFI_UNSUPPORTED;
  if ((pci && pci_started_) || (mac && mac_started_)) return EFI_ALREADY_STARTED;
  const EFI_GUID *protocol = pci ? &gEfiPciIoProtocolGuid : &kNetworkInterfaceProtocolGuid;
  EFI_BOOT_SERVICES *bs = platform_.BootServices();
  VOID *iface = nullptr;
  // Opening BY_DRIVER proves that no other driver holds the protocol. The open is closed again
  // straight away because StartController makes its own.
  EFI_STATUS status = bs->OpenProtocol(controller, protocol, &iface, DriverHandle(), controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(status)) return status;
  bs->CloseProtocol(controller, protocol, DriverHandle(), controller);
  return EFI_SUCCESS;
}

// A recursive connect comes through here twice, first with the PCI handle and then with the MAC
// handle that the first pass created.
EFI_STATUS NetworkController::StartController(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *) {
  EFI_BOOT_SERVICES *bs = platform_.BootServices();
  ProtocolDb &db = platform_.Get<ProtocolDb>();
  VOID *iface = nullptr;
  if (controller != nullptr && controller == pci_.Handle()) {
    if (pci_started_) return EFI_ALREADY_STARTED;
    EFI_STATUS status =
        bs->OpenProtocol(controller, &gEfiPciIoProtocolGuid, &iface, DriverHandle(), controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
    if (EFI_ERROR(status)) return status;
    pci_started_ = true;
    EFI_HANDLE handle = nullptr;
    // A null handle on entry makes the firmware create a new one, which becomes the port's handle.
    status = bs->InstallMultipleProtocolInterfaces(&handle, &gEfiDevicePathProtocolGuid, mac_path_.data(),
                                                   &kNetworkInterfaceProtocolGuid, &mac_interface_, nullptr);
    if (EFI_ERROR(status)) return status;
    mac_handle_ = handle;
    // This open records the new handle as a child of the PCI handle. A disconnect finds the
    // children it must pass to StopController through such records.
    status = bs->OpenProtocol(controller, &gEfiPciIoProtocolGuid, &iface, DriverHandle(), handle,
                              EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    if (EFI_ERROR(status)) {
      // Without the child record a disconnect of the PCI handle could not find the port, so the
      // port is withdrawn again.
      RemoveMac();
      return status;
    }
    db.SetHandleLabel(handle, config_.name + " port");
    platform_.GetTrace().Add("device", "network controller " + config_.name + ": port " + db.HandleName(handle),
                             {{"device", config_.name}, {"path", DevicePathToText(mac_path_.data(), mac_path_.size())}});
    return EFI_SUCCESS;
  }
  if (controller != nullptr && controller == mac_handle_) {
    if (mac_started_) return EFI_ALREADY_STARTED;
    EFI_STATUS status = bs->OpenProtocol(controller, &kNetworkInterfaceProtocolGuid, &iface, DriverHandle(), controller,
                                         EFI_OPEN_PROTOCOL_BY_DRIVER);
    if (EFI_ERROR(status)) return status;
    mac_started_ = true;
    if (config_.ipv4) {
      status = MakePxe(ipv4_);
      if (EFI_ERROR(status)) return status;
    }
    if (config_.ipv6) {
      status = MakePxe(ipv6_);
      if (EFI_ERROR(status)) return status;
    }
    return EFI_SUCCESS;
  }
  return EFI_UNSUPPORTED;
}

// Makes one PXE child below the MAC handle, so mac_handle_ must be set before the call. The order
// is the same as for the port: install, remember the handle, record the child, and undo the
// install if recording fails.
EFI_STATUS NetworkController::MakePxe(Pxe &pxe) {
  EFI_BOOT_SERVICES *bs = platform_.BootServices();
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = bs->InstallMultipleProtocolInterfaces(&handle, &gEfiDevicePathProtocolGuid, pxe.path.data(),
                                                            &gEfiLoadFileProtocolGuid, &pxe.load_file.Protocol, nullptr);
  if (EFI_ERROR(status)) return status;
  pxe.handle = handle;
  VOID *iface = nullptr;
  status = bs->OpenProtocol(mac_handle_, &kNetworkInterfaceProtocolGuid, &iface, DriverHandle(), handle,
                            EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR(status)) {
    RemovePxe(pxe);
    return status;
  }
  ProtocolDb &db = platform_.Get<ProtocolDb>();
  // Which of the two members was passed in decides the label, by comparing addresses.
  db.SetHandleLabel(handle, config_.name + (&pxe == &ipv6_ ? " PXE IPv6" : " PXE IPv4"));
  platform_.GetTrace().Add("device", "network controller " + config_.name + ": PXE " + db.HandleName(handle),
                           {{"device", config_.name}, {"path", DevicePathToText(pxe.path.data(), pxe.path.size())}});
  return EFI_SUCCESS;
}

// Uninstalling matches on the interface pointers, so these must be the very ones MakePxe
// installed. The handle is forgotten only on success, which lets a later stop still recognize a
// child that could not be removed.
EFI_STATUS NetworkController::RemovePxe(Pxe &pxe) {
  EFI_STATUS status = platform_.BootServices()->UninstallMultipleProtocolInterfaces(
      pxe.handle, &gEfiDevicePathProtocolGuid, pxe.path.data(), &gEfiLoadFileProtocolGuid, &pxe.load_file.Protocol,
      nullptr);
  if (!EFI_ERROR(status)) pxe.handle = nullptr;
  return status;
}

EFI_STATUS NetworkController::RemoveMac() {
  EFI_STATUS status = platform_.BootServices()->UninstallMultipleProtocolInterfaces(
      mac_handle_, &gEfiDevicePathProtocolGuid, mac_path_.data(), &kNetworkInterfaceProtocolGuid, &mac_interface_,
      nullptr);
  if (!EFI_ERROR(status)) mac_handle_ = nullptr;
  return status;
}

// A disconnect calls this first with the children to remove and then with a count of zero to let
// go of the controller itself.
EFI_STATUS NetworkController::StopController(EFI_HANDLE controller, UINTN children, EFI_HANDLE *child_buffer) {
  EFI_BOOT_SERVICES *bs = platform_.BootServices();
  const bool pci = controller == pci_.Handle();
  const bool mac = mac_handle_ != nullptr && controller == mac_handle_;
  if (!pci && !mac) return EFI_DEVICE_ERROR;
  const EFI_GUID *protocol = pci ? &gEfiPciIoProtocolGuid : &kNetworkInterfaceProtocolGuid;
  if (children == 0) {
    // Closing the BY_DRIVER open and clearing the flag together makes Supported accept this handle
    // again.
    bs->CloseProtocol(controller, protocol, DriverHandle(), controller);
    (pci ? pci_started_ : mac_started_) = false;
    return EFI_SUCCESS;
  }
  for (UINTN k = 0; k < children; ++k) {
    bs->CloseProtocol(controller, protocol, DriverHandle(), child_buffer[k]);
    EFI_STATUS status = EFI_DEVICE_ERROR;
    // A child is accepted only on its own level, so a PXE handle passed with the PCI handle ends
    // in EFI_DEVICE_ERROR. The loop stops at the first failure, with earlier children already
    // gone.
    if (pci && child_buffer[k] == mac_handle_) status = RemoveMac();
    else if (mac && child_buffer[k] == ipv4_.handle) status = RemovePxe(ipv4_);
    else if (mac && child_buffer[k] == ipv6_.handle) status = RemovePxe(ipv6_);
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI NetworkController::LoadFile(EFI_LOAD_FILE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                              BOOLEAN BootPolicy, UINTN *BufferSize, VOID *Buffer) {
  if (This == nullptr || FilePath == nullptr || BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  // The cast holds because Protocol is the first member of LoadFileInstance, so both share one
  // address.
  NetworkController *owner = reinterpret_cast<LoadFileInstance *>(This)->Owner;
  if (!IsDevicePathEnd(FilePath) || !owner->config_.boot_file) return EFI_NOT_FOUND;
  const std::vector<uint8_t> &file = *owner->config_.boot_file;
  // Callers usually ask twice. For a file of 1000 bytes and *BufferSize of 512, the first call
  // sets 1000 and fails, and the second, with a buffer that large, gets the data. A null Buffer
  // takes this way even for an empty file.
  if (Buffer == nullptr || *BufferSize < file.size()) {
    *BufferSize = file.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!file.empty()) std::memcpy(Buffer, file.data(), file.size());
  *BufferSize = file.size();
  return EFI_SUCCESS;
}

// Reads a scenario node into a Config, where absent keys keep their defaults. With a null platform
// the description is checked but no device is added.
void ConfigureNetworkController(const Node &n, Platform *p, const BuildContext &) {
  n.OnlyKeys({"kind", "name", "pci_device", "pci_function", "vendor_id", "device_id", "revision", "mac", "ipv4", "ipv6",
              "controller_name", "names", "boot_file"});
  NetworkController::Config config;
  config.name = n.String("name", config.name);
  config.pci = ScenarioPciLocation(n, config.pci);
  if (auto mac = n.Get("mac")) {
    Bytes bytes = mac->Data();
    // The array holds exactly 6 bytes, so the length is checked before the copy.
    if (bytes.size() != 6) mac->Fail("a MAC address is 6 bytes");
    std::copy(bytes.begin(), bytes.end(), config.mac.begin());
  }
  config.ipv4 = n.Bool("ipv4", true);
  config.ipv6 = n.Bool("ipv6", false);
  if (auto name = n.Get("controller_name")) config.controller_name = ScenarioText(*name);
  if (auto names = n.Get("names")) config.names = ScenarioComponentNames(*names, config.names);
  if (auto file = n.Get("boot_file")) config.boot_file = file->Data();
  // The constructor validates too, but checking here reports the error against the scenario node
  // and also covers a run without a platform.
  try {
    NetworkController::Validate(config);
  } catch (const std::invalid_argument &e) {
    n.Fail(e.what());
  }
  if (p) p->Add<NetworkController>(std::move(config));
}

}  // namespace hostsim
