// The boot logo protocol: tells the platform where the boot logo was drawn.
// Called with a NULL buffer and an empty rectangle, it takes the logo off
// the screen.
#ifndef AMTBOOT_PLATFORM_AMT_BOOT_LOGO_H
#define AMTBOOT_PLATFORM_AMT_BOOT_LOGO_H

#include "platform/efi_types.h"
#include "platform/protocols/graphics_output.h"

inline constexpr EFI_GUID gBootLogoProtocolGuid =
    EFI_GUID_INIT(0xCDEA2BD3, 0xFC25, 0x4C1C, 0xB9, 0x7C, 0xB3, 0x11, 0x86, 0x06, 0x49, 0x90);

struct BootLogoProtocol;

typedef EFI_STATUS(EFIAPI *BOOT_LOGO_SET_BOOT_LOGO)(BootLogoProtocol *This, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *BltBuffer,
                                                    UINTN DestinationX, UINTN DestinationY, UINTN Width,
                                                    UINTN Height);

struct BootLogoProtocol {
  BOOT_LOGO_SET_BOOT_LOGO SetBootLogo;
};
static_assert(__builtin_offsetof(BootLogoProtocol, SetBootLogo) == 0, "slot 0");

#endif
