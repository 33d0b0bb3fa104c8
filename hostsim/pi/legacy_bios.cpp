#include "hostsim/pi/legacy_bios.h"

#include "hostsim/core/protocol_db.h"
#include "platform/protocols/pci_io.h"

namespace hostsim {

namespace {

template <class Fn>
struct NotModelled;

template <class R, class... Args>
struct NotModelled<R(EFIAPI *)(Args...)> {
  static R EFIAPI Call(Args...) {
    Platform::Current().ReportDefect(DefectKind::Other, "legacy BIOS member not modelled");
    if constexpr (sizeof(R) == sizeof(EFI_STATUS)) {
      return static_cast<R>(EFI_UNSUPPORTED);
    } else {
      return R{};
    }
  }
};

template <class Fn>
void Stub(Fn &slot) {
  slot = &NotModelled<Fn>::Call;
}

EFI_PCI_IO_PROTOCOL *PciIoOf(EFI_HANDLE handle) {
  VOID *interface = nullptr;
  if (EFI_ERROR(Platform::Current().BootServices()->HandleProtocol(handle, &gEfiPciIoProtocolGuid, &interface)))
    return nullptr;
  return static_cast<EFI_PCI_IO_PROTOCOL *>(interface);
}

}  // namespace

LegacyBiosModel::LegacyBiosModel(Platform &platform) : Component(platform) {
  Stub(protocol_.Int86);
  Stub(protocol_.FarCall86);
  protocol_.CheckPciRom = &CheckPciRomThunk;
  protocol_.InstallPciRom = &InstallPciRomThunk;
  Stub(protocol_.LegacyBoot);
  Stub(protocol_.UpdateKeyboardLedStatus);
  Stub(protocol_.GetBbsInfo);
  Stub(protocol_.ShadowAllLegacyOproms);
  Stub(protocol_.PrepareToBootEfi);
  Stub(protocol_.GetLegacyRegion);
  Stub(protocol_.CopyLegacyRegion);
  Stub(protocol_.BootUnconventionalDevice);
}

void LegacyBiosModel::Start() {
  EFI_HANDLE handle = nullptr;
  if (EFI_ERROR(platform_.BootServices()->InstallProtocolInterface(&handle, &gEfiLegacyBiosProtocolGuid,
                                                                    EFI_NATIVE_INTERFACE, &protocol_))) {
    platform_.ReportDefect(DefectKind::Other, "the legacy BIOS protocol could not be installed");
    return;
  }
  if (auto *db = platform_.Find<ProtocolDb>()) db->SetHandleLabel(handle, "legacy BIOS");
}

EFI_STATUS EFIAPI LegacyBiosModel::CheckPciRomThunk(EFI_LEGACY_BIOS_PROTOCOL *, EFI_HANDLE PciHandle,
                                                    VOID **RomImage, UINTN *RomSize, UINTN *Flags) {
  Platform &platform = Platform::Current();
  LegacyBiosModel *self = platform.Find<LegacyBiosModel>();
  ++self->check_calls_;
  EFI_PCI_IO_PROTOCOL *pci = PciIoOf(PciHandle);
  if (pci == nullptr) {
    platform.ReportDefect(DefectKind::InvalidArgument, "CheckPciRom: the handle has no PCI I/O");
    return EFI_INVALID_PARAMETER;
  }
  if (Flags == nullptr) return EFI_INVALID_PARAMETER;
  const bool has_rom = pci->RomImage != nullptr && pci->RomSize != 0;
  *Flags = has_rom ? ROM_FOUND : 0;
  if (RomImage != nullptr && *RomImage == nullptr && has_rom) *RomImage = pci->RomImage;
  if (RomSize != nullptr && has_rom) *RomSize = pci->RomSize;
  platform.GetTrace().Add("csm", std::string("CheckPciRom -> ") + (has_rom ? "EFI_SUCCESS" : "EFI_UNSUPPORTED"));
  return has_rom ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI LegacyBiosModel::InstallPciRomThunk(EFI_LEGACY_BIOS_PROTOCOL *, EFI_HANDLE PciHandle,
                                                      VOID **RomImage, UINTN *Flags, UINT8 *, UINT8 *, VOID **,
                                                      UINT32 *) {
  Platform &platform = Platform::Current();
  LegacyBiosModel *self = platform.Find<LegacyBiosModel>();
  if (Flags == nullptr) return EFI_INVALID_PARAMETER;
  EFI_PCI_IO_PROTOCOL *pci = PciIoOf(PciHandle);
  const bool given = RomImage != nullptr && *RomImage != nullptr;
  if (!given && (pci == nullptr || pci->RomImage == nullptr || pci->RomSize == 0)) {
    platform.ReportDefect(DefectKind::InvalidArgument, "InstallPciRom: no image given and the function has none");
    return EFI_UNSUPPORTED;
  }
  Install record{PciHandle, {}, !given};
  if (!given) {
    const uint8_t *rom = static_cast<const uint8_t *>(pci->RomImage);
    record.image.assign(rom, rom + pci->RomSize);
  }
  self->installs_.push_back(std::move(record));
  platform.GetTrace().Add("csm", std::string("InstallPciRom (") + (given ? "given image" : "own ROM") + ")");
  return EFI_SUCCESS;
}

}  // namespace hostsim
