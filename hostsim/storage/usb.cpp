#include "hostsim/storage/usb.h"

#include <cstring>
#include <stdexcept>

#include "hostsim/core/service_rules.h"
#include "hostsim/text/device_path_text.h"
#include "hostsim/core/not_modelled.h"
#include "hostsim/storage/disk_info.h"
#include "hostsim/hardware/pci_config.h"
#include "hostsim/core/protocol_db.h"
#include "hostsim/driver_model/stop_children.h"
#include "hostsim/core/variable_store.h"
#include "platform/device_path.h"

namespace hostsim {

namespace {

// A named array because it is passed as a template argument to the stubs, which a string literal
// cannot be.
constexpr char kNotModelled[] = "USB host controller member not modelled";

// Zero stands for a width that is not handled here, such as the FIFO and fill variants;
// CheckConfigAccess turns it into EFI_INVALID_PARAMETER.
size_t WidthBytes(EFI_PCI_IO_PROTOCOL_WIDTH width) {
  switch (width) {
    case EfiPciIoWidthUint8: return 1;
    case EfiPciIoWidthUint16: return 2;
    case EfiPciIoWidthUint32: return 4;
    case EfiPciIoWidthUint64: return 8;
    default: return 0;
  }
}

// Whether an access of Count units of Width at Offset, to or from Buffer, may
// be made in a configuration space of `size` bytes; the unit in bytes goes
// to *unit.
EFI_STATUS CheckConfigAccess(EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset, UINTN Count, const VOID *Buffer,
                             size_t size, size_t *unit) {
  *unit = WidthBytes(Width);
  // This test has to come before the remainder below, which would otherwise divide by zero.
  if (*unit == 0 || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  // The offset must be a multiple of the unit and the access must end inside the space. With 256
  // bytes, one 32-bit unit at 0xFC ends at 256 and passes, while two would end at 260 and are
  // refused.
  if (Offset % *unit != 0 || uint64_t{Offset} + uint64_t{Count} * *unit > size) return EFI_UNSUPPORTED;
  return EFI_SUCCESS;
}

// Builds the 6-byte USB node, a 4-byte header followed by port and interface. These two bytes are
// what tells the controller's children apart in their paths.
std::vector<uint8_t> UsbNode(uint8_t port, uint8_t interface) {
  uint8_t payload[2] = {port, interface};
  return path_bytes::Node(MESSAGING_DEVICE_PATH, MSG_USB_DP, payload, sizeof(payload));
}

}  // namespace

struct UsbHostController::Device {
  struct UsbInstance {
    EFI_USB_IO_PROTOCOL Protocol;  // first: the interface pointer is the instance's address
    Device *Owner;
  };
  // Protocol.Media points at the Media member beside it, so the two have to stay together.
  struct BlockInstance {
    EFI_BLOCK_IO_PROTOCOL Protocol;  // first
    EFI_BLOCK_IO_MEDIA Media;
    Device *Owner;
  };

  UsbHostController *controller = nullptr;
  UsbDeviceSpec spec;
  std::vector<uint8_t> path;
  // Null until MakeDevice installs the protocols, and null again after RemoveDevice succeeds. Code
  // that reads it also asks the protocol database whether the handle still exists.
  EFI_HANDLE handle = nullptr;
  UsbInstance usb{};
  BlockInstance block{};
  // Set only for storage devices; it is built on block.Protocol and so depends on that member
  // staying in place.
  std::unique_ptr<DiskIoLayer> disk_io;
  std::unique_ptr<DiskInfo> disk_info;  // drives that answer INQUIRY
  std::vector<uint8_t> medium;
  // Counts blocks read, not calls: one read of 4096 bytes with 512-byte blocks adds 8.
  uint64_t reads = 0;

  Platform &platform() { return controller->platform_; }

  // Both lookups give null for a null interface pointer, which the callbacks answer with
  // EFI_INVALID_PARAMETER.
  static Device *FromUsb(EFI_USB_IO_PROTOCOL *This);
  static Device *FromBlock(EFI_BLOCK_IO_PROTOCOL *This);

  static EFI_STATUS EFIAPI GetDeviceDescriptor(EFI_USB_IO_PROTOCOL *This, EFI_USB_DEVICE_DESCRIPTOR *Out);
  static EFI_STATUS EFIAPI GetConfigDescriptor(EFI_USB_IO_PROTOCOL *This, EFI_USB_CONFIG_DESCRIPTOR *Out);
  static EFI_STATUS EFIAPI GetInterfaceDescriptor(EFI_USB_IO_PROTOCOL *This, EFI_USB_INTERFACE_DESCRIPTOR *Out);
  static EFI_STATUS EFIAPI GetEndpointDescriptor(EFI_USB_IO_PROTOCOL *This, UINT8 Index,
                                                 EFI_USB_ENDPOINT_DESCRIPTOR *Out);
  static EFI_STATUS EFIAPI GetStringDescriptor(EFI_USB_IO_PROTOCOL *This, UINT16 LangID, UINT8 StringID,
                                               CHAR16 **String);
  static EFI_STATUS EFIAPI GetSupportedLanguages(EFI_USB_IO_PROTOCOL *This, UINT16 **Table, UINT16 *TableSize);
  static EFI_STATUS EFIAPI PortReset(EFI_USB_IO_PROTOCOL *This);

  static EFI_STATUS EFIAPI BlockReset(EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN ExtendedVerification);
  static EFI_STATUS EFIAPI ReadBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                      VOID *Buffer);
  static EFI_STATUS EFIAPI WriteBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                       VOID *Buffer);
  static EFI_STATUS EFIAPI FlushBlocks(EFI_BLOCK_IO_PROTOCOL *This);
};

