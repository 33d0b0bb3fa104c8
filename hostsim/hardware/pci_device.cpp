#include "hostsim/hardware/pci_device.h"

#include <cstring>
#include <stdexcept>

#include "hostsim/core/path_bytes.h"
#include "hostsim/hardware/pci_config.h"
#include "hostsim/core/protocol_db.h"
#include "platform/device_path.h"

namespace hostsim {

namespace {

// Only the specialisation below is defined, so a slot that is not an EFIAPI function pointer
// returning EFI_STATUS fails to compile.
template <class Fn>
struct NotModelled;

template <class... Args>
struct NotModelled<EFI_STATUS(EFIAPI *)(Args...)> {
  // The arguments are ignored, This included, so the platform comes from Platform::Current()
  // instead of an owner.
  static EFI_STATUS EFIAPI Call(Args...) {
    Platform::Current().ReportDefect(DefectKind::Other, "PCI I/O member not modelled");
    return EFI_UNSUPPORTED;
  }
};

template <class Fn>
void Stub(Fn &slot) {
  slot = &NotModelled<Fn>::Call;
}

// Gives 0 for a width outside the four plain ones, such as the FIFO and fill variants; ConfigRead
// and ConfigWrite turn that into EFI_INVALID_PARAMETER.
size_t WidthBytes(EFI_PCI_IO_PROTOCOL_WIDTH width) {
  switch (RawEnum(width)) {
    case EfiPciIoWidthUint8: return 1;
    case EfiPciIoWidthUint16: return 2;
    case EfiPciIoWidthUint32: return 4;
    case EfiPciIoWidthUint64: return 8;
    default: return 0;
  }
}

std::vector<uint8_t> RootPath() {
  ACPI_HID_DEVICE_PATH root{};
  root.HID = EISA_PNP_ID(PNP_ID_PCI_ROOT_BRIDGE);
  // The node helper below gets the payload without the 4-byte node header: the struct is 12 bytes,
  // so 8 bytes are passed from HID on, HID and then UID.
  root.UID = 0;
  return path_bytes::Append(path_bytes::End(),
                              path_bytes::Node(ACPI_DEVICE_PATH, ACPI_DP, &root.HID, sizeof(root) - 4));
}

}  // namespace

void PciDevice::Validate(const Config &config) {
  if (config.device > 31 || config.function > 7) throw std::invalid_argument("PCI device 0..31, function 0..7");
}

PciDevice::PciDevice(Platform &platform, std::string label, Config config)
    : platform_(platform), label_(std::move(label)), config_(config) {
  Validate(config_);
  // A PCI path node stores the function before the device.
  uint8_t pci[2] = {config_.function, config_.device};
  path_ = RootPath();
  if (config_.bus != 0) {
    uint8_t port[2] = {0x00, 0x1C};
    path_ = path_bytes::Append(path_, path_bytes::Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, port, sizeof port));
  }
  path_ = path_bytes::Append(path_, path_bytes::Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, pci, sizeof pci));
  space_.assign(256, 0);
  auto put16 = [&](size_t at, uint16_t v) {
    space_[at] = static_cast<uint8_t>(v);
    space_[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  put16(0, config_.vendor_id);
  put16(2, config_.device_id);
  space_[8] = config_.revision;
  space_[9] = static_cast<uint8_t>(config_.class_code);
  space_[10] = static_cast<uint8_t>(config_.class_code >> 8);
  space_[11] = static_cast<uint8_t>(config_.class_code >> 16);
  // PciConfigSpace must be in the platform before this constructor runs, or the function is not
  // entered there. AddFunction throws for a device and function already present, and construction
  // then fails. It makes its own copy of the registers: later writes through PCI I/O change space_
  // only.
  if (auto *space = config_.bus != 0 ? nullptr : platform.Find<PciConfigSpace>()) {
    PciFunctionSpec spec;
    spec.device = config_.device;
    spec.function = config_.function;
    spec.vendor_id = config_.vendor_id;
    spec.device_id = config_.device_id;
    spec.class_code = config_.class_code;
    spec.revision = config_.revision;
    space->AddFunction(spec);
  }
  EFI_PCI_IO_PROTOCOL &p = instance_.Protocol;
  Stub(p.PollMem);
  Stub(p.PollIo);
  Stub(p.Mem.Read);
  Stub(p.Mem.Write);
  Stub(p.Io.Read);
  Stub(p.Io.Write);
  p.Pci.Read = &ConfigRead;
  p.Pci.Write = &ConfigWrite;
  Stub(p.CopyMem);
  Stub(p.Map);
  Stub(p.Unmap);
  Stub(p.AllocateBuffer);
  Stub(p.FreeBuffer);
  Stub(p.Flush);
  p.GetLocation = &GetLocation;
  p.Attributes = &Attributes;
  Stub(p.GetBarAttributes);
  Stub(p.SetBarAttributes);
  // RomImage points into config_.rom, so that vector must stay unchanged while the protocol is in
  // use. With no ROM both fields stay zero from the value-initialised instance_.
  if (!config_.rom.empty()) {
    p.RomImage = config_.rom.data();
    p.RomSize = config_.rom.size();
  }
  instance_.Owner = this;
}

// Get and Supported answer through Result and ignore Attributes; Set, Enable and Disable do the
// reverse, so they accept a null Result.
EFI_STATUS EFIAPI PciDevice::Attributes(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation,
                                        UINT64 Attributes, UINT64 *Result) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  PciDevice *owner = reinterpret_cast<Instance *>(This)->Owner;
  constexpr uint64_t kSupported = EFI_PCI_DEVICE_ENABLE;
  switch (RawEnum(Operation)) {
    case EfiPciIoAttributeOperationGet:
    case EfiPciIoAttributeOperationSupported:
      if (Result == nullptr) return EFI_INVALID_PARAMETER;
      *Result = RawEnum(Operation) == EfiPciIoAttributeOperationGet ? owner->attributes_ : kSupported;
      return EFI_SUCCESS;
    case EfiPciIoAttributeOperationSet:
    case EfiPciIoAttributeOperationEnable:
    case EfiPciIoAttributeOperationDisable:
      // One unsupported bit refuses the whole request and leaves attributes_ as it was.
      if ((Attributes & ~kSupported) != 0) return EFI_UNSUPPORTED;
      // Starting with I/O and memory decoding on, a request for bus master ends with bus master
      // alone after Set, with all three after Enable, and with no change after Disable.
      if (RawEnum(Operation) == EfiPciIoAttributeOperationSet) owner->attributes_ = Attributes;
      if (RawEnum(Operation) == EfiPciIoAttributeOperationEnable) owner->attributes_ |= Attributes;
      if (RawEnum(Operation) == EfiPciIoAttributeOperationDisable) owner->attributes_ &= ~Attributes;
      owner->platform_.GetTrace().Add("pci", "PCI I/O Attributes of " + owner->label_ + " now " +
                                                 std::to_string(owner->attributes_));
      return EFI_SUCCESS;
    default:
      return EFI_INVALID_PARAMETER;
  }
}

