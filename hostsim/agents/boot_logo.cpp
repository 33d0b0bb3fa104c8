#include "hostsim/agents/boot_logo.h"

#include "hostsim/core/protocol_db.h"
#include "hostsim/config/build_context.h"

namespace hostsim {

BootLogo::BootLogo(Platform &platform) : Component(platform) { protocol_.SetBootLogo = &SetBootLogoThunk; }

void BootLogo::Start() {
  InstallAndLabel(platform_, &handle_, {{&gBootLogoProtocolGuid, &protocol_}}, "boot logo", "the boot logo protocol");
}

EFI_STATUS EFIAPI BootLogo::SetBootLogoThunk(BootLogoProtocol *This, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *BltBuffer,
                                             UINTN DestinationX, UINTN DestinationY, UINTN Width, UINTN Height) {
  Platform &platform = Platform::Current();
  BootLogo *self = platform.Find<BootLogo>();
  // A platform without this component answers EFI_UNSUPPORTED and reports no defect.
  if (self == nullptr) return EFI_UNSUPPORTED;
  if (This != &self->protocol_) {
    platform.ReportDefect(DefectKind::InvalidArgument, "SetBootLogo with a This that is not the boot logo protocol");
    return EFI_INVALID_PARAMETER;
  }
  // The rectangle is checked just when there is a buffer: a 0 by 0 call with a null buffer passes
  // and takes the logo off, while the same size with a buffer is refused.
  if (BltBuffer != nullptr && (Width == 0 || Height == 0)) {
    platform.ReportDefect(DefectKind::InvalidArgument, "SetBootLogo with a logo buffer and an empty rectangle");
    return EFI_INVALID_PARAMETER;
  }
  // Reached after both checks, so a refused call changes neither the list nor the shown flag.
  self->calls_.push_back({BltBuffer != nullptr, DestinationX, DestinationY, Width, Height});
  self->shown_ = BltBuffer != nullptr;
  platform.GetTrace().Add("console", self->shown_ ? "boot logo placed at " + std::to_string(DestinationX) + "," +
                                                        std::to_string(DestinationY)
                                                  : "boot logo taken off the screen");
  return EFI_SUCCESS;
}

void ConfigureBootLogo(const Node &node, Platform *platform, const BuildContext &) {
  node.OnlyKeys({});
  if (platform != nullptr) platform->Add<BootLogo>();
}

}  // namespace hostsim
