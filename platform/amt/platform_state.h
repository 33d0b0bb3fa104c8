// The platform state protocol: a 32-bit state that a BitLocker boot switches
// to 2 and back. Neither member takes an interface pointer.
#ifndef AMTBOOT_PLATFORM_AMT_PLATFORM_STATE_H
#define AMTBOOT_PLATFORM_AMT_PLATFORM_STATE_H

#include "platform/efi_types.h"

inline constexpr EFI_GUID gPlatformStateProtocolGuid =
    EFI_GUID_INIT(0x1759F9A6, 0x8B86, 0x42FB, 0xBC, 0xBF, 0xEA, 0x98, 0x71, 0xBF, 0xAE, 0x49);

// The state installed while a disk with a BitLocker volume boots.
#define PLATFORM_STATE_BITLOCKER_BOOT 2u

typedef EFI_STATUS(EFIAPI *PLATFORM_STATE_GET)(UINT32 *State);
typedef EFI_STATUS(EFIAPI *PLATFORM_STATE_SET)(UINT32 *State);

struct PlatformStateProtocol {
  PLATFORM_STATE_GET GetState;
  PLATFORM_STATE_SET SetState;
};
static_assert(__builtin_offsetof(PlatformStateProtocol, SetState) == sizeof(VOID *), "slot 1");

#endif
