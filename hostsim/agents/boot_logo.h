// The boot logo protocol {CDEA2BD3-FC25-4C1C-B97C-B31186064990}: the
// platform is told where the boot logo lies on the screen; a NULL buffer
// with an empty rectangle takes the logo off. Every call is recorded and
// traced; the logo counts as shown until such a call. A This pointer other
// than the protocol's own, or a buffer with an empty rectangle, is a defect
// of the caller (EFI_INVALID_PARAMETER).
//
// Scenario member "boot_logo": {}; absent, the platform has none.
#ifndef AMTBOOT_HOSTSIM_AGENTS_BOOT_LOGO_H
#define AMTBOOT_HOSTSIM_AGENTS_BOOT_LOGO_H

#include <vector>

#include "hostsim/core/platform.h"
#include "hostsim/config/build_context.h"
#include "platform/amt/boot_logo.h"

namespace hostsim {

struct BuildContext;

struct BootLogoCall {
  bool has_buffer = false;
  UINTN x = 0, y = 0, width = 0, height = 0;
};

class BootLogo : public Component {
 public:
  explicit BootLogo(Platform &platform);
  void Start() override;

  const std::vector<BootLogoCall> &Calls() const { return calls_; }
  bool LogoShown() const { return shown_; }
  BootLogoProtocol *Interface() { return &protocol_; }

 private:
  static EFI_STATUS EFIAPI SetBootLogoThunk(BootLogoProtocol *This, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *BltBuffer,
                                            UINTN DestinationX, UINTN DestinationY, UINTN Width, UINTN Height);

  BootLogoProtocol protocol_{};
  EFI_HANDLE handle_ = nullptr;
  std::vector<BootLogoCall> calls_;
  bool shown_ = true;
};

void ConfigureBootLogo(const Node &description, Platform *platform, const BuildContext &context);

}  // namespace hostsim

#endif