// ---- The controller ----------------------------------------------------------------

void UsbHostController::Validate(const Config &config) {
  if (config.pci_device > 31 || config.pci_function > 7)
    throw std::invalid_argument(config.name + ": PCI device 0..31, function 0..7");
  for (size_t i = 0; i < config.devices.size(); ++i) {
    const UsbDeviceSpec &d = config.devices[i];
    for (size_t j = 0; j < i; ++j)
      if (config.devices[j].port == d.port && config.devices[j].interface == d.interface)
        throw std::invalid_argument(config.name + ": two devices on port " + std::to_string(d.port) + " interface " +
                                    std::to_string(d.interface));
    if (d.storage) {
      const UsbStorageSpec &s = *d.storage;
      if (s.block_size < 512 || (s.block_size & (s.block_size - 1)))
        throw std::invalid_argument(d.name + ": the block size is a power of two, at least 512");
      if (!s.image_file.empty()) throw std::invalid_argument(d.name + ": a USB medium is held in memory, not an image file");
      uint64_t blocks = s.blocks != 0 ? s.blocks : (s.contents.size() + s.block_size - 1) / s.block_size;
      if (blocks == 0) throw std::invalid_argument(d.name + ": the medium is empty");
      if (blocks * s.block_size > (uint64_t{1} << 30)) throw std::invalid_argument(d.name + ": a medium holds at most 1 GiB");
      if (s.contents.size() > blocks * s.block_size) throw std::invalid_argument(d.name + ": contents larger than the medium");
    }
  }
}