bool PciDevice::Install() {
  EFI_STATUS status = platform_.BootServices()->InstallMultipleProtocolInterfaces(
      &handle_, &gEfiDevicePathProtocolGuid, path_.data(), &gEfiPciIoProtocolGuid, &instance_.Protocol, nullptr);
  if (!LabelInstalled(platform_, status, handle_, label_, "PCI function of " + label_)) {
    handle_ = nullptr;
    return false;
  }
  return true;
}

EFI_STATUS EFIAPI PciDevice::ConfigRead(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                                        UINTN Count, VOID *Buffer) {
  PciDevice *owner = reinterpret_cast<Instance *>(This)->Owner;
  const size_t unit = WidthBytes(Width);
  if (unit == 0 || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  // The end may equal the size: one 32-bit read at 0xFC ends at 256 and passes, two end at 260 and
  // get EFI_UNSUPPORTED.
  if (Offset % unit != 0 || uint64_t{Offset} + uint64_t{Count} * unit > owner->space_.size()) return EFI_UNSUPPORTED;
  std::memcpy(Buffer, owner->space_.data() + Offset, Count * unit);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PciDevice::ConfigWrite(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                                         UINTN Count, VOID *Buffer) {
  PciDevice *owner = reinterpret_cast<Instance *>(This)->Owner;
  const size_t unit = WidthBytes(Width);
  if (unit == 0 || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (Offset % unit != 0 || uint64_t{Offset} + uint64_t{Count} * unit > owner->space_.size()) return EFI_UNSUPPORTED;
  const uint8_t *in = static_cast<const uint8_t *>(Buffer);
  // Works per byte, so a 4-byte write at 0x0C changes 0x0C, 0x0D and 0x0F, keeps 0x0E and still
  // returns success.
  for (size_t i = 0; i < Count * unit; ++i) {
    const size_t at = Offset + i;
    // Identification registers and the header type are read-only.
    if (at < 4 || (at >= 8 && at < 12) || at == 0x0E) continue;
    owner->space_[at] = in[i];
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PciDevice::GetLocation(EFI_PCI_IO_PROTOCOL *This, UINTN *Segment, UINTN *Bus, UINTN *Device,
                                         UINTN *Function) {
  // All the pointers are checked before the first store, so a refused call leaves no output half
  // written.
  if (This == nullptr || Segment == nullptr || Bus == nullptr || Device == nullptr || Function == nullptr)
    return EFI_INVALID_PARAMETER;
  PciDevice *owner = reinterpret_cast<Instance *>(This)->Owner;
  *Segment = 0;
  *Bus = owner->config_.bus;
  *Device = owner->config_.device;
  *Function = owner->config_.function;
  return EFI_SUCCESS;
}

// A missing key keeps the value passed in c; class_code, bus and rom are not read here and stay as
// the caller set them. The limits fit the field types, so the casts lose nothing.
PciDevice::Config ScenarioPciLocation(const Node &n, PciDevice::Config c) {
  c.device = static_cast<uint8_t>(n.Unsigned("pci_device", c.device, 31));
  c.function = static_cast<uint8_t>(n.Unsigned("pci_function", c.function, 7));
  c.vendor_id = static_cast<uint16_t>(n.Unsigned("vendor_id", c.vendor_id, 0xFFFF));
  c.device_id = static_cast<uint16_t>(n.Unsigned("device_id", c.device_id, 0xFFFF));
  c.revision = static_cast<uint8_t>(n.Unsigned("revision", c.revision, 0xFF));
  return c;
}

}  // namespace hostsim
