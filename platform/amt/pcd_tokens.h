// The platform configuration (PCD) tokens this system reads and writes.
// Dynamic tokens are Boolean tokens of the dynamic PCD protocol, by number;
// dynamic-ex tokens go through EFI_PCD_PROTOCOL with their token space.
#ifndef AMTBOOT_PLATFORM_AMT_PCD_TOKENS_H
#define AMTBOOT_PLATFORM_AMT_PCD_TOKENS_H

#include "platform/efi_types.h"

// Dynamic Boolean tokens.
#define PCD_TOKEN_UPDATE_MEMORY_TYPE_INFORMATION 19u  // before a boot-category option
#define PCD_TOKEN_BITLOCKER_PLATFORM_STATE 321u       // switch the platform state for a BitLocker boot
#define PCD_TOKEN_BITLOCKER_USB_CONNECTED 323u        // USB host controllers connected for a BitLocker boot
#define PCD_TOKEN_RECOVERY_AUTH_GATE 324u             // suppresses the recovery cold reset; gates the
                                                      // not-found pre-boot message
#define PCD_TOKEN_AMT_POLICY_QUERY10 337u             // set when policy query 10 answered TRUE at start-up
#define PCD_TOKEN_USB_REDIRECTION_PORT 338u           // the USB filter admitted the redirection port

// Dynamic-ex Boolean token: the reset after a memory type information change
// is allowed.
inline constexpr EFI_GUID gMemoryTypeResetTokenSpaceGuid =
    EFI_GUID_INIT(0xB3351379, 0x4F3D, 0x406E, 0x92, 0x4D, 0x8E, 0x5B, 0x68, 0x67, 0x33, 0x60);
#define PCD_TOKEN_MEMORY_TYPE_RESET 2u

// Dynamic-ex Boolean token: TRUE while the pre-boot authentication
// application runs.
inline constexpr EFI_GUID gPrebootAuthTokenSpaceGuid =
    EFI_GUID_INIT(0x3D91B1E8, 0xAE2D, 0x4EB9, 0x89, 0xAE, 0x26, 0x89, 0x56, 0x66, 0x45, 0xD1);
#define PCD_TOKEN_PREBOOT_AUTH_RUNNING 0x20000022u

#endif