UsbHostController::UsbHostController(Platform &platform, Config config)
    : DriverModel(platform, config.name + " USB driver"), config_(std::move(config)) {
  // ConfigureUsbController has made the same checks, but a Config can also reach this constructor
  // directly, and the code below relies on the limits.
  Validate(config_);
  std::string error;
  // Device 0x14 and function 0 give the text PciRoot(0x0)/Pci(20,0). The parsed path becomes the
  // prefix of the path of each device on this controller.
  auto path = DevicePathFromText("PciRoot(0x0)/Pci(" + std::to_string(config_.pci_device) + "," +
                                     std::to_string(config_.pci_function) + ")",
                                 &error);
  if (!path) throw std::invalid_argument(config_.name + ": " + error);
  path_ = *path;

  config_space_.assign(256, 0);
  // Configuration space is little-endian, so 0x8086 is stored as the bytes 0x86, 0x80.
  auto put16 = [&](size_t at, uint16_t v) {
    config_space_[at] = static_cast<uint8_t>(v);
    config_space_[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  put16(0, config_.vendor_id);
  put16(2, config_.device_id);
  config_space_[9] = config_.programming_interface;
  config_space_[10] = 0x03;  // USB
  config_space_[11] = 0x0C;  // serial bus
  // A function the platform's "pci" member describes already keeps that
  // description in the memory-mapped space.
  auto *space = platform.Find<PciConfigSpace>();
  // The memory-mapped space is filled in only if it exists and does not have the function yet. PCI
  // I/O reads come from config_space_ in either case, so the identification has to be written to
  // both.
  if (space != nullptr && space->Function(config_.pci_device, config_.pci_function) == nullptr) {
    PciFunctionSpec spec;
    spec.device = config_.pci_device;
    spec.function = config_.pci_function;
    spec.vendor_id = config_.vendor_id;
    spec.device_id = config_.device_id;
    // The same class code as bytes 9 to 11 above, packed into one number: a programming interface
    // of 0x30 gives 0x0C0330.
    spec.class_code = 0x0C0300u | config_.programming_interface;
    space->AddFunction(spec);
  }

  EFI_PCI_IO_PROTOCOL &p = pci_.Protocol;
  // The stubs go in first and the modelled members replace some of them; in the other order the
  // stubs could overwrite the real functions.
  StubPciIo<kNotModelled>(p);
  p.Pci.Read = &PciRead;
  p.Pci.Write = &PciWrite;
  p.GetLocation = &GetLocation;
  pci_.Owner = this;

  for (const UsbDeviceSpec &spec : config_.devices) {
    // Allocated on its own so that the addresses taken below stay valid while devices_ grows.
    auto device = std::make_unique<Device>();
    device->controller = this;
    device->spec = spec;
    device->path = DevicePathOf(spec);
    EFI_USB_IO_PROTOCOL &u = device->usb.Protocol;
    // The transfer calls are not modelled. What a device says about itself is served by the
    // descriptor functions assigned after them.
    StubMember<kNotModelled>(u.UsbControlTransfer);
    StubMember<kNotModelled>(u.UsbBulkTransfer);
    StubMember<kNotModelled>(u.UsbAsyncInterruptTransfer);
    StubMember<kNotModelled>(u.UsbSyncInterruptTransfer);
    StubMember<kNotModelled>(u.UsbIsochronousTransfer);
    StubMember<kNotModelled>(u.UsbAsyncIsochronousTransfer);
    u.UsbGetDeviceDescriptor = &Device::GetDeviceDescriptor;
    u.UsbGetConfigDescriptor = &Device::GetConfigDescriptor;
    u.UsbGetInterfaceDescriptor = &Device::GetInterfaceDescriptor;
    u.UsbGetEndpointDescriptor = &Device::GetEndpointDescriptor;
    u.UsbGetStringDescriptor = &Device::GetStringDescriptor;
    u.UsbGetSupportedLanguages = &Device::GetSupportedLanguages;
    u.UsbPortReset = &Device::PortReset;
    device->usb.Owner = device.get();
    if (spec.storage) {
      const UsbStorageSpec &s = *spec.storage;
      uint64_t blocks = s.blocks != 0 ? s.blocks : (s.contents.size() + s.block_size - 1) / s.block_size;
      // The medium starts as zeros and the contents cover its beginning, so blocks past the
      // contents read as zero.
      device->medium.assign(blocks * s.block_size, 0);
      if (!s.contents.empty()) std::memcpy(device->medium.data(), s.contents.data(), s.contents.size());
      // Volumes are written after the copy because the contents of a partitioned medium are a disk
      // image with its tables; copying later would overwrite the file systems.
      WriteScenarioVolumes(device->medium, s.block_size, s.volumes);
      device->medium.resize(blocks * s.block_size);  // a volume never grows the medium
      // Only a drive with a configured peripheral type gets Disk Info. Its INQUIRY data are 36
      // bytes of which the first two are set: type 5 on a removable drive gives 0x05, 0x80 and
      // then zeros.
      if (s.peripheral_type) {
        DiskInfoSpec info;
        info.interface = gEfiDiskInfoUsbInterfaceGuid;
        std::vector<uint8_t> inquiry(36, 0);
        inquiry[0] = *s.peripheral_type;
        inquiry[1] = s.removable ? 0x80 : 0x00;  // RMB
        info.inquiry = inquiry;
        device->disk_info = std::make_unique<DiskInfo>(info);
      }
      EFI_BLOCK_IO_MEDIA &m = device->block.Media;
      // The medium is never exchanged, so the ID stays 1, and Check refuses any other with
      // EFI_MEDIA_CHANGED.
      m.MediaId = 1;
      m.RemovableMedia = s.removable;
      m.MediaPresent = TRUE;
      m.ReadOnly = s.read_only;
      m.BlockSize = s.block_size;
      // The address of the last block, not the count: 8192 blocks give 8191. Validate has refused
      // an empty medium, so this cannot wrap below zero.
      m.LastBlock = blocks - 1;
      m.LogicalBlocksPerPhysicalBlock = 1;
      EFI_BLOCK_IO_PROTOCOL &b = device->block.Protocol;
      b.Revision = EFI_BLOCK_IO_PROTOCOL_REVISION;
      b.Media = &device->block.Media;
      b.Reset = &Device::BlockReset;
      b.ReadBlocks = &Device::ReadBlocks;
      b.WriteBlocks = &Device::WriteBlocks;
      b.FlushBlocks = &Device::FlushBlocks;
      device->block.Owner = device.get();
      // Made after the Block I/O members are filled in, since Disk I/O works through that
      // interface.
      device->disk_io = std::make_unique<DiskIoLayer>(&device->block.Protocol);
    }
    devices_.push_back(std::move(device));
  }
}

// Defined here, where Device is a complete type, because destroying the unique_ptrs in devices_
// needs that.
UsbHostController::~UsbHostController() = default;

// The result is the controller's path, the USB node and an end node. Wanted relies on this layout
// when it compares nodes.
std::vector<uint8_t> UsbHostController::DevicePathOf(const UsbDeviceSpec &device) const {
  return path_bytes::Append(path_, UsbNode(device.port, device.interface));
}

void UsbHostController::Start() {
  EFI_STATUS status = platform_.BootServices()->InstallMultipleProtocolInterfaces(
      &controller_, &gEfiDevicePathProtocolGuid, path_.data(), &gEfiPciIoProtocolGuid, &pci_.Protocol, nullptr);
  const std::string name = "USB host controller " + config_.name;
  if (!LabelInstalled(platform_, status, controller_, name, name)) {
    controller_ = nullptr;
  } else {
    platform_.GetTrace().Add("device",
                             "USB host controller " + config_.name + " at " +
                                 DevicePathToText(path_.data(), path_.size()),
                             {{"device", config_.name}, {"path", DevicePathToText(path_.data(), path_.size())}});
  }
  DriverModel::Start();
}

void UsbHostController::Finish(bool) {}

// Null when there is no such device, when it has not been created yet, or when its handle has
// since left the protocol database.
EFI_HANDLE UsbHostController::DeviceHandle(uint8_t port, uint8_t interface) const {
  for (const auto &d : devices_)
    if (d->spec.port == port && d->spec.interface == interface && d->handle != nullptr &&
        platform_.Get<ProtocolDb>().IsHandle(d->handle))
      return d->handle;
  return nullptr;
}

// Zero can mean either an unknown device or one that was not read. The count belongs to the Device
// object, so it carries on across a disconnect and reconnect.
uint64_t UsbHostController::ReadCount(uint8_t port, uint8_t interface) const {
  for (const auto &d : devices_)
    if (d->spec.port == port && d->spec.interface == interface) return d->reads;
  return 0;
}

// Finds the devices a remaining device path asks for and returns those that have no live handle
// yet. An empty result therefore means there is nothing left to create; *unknown tells this apart
// from a path that names no device of this controller.
std::vector<UsbHostController::Device *> UsbHostController::Wanted(const EFI_DEVICE_PATH_PROTOCOL *remaining,
                                                                   bool *unknown) {
  *unknown = false;
  std::vector<Device *> asked;
  // A path that consists of just the end node asks for the controller to be started without
  // children, so the result is empty and *unknown stays false.
  if (remaining != nullptr && IsDevicePathEnd(remaining)) return asked;
  // No path at all asks for every device. Class and WWID nodes do not name a port, and they are
  // taken as asking for every device too.
  const bool all = remaining == nullptr ||
                   (DevicePathType(remaining) == MESSAGING_DEVICE_PATH &&
                    (DevicePathSubType(remaining) == MSG_USB_CLASS_DP || DevicePathSubType(remaining) == MSG_USB_WWID_DP));
  for (auto &d : devices_) {
    if (!all) {
      // The device's own node starts where the controller's path ends. With a 12-byte root node, a
      // 6-byte PCI node and a 4-byte end node, path_ has 22 bytes and body is 18; the device's
      // path has 28, leaving 28 - 4 - 18 = 6 bytes to compare. Nodes after the first in the
      // remaining path are not looked at, so a longer path still finds its device.
      const size_t body = path_.size() - END_DEVICE_PATH_LENGTH;
      const size_t length = DevicePathNodeLength(remaining);
      if (d->path.size() - END_DEVICE_PATH_LENGTH - body != length ||
          std::memcmp(d->path.data() + body, remaining, length) != 0)
        continue;
    }
    asked.push_back(d.get());
  }
  // Reported only for a path naming a particular device; a controller with no devices is still
  // supported when all are asked for.
  if (!all && asked.empty()) *unknown = true;
  std::vector<Device *> missing;
  // A handle can disappear without RemoveDevice having run, so a stored value counts only while
  // the database knows it. Otherwise the device is created again.
  for (Device *d : asked)
    if (d->handle == nullptr || !platform_.Get<ProtocolDb>().IsHandle(d->handle)) missing.push_back(d);
  return missing;
}

// Decides whether StartController has anything to do, and leaves the controller as it was.
EFI_STATUS UsbHostController::Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) {
  if (controller == nullptr || controller != controller_) return EFI_UNSUPPORTED;
  bool unknown = false;
  std::vector<Device *> wanted = Wanted(remaining, &unknown);
  if (unknown) return EFI_UNSUPPORTED;
  // Once started, this driver already holds PCI I/O and opening it again would say nothing useful.
  // Success here means that some requested device still lacks its handle, so a later connect can
  // add it.
  if (started_) return wanted.empty() ? EFI_ALREADY_STARTED : EFI_SUCCESS;
  EFI_BOOT_SERVICES *bs = platform_.BootServices();
  VOID *iface = nullptr;
  // Tries the same exclusive open that StartController makes, which fails when another driver
  // holds the controller, and closes it at once so that the test leaves nothing behind.
  EFI_STATUS status =
      bs->OpenProtocol(controller, &gEfiPciIoProtocolGuid, &iface, DriverHandle(), controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(status)) return status;
  bs->CloseProtocol(controller, &gEfiPciIoProtocolGuid, DriverHandle(), controller);
  return EFI_SUCCESS;
}

// Can be called repeatedly: the first call takes the controller, and each call creates the
// requested devices that are missing.
EFI_STATUS UsbHostController::StartController(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) {
  if (controller == nullptr || controller != controller_) return EFI_UNSUPPORTED;
  bool unknown = false;
  std::vector<Device *> wanted = Wanted(remaining, &unknown);
  if (unknown) return EFI_UNSUPPORTED;
  // PCI I/O is opened once and stays open until StopController is called with no children. A
  // second open by the same driver would return EFI_ALREADY_STARTED and end a call that only wants
  // to add devices.
  if (!started_) {
    VOID *iface = nullptr;
    EFI_STATUS status = platform_.BootServices()->OpenProtocol(controller, &gEfiPciIoProtocolGuid, &iface,
                                                               DriverHandle(), controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
    if (EFI_ERROR(status)) return status;
    started_ = true;
  }
  // A failure ends the loop, but devices created before it stay and started_ remains true. The
  // next call picks up just the missing ones.
  for (Device *device : wanted) {
    EFI_STATUS status = MakeDevice(*device);
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}

// Gives one device its handle in three steps: the main protocols, Disk Info if it has any, and the
// link to the controller. If a later step fails, RemoveDevice undoes the earlier ones.
EFI_STATUS UsbHostController::MakeDevice(Device &device) {
  EFI_BOOT_SERVICES *bs = platform_.BootServices();
  EFI_HANDLE handle = nullptr;
  // The set of protocols depends on whether the device is storage, and RemoveDevice has to list
  // the same set with the same pointers. The call installs all of them or none, so a failure here
  // leaves nothing to undo.
  EFI_STATUS status =
      device.spec.storage
          ? bs->InstallMultipleProtocolInterfaces(&handle, &gEfiDevicePathProtocolGuid, device.path.data(),
                                                  &gEfiUsbIoProtocolGuid, &device.usb.Protocol,
                                                  &gEfiBlockIoProtocolGuid, &device.block.Protocol,
                                                  &gEfiDiskIoProtocolGuid, &device.disk_io->Protocol, nullptr)
          : bs->InstallMultipleProtocolInterfaces(&handle, &gEfiDevicePathProtocolGuid, device.path.data(),
                                                  &gEfiUsbIoProtocolGuid, &device.usb.Protocol, nullptr);
  if (EFI_ERROR(status)) return status;
  // Stored before the remaining steps because RemoveDevice works from this member.
  device.handle = handle;
  if (device.disk_info) {
    status = bs->InstallProtocolInterface(&handle, &gEfiDiskInfoProtocolGuid, EFI_NATIVE_INTERFACE,
                                          device.disk_info->Protocol());
    if (EFI_ERROR(status)) {
      RemoveDevice(device);
      return status;
    }
  }
  VOID *iface = nullptr;
  // Records the new handle as a child of the controller. DisconnectController finds the children
  // to stop through this kind of open.
  status = bs->OpenProtocol(controller_, &gEfiPciIoProtocolGuid, &iface, DriverHandle(), handle,
                            EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR(status)) {
    RemoveDevice(device);
    return status;
  }
  ProtocolDb &db = platform_.Get<ProtocolDb>();
  std::string node = "USB(" + std::to_string(device.spec.port) + "," + std::to_string(device.spec.interface) + ")";
  db.SetHandleLabel(handle, config_.name + " " + node + " " + device.spec.name);
  platform_.GetTrace().Add("device",
                           "USB host controller " + config_.name + ": port " + std::to_string(device.spec.port) +
                               " has " + device.spec.name + " (" + db.HandleName(handle) +
                               (device.spec.storage ? ", mass storage" : "") + ")",
                           {{"device", config_.name},
                            {"path", DevicePathToText(device.path.data(), device.path.size())},
                            {"handle", db.HandleNumber(handle)}});
  return EFI_SUCCESS;
}

// Undoes MakeDevice. The handle is cleared only when everything has gone; after a failure it is
// kept, so the device still counts as present and is not created twice.
void UsbHostController::RemoveDevice(Device &device) {
  EFI_BOOT_SERVICES *bs = platform_.BootServices();
  if (device.disk_info) {
    VOID *info = nullptr;
    // Disk Info may be missing even though the device has it, because MakeDevice also comes here
    // when installing it failed. It is looked up first so that this case is not reported as a
    // defect.
    if (!EFI_ERROR(bs->HandleProtocol(device.handle, &gEfiDiskInfoProtocolGuid, &info)) &&
        EFI_ERROR(bs->UninstallProtocolInterface(device.handle, &gEfiDiskInfoProtocolGuid, info))) {
      platform_.ReportDefect(DefectKind::Other, "USB device " + device.spec.name + ": Disk Info could not be removed");
      return;
    }
  }
  EFI_STATUS status =
      device.spec.storage
          ? bs->UninstallMultipleProtocolInterfaces(device.handle, &gEfiDevicePathProtocolGuid, device.path.data(),
                                                    &gEfiUsbIoProtocolGuid, &device.usb.Protocol,
                                                    &gEfiBlockIoProtocolGuid, &device.block.Protocol,
                                                    &gEfiDiskIoProtocolGuid, &device.disk_io->Protocol, nullptr)
          : bs->UninstallMultipleProtocolInterfaces(device.handle, &gEfiDevicePathProtocolGuid, device.path.data(),
                                                    &gEfiUsbIoProtocolGuid, &device.usb.Protocol, nullptr);
  if (EFI_ERROR(status)) {
    platform_.ReportDefect(DefectKind::Other, "USB device " + device.spec.name + " could not be removed");
    return;
  }
  device.handle = nullptr;
}

// UEFI stops a bus driver in two stages, first with the list of children and then with a count of
// zero for the controller itself.
EFI_STATUS UsbHostController::StopController(EFI_HANDLE controller, UINTN children, EFI_HANDLE *child_buffer) {
  EFI_BOOT_SERVICES *bs = platform_.BootServices();
  if (controller != controller_) return EFI_DEVICE_ERROR;
  if (children == 0) {
    // Ends the open that StartController made, so another driver can take the controller. Clearing
    // started_ makes the next start open PCI I/O again.
    bs->CloseProtocol(controller, &gEfiPciIoProtocolGuid, DriverHandle(), controller);
    started_ = false;
    return EFI_SUCCESS;
  }
  // StopChildren works through the child list and calls back for a device to be removed.
  return StopChildren(bs, controller, DriverHandle(), children, child_buffer, devices_, [this](Device &device) {
    RemoveDevice(device);
    return EFI_STATUS{EFI_SUCCESS};
  });
}

EFI_STATUS EFIAPI UsbHostController::PciRead(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                             UINT32 Offset, UINTN Count, VOID *Buffer) {
  auto *owner = reinterpret_cast<PciInstance *>(This)->Owner;
  size_t unit = 0;
  EFI_STATUS status = CheckConfigAccess(Width, Offset, Count, Buffer, owner->config_space_.size(), &unit);
  if (EFI_ERROR(status)) return status;
  // Offset counts bytes here, as does Count * unit: two 16-bit units at offset 0 copy 4 bytes, the
  // vendor ID followed by the device ID.
  std::memcpy(Buffer, owner->config_space_.data() + Offset, Count * unit);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UsbHostController::PciWrite(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                              UINT32 Offset, UINTN Count, VOID *Buffer) {
  // The identification registers are read-only; writes elsewhere are kept.
  auto *owner = reinterpret_cast<PciInstance *>(This)->Owner;
  size_t unit = 0;
  EFI_STATUS status = CheckConfigAccess(Width, Offset, Count, Buffer, owner->config_space_.size(), &unit);
  if (EFI_ERROR(status)) return status;
  const uint8_t *in = static_cast<const uint8_t *>(Buffer);
  // Decided byte by byte, so a write across the boundary is kept in part: two 32-bit units at 0x0C
  // drop bytes 0x0C to 0x0F and store 0x10 to 0x13. The caller gets EFI_SUCCESS even if nothing
  // was stored.
  for (size_t i = 0; i < Count * unit; ++i)
    if (Offset + i >= 0x10) owner->config_space_[Offset + i] = in[i];
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UsbHostController::GetLocation(EFI_PCI_IO_PROTOCOL *This, UINTN *Segment, UINTN *Bus,
                                                 UINTN *Device, UINTN *Function) {
  auto *owner = reinterpret_cast<PciInstance *>(This)->Owner;
  // All four outputs are checked before the first is written, so a refused call changes none of
  // them.
  if (!Segment || !Bus || !Device || !Function) return EFI_INVALID_PARAMETER;
  *Segment = 0;
  *Bus = 0;
  *Device = owner->config_.pci_device;
  *Function = owner->config_.pci_function;
  return EFI_SUCCESS;
}

// ---- USB I/O ---------------------------------------------------------------------

UsbHostController::Device *UsbHostController::Device::FromUsb(EFI_USB_IO_PROTOCOL *This) {
  return This ? reinterpret_cast<UsbInstance *>(This)->Owner : nullptr;
}

UsbHostController::Device *UsbHostController::Device::FromBlock(EFI_BLOCK_IO_PROTOCOL *This) {
  return This ? reinterpret_cast<BlockInstance *>(This)->Owner : nullptr;
}

EFI_STATUS EFIAPI UsbHostController::Device::GetDeviceDescriptor(EFI_USB_IO_PROTOCOL *This,
                                                                 EFI_USB_DEVICE_DESCRIPTOR *Out) {
  Device *d = FromUsb(This);
  if (d == nullptr || Out == nullptr) return EFI_INVALID_PARAMETER;
  // Filled in a zeroed local copy, so fields that are not set read as zero and the caller's buffer
  // is written in one go. The other descriptor functions work the same way.
  EFI_USB_DEVICE_DESCRIPTOR desc{};
  desc.Length = sizeof(desc);
  desc.DescriptorType = USB_DESC_TYPE_DEVICE;
  // Binary-coded decimal, so 0x0200 is USB 2.0.
  desc.BcdUSB = 0x0200;
  desc.DeviceClass = d->spec.device_class[0];
  desc.DeviceSubClass = d->spec.device_class[1];
  desc.DeviceProtocol = d->spec.device_class[2];
  desc.MaxPacketSize0 = 64;
  desc.IdVendor = d->spec.vendor_id;
  desc.IdProduct = d->spec.product_id;
  desc.BcdDevice = d->spec.bcd_device;
  // These are string indexes for GetStringDescriptor, not texts. Zero means that the device has no
  // such string.
  desc.StrManufacturer = d->spec.manufacturer;
  desc.StrProduct = d->spec.product;
  desc.StrSerialNumber = d->spec.serial;
  desc.NumConfigurations = 1;
  std::memcpy(Out, &desc, sizeof(desc));
  return EFI_SUCCESS;
}

namespace {
// The configuration, interface and endpoint descriptors all take their number from here, which
// keeps them consistent. Storage is tested first, so it decides even when the interface class is
// HID.
uint8_t EndpointCount(const UsbDeviceSpec &spec) {
  if (spec.storage) return 2;                              // bulk in, bulk out
  if (spec.interface_class[0] == USB_CLASS_HID) return 1;  // interrupt in
  return 0;
}
}  // namespace

EFI_STATUS EFIAPI UsbHostController::Device::GetConfigDescriptor(EFI_USB_IO_PROTOCOL *This,
                                                                 EFI_USB_CONFIG_DESCRIPTOR *Out) {
  Device *d = FromUsb(This);
  if (d == nullptr || Out == nullptr) return EFI_INVALID_PARAMETER;
  EFI_USB_CONFIG_DESCRIPTOR desc{};
  desc.Length = sizeof(desc);
  desc.DescriptorType = USB_DESC_TYPE_CONFIG;
  // The length of the whole set, not just this descriptor: with sizes of 9, 9 and 7 bytes, a
  // storage device gives 9 + 9 + 2 * 7 = 32 and a HID device 25.
  desc.TotalLength = static_cast<UINT16>(sizeof(EFI_USB_CONFIG_DESCRIPTOR) + sizeof(EFI_USB_INTERFACE_DESCRIPTOR) +
                                         EndpointCount(d->spec) * sizeof(EFI_USB_ENDPOINT_DESCRIPTOR));
  // Interface numbers start at zero, so a device described as interface 2 implies at least three.
  desc.NumInterfaces = static_cast<UINT8>(d->spec.interface + 1);
  desc.ConfigurationValue = 1;
  // The bit that USB requires to be set, with self-powered and remote wakeup left clear. MaxPower
  // below is in units of 2 mA, so 50 means 100 mA.
  desc.Attributes = 0x80;
  desc.MaxPower = 50;
  std::memcpy(Out, &desc, sizeof(desc));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UsbHostController::Device::GetInterfaceDescriptor(EFI_USB_IO_PROTOCOL *This,
                                                                    EFI_USB_INTERFACE_DESCRIPTOR *Out) {
  Device *d = FromUsb(This);
  if (d == nullptr || Out == nullptr) return EFI_INVALID_PARAMETER;
  EFI_USB_INTERFACE_DESCRIPTOR desc{};
  desc.Length = sizeof(desc);
  desc.DescriptorType = USB_DESC_TYPE_INTERFACE;
  desc.InterfaceNumber = d->spec.interface;
  desc.NumEndpoints = EndpointCount(d->spec);
  desc.InterfaceClass = d->spec.interface_class[0];
  desc.InterfaceSubClass = d->spec.interface_class[1];
  desc.InterfaceProtocol = d->spec.interface_class[2];
  std::memcpy(Out, &desc, sizeof(desc));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UsbHostController::Device::GetEndpointDescriptor(EFI_USB_IO_PROTOCOL *This, UINT8 Index,
                                                                   EFI_USB_ENDPOINT_DESCRIPTOR *Out) {
  Device *d = FromUsb(This);
  if (d == nullptr || Out == nullptr) return EFI_INVALID_PARAMETER;
  // Index counts from zero: storage accepts 0 and 1, HID only 0, and a device without endpoints
  // refuses every index.
  if (Index >= EndpointCount(d->spec)) return EFI_NOT_FOUND;
  EFI_USB_ENDPOINT_DESCRIPTOR desc{};
  desc.Length = sizeof(desc);
  desc.DescriptorType = USB_DESC_TYPE_ENDPOINT;
  if (d->spec.storage) {
    // The top bit gives the direction, so 0x81 is endpoint 1 towards the host and 0x02 is endpoint
    // 2 towards the device.
    desc.EndpointAddress = Index == 0 ? 0x81 : 0x02;
    desc.Attributes = 0x02;  // bulk
    desc.MaxPacketSize = 512;
  } else {
    desc.EndpointAddress = 0x81;
    desc.Attributes = 0x03;  // interrupt
    desc.MaxPacketSize = 8;
    // The polling interval matters for interrupt endpoints; the bulk ones above leave it at zero.
    desc.Interval = 10;
  }
  std::memcpy(Out, &desc, sizeof(desc));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UsbHostController::Device::GetStringDescriptor(EFI_USB_IO_PROTOCOL *This, UINT16 LangID,
                                                                 UINT8 StringID, CHAR16 **String) {
  Device *d = FromUsb(This);
  if (d == nullptr || String == nullptr) return EFI_INVALID_PARAMETER;
  auto index = d->spec.strings.find(StringID);
  // String 0 is reserved in USB for the language table, which GetSupportedLanguages serves, so it
  // is refused here whatever the map holds. A known string that lacks the requested language is
  // also EFI_NOT_FOUND.
  if (StringID == 0 || index == d->spec.strings.end()) return EFI_NOT_FOUND;
  auto text = index->second.find(LangID);
  if (text == index->second.end()) return EFI_NOT_FOUND;
  // Room for the text and its terminator: a 4-character text takes 10 bytes, of which 8 are copied
  // and the last CHAR16 is set to zero.
  const size_t bytes = (text->second.size() + 1) * sizeof(CHAR16);
  VOID *block = nullptr;
  // The string is allocated from pool for each call and belongs to the caller, who frees it with
  // FreePool.
  EFI_STATUS status = d->platform().BootServices()->AllocatePool(EfiBootServicesData, bytes, &block);
  if (EFI_ERROR(status)) return EFI_OUT_OF_RESOURCES;
  std::memcpy(block, text->second.data(), bytes - sizeof(CHAR16));
  static_cast<CHAR16 *>(block)[text->second.size()] = 0;
  *String = static_cast<CHAR16 *>(block);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UsbHostController::Device::GetSupportedLanguages(EFI_USB_IO_PROTOCOL *This, UINT16 **Table,
                                                                   UINT16 *TableSize) {
  Device *d = FromUsb(This);
  // The table handed out is the device's own and not a copy, so the caller must not free it. Its
  // size is in bytes, 4 for two languages; with no languages the pointer is null and the size 0.
  if (d == nullptr || Table == nullptr || TableSize == nullptr) return EFI_INVALID_PARAMETER;
  *Table = d->spec.languages.empty() ? nullptr : d->spec.languages.data();
  *TableSize = static_cast<UINT16>(d->spec.languages.size() * sizeof(UINT16));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UsbHostController::Device::PortReset(EFI_USB_IO_PROTOCOL *This) {
  // There is no port state to reset, so only the interface pointer is checked.
  return FromUsb(This) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

// ---- Block I/O of a mass-storage device ----------------------------------------------

EFI_STATUS EFIAPI UsbHostController::Device::BlockReset(EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN) {
  // The service rules are checked before anything else, even for a call whose arguments turn out
  // to be wrong.
  CheckServiceCall(Service::BlockIo, "Reset");
  return FromBlock(This) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI UsbHostController::Device::ReadBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba,
                                                        UINTN BufferSize, VOID *Buffer) {
  CheckServiceCall(Service::BlockIo, "ReadBlocks");
  Device *d = FromBlock(This);
  if (d == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = CheckBlockRequest(d->block.Media, MediaId, Lba, BufferSize, Buffer);
  if (EFI_ERROR(status)) return status;
  if (BufferSize == 0) return EFI_SUCCESS;
  std::memcpy(Buffer, d->medium.data() + Lba * d->block.Media.BlockSize, BufferSize);
  d->reads += BufferSize / d->block.Media.BlockSize;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UsbHostController::Device::WriteBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba,
                                                         UINTN BufferSize, VOID *Buffer) {
  CheckServiceCall(Service::BlockIo, "WriteBlocks");
  Device *d = FromBlock(This);
  if (d == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = CheckBlockRequest(d->block.Media, MediaId, Lba, BufferSize, Buffer);
  if (EFI_ERROR(status)) return status;
  if (d->block.Media.ReadOnly) return EFI_WRITE_PROTECTED;
  if (BufferSize == 0) return EFI_SUCCESS;
  std::memcpy(d->medium.data() + Lba * d->block.Media.BlockSize, Buffer, BufferSize);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UsbHostController::Device::FlushBlocks(EFI_BLOCK_IO_PROTOCOL *This) {
  // Writes reach the medium at once, so there is nothing to flush.
  CheckServiceCall(Service::BlockIo, "FlushBlocks");
  return FromBlock(This) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

// ---- Scenario device kind "usb_controller" -------------------------------------------

namespace {

void ClassTriple(const Node &n, uint8_t out[3]) {
  std::vector<Node> items = n.Items();
  // Checked before the loop, which reads exactly three items. Fail is relied on not to return.
  if (items.size() != 3) n.Fail("a class is [class, subclass, protocol]");
  for (size_t i = 0; i < 3; ++i) out[i] = static_cast<uint8_t>(items[i].Unsigned(0xFF));
}

// "strings": {"manufacturer" | "product" | "serial": text or {"0x0409": text, ...}}
void Strings(const Node &n, UsbDeviceSpec &spec) {
  if (!n.Json().is_object()) n.Fail("strings is an object of manufacturer/product/serial");
  n.OnlyKeys({"manufacturer", "product", "serial"});
  uint8_t next = 1;
  for (const char *key : {"manufacturer", "product", "serial"}) {
    auto member = n.Get(key);
    if (!member) continue;
    uint8_t index = next++;
    std::map<uint16_t, std::u16string> texts;
    auto wide = [](const Node &t) {
      auto w = Utf8ToUtf16(t.String());
      if (!w) t.Fail("the text is not UTF-8");
      return *w;
    };
    if (member->Json().is_string()) {
      for (uint16_t language : spec.languages) texts[language] = wide(*member);
    } else {
      if (!member->Json().is_object()) member->Fail("a string is a text or an object of language ID: text");
      for (auto it = member->Json().begin(); it != member->Json().end(); ++it) {
        nlohmann::json key_text = it.key();
        Node language(key_text, MemberPointer(member->Pointer(), it.key()));
        texts[static_cast<uint16_t>(language.Unsigned(0xFFFF))] = wide(Node(it.value(), language.Pointer()));
      }
    }
    spec.strings[index] = texts;
    if (std::string(key) == "manufacturer") spec.manufacturer = index;
    if (std::string(key) == "product") spec.product = index;
    if (std::string(key) == "serial") spec.serial = index;
  }
}

UsbStorageSpec Storage(const Node &n, const BuildContext &context, bool build) {
  static constexpr MediumKind kStick = {
      "medium", true, true, EFI_GUID_INIT(0x3C2D4E5F, 0x6071, 0x4829, 0x9A, 0xAB, 0xBC, 0xCD, 0xDE, 0xEF, 0xF0, 0x02),
      0x55534221, EFI_GUID_INIT(0x7A0C9F1B, 0x3D4E, 0x4F60, 0x81, 0x12, 0x23, 0x34, 0x45, 0x56, 0x67, 0x00)};
  UsbStorageSpec s;
  static_cast<MediumDescription &>(s) = ParseMedium(n, context, kStick, build, {"peripheral_type"});
  if (auto type = n.Get("peripheral_type")) s.peripheral_type = static_cast<uint8_t>(type->Unsigned(0x1F));
  return s;
}

}  // namespace

// Reads the scenario member in full before creating anything. With a null platform it serves as a
// check of the description and ends without a controller.
void ConfigureUsbController(const Node &n, Platform *p, const BuildContext &context) {
  n.OnlyKeys({"kind", "name", "pci_device", "pci_function", "vendor_id", "device_id", "devices"});
  UsbHostController::Config config;
  config.name = n.String("name", "xhci");
  config.pci_device = static_cast<uint8_t>(n.Unsigned("pci_device", 0x14, 31));
  config.pci_function = static_cast<uint8_t>(n.Unsigned("pci_function", 0, 7));
  config.vendor_id = static_cast<uint16_t>(n.Unsigned("vendor_id", 0x8086, 0xFFFF));
  config.device_id = static_cast<uint16_t>(n.Unsigned("device_id", 0xA0ED, 0xFFFF));
  if (auto devices = n.Get("devices")) {
    for (const Node &d : devices->Items()) {
      d.OnlyKeys({"name", "port", "interface", "vendor_id", "product_id", "class", "interface_class", "languages",
                  "strings", "storage"});
      UsbDeviceSpec spec;
      spec.port = static_cast<uint8_t>(d.At("port").Unsigned(0xFF));
      spec.interface = static_cast<uint8_t>(d.Unsigned("interface", 0, 0xFF));
      spec.name = d.String("name", "device on port " + std::to_string(spec.port));
      spec.vendor_id = static_cast<uint16_t>(d.Unsigned("vendor_id", 0, 0xFFFF));
      spec.product_id = static_cast<uint16_t>(d.Unsigned("product_id", 0, 0xFFFF));
      if (auto c = d.Get("class")) ClassTriple(*c, spec.device_class);
      if (auto c = d.Get("interface_class")) ClassTriple(*c, spec.interface_class);
      // A given list replaces the default languages instead of adding to them. It is read before
      // the strings, which use it for plain texts.
      if (auto languages = d.Get("languages")) {
        spec.languages.clear();
        for (const Node &l : languages->Items()) spec.languages.push_back(static_cast<uint16_t>(l.Unsigned(0xFFFF)));
      }
      if (auto strings = d.Get("strings")) Strings(*strings, spec);
      if (auto storage = d.Get("storage")) {
        // The last argument makes Storage read files and compose disks only when there is a
        // platform to use them.
        spec.storage = Storage(*storage, context, p != nullptr);
        // A mass-storage device without its own class says so on its interface.
        if (!d.Has("interface_class")) {
          spec.interface_class[0] = USB_CLASS_MASS_STORAGE;
          spec.interface_class[1] = USB_MASS_STORE_SCSI;
          spec.interface_class[2] = USB_MASS_STORE_BOT;
        }
      }
      config.devices.push_back(std::move(spec));
    }
  }
  // Run here as well as in the constructor, so that a check without a platform finds the same
  // mistakes, and the exception is turned into an error that points at this part of the scenario.
  try {
    UsbHostController::Validate(config);
  } catch (const std::invalid_argument &e) {
    n.Fail(e.what());
  }
  if (p) p->Add<UsbHostController>(std::move(config));
}

}  // namespace hostsim
