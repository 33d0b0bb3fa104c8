// MebxProtocol: the ME BIOS extension (MEBx, the ME setup), and the
// readiness protocol whose installation tells that the MEBx may be launched.
#ifndef AMTBOOT_PLATFORM_AMT_MEBX_H
#define AMTBOOT_PLATFORM_AMT_MEBX_H

#include "platform/efi_types.h"

inline constexpr EFI_GUID gMebxProtocolGuid =
    EFI_GUID_INIT(0xA930F125, 0xC24E, 0x4E80, 0xAB, 0x2A, 0x10, 0x9C, 0x7F, 0x9C, 0x19, 0x53);

// Installed by another component; only its presence and the moment of its
// installation are used. Its interface is not read.
inline constexpr EFI_GUID gMebxReadinessProtocolGuid =
    EFI_GUID_INIT(0x2C9BCC51, 0x3E9D, 0x4EFE, 0x9B, 0xC3, 0xE5, 0x82, 0x3D, 0xE6, 0xF6, 0xC0);

typedef EFI_STATUS(EFIAPI *MEBX_OPERATION)(VOID);

// Neither operation takes arguments, not even the interface.
struct MebxProtocol {
  // Run before the management application is started.
  MEBX_OPERATION PrepareManagementApplication;
  VOID *Reserved1;
  VOID *Reserved2;
  VOID *Reserved3;
  VOID *Reserved4;
  // Runs the MEBx.
  MEBX_OPERATION Launch;
};
static_assert(__builtin_offsetof(MebxProtocol, PrepareManagementApplication) == 0, "slot 0");
static_assert(__builtin_offsetof(MebxProtocol, Launch) == 5 * sizeof(VOID *), "slot 5");

#endif
