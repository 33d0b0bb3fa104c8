// The platform mode protocol, asked by the platform request predicate. Its
// first operation takes only a pointer to a 32-bit mode value (preset by the
// caller) and stores the current mode there.
#ifndef AMTBOOT_PLATFORM_AMT_PLATFORM_MODE_H
#define AMTBOOT_PLATFORM_AMT_PLATFORM_MODE_H

#include "platform/efi_types.h"

inline constexpr EFI_GUID gPlatformModeProtocolGuid =
    EFI_GUID_INIT(0xEAF1359E, 0x6C1E, 0x4D1D, 0xAA, 0x77, 0x79, 0x6D, 0xDC, 0x88, 0x27, 0xD9);

// The value the caller presets, and the answer that confirms a request.
#define PLATFORM_MODE_QUERY_PRESET 5u
#define PLATFORM_MODE_REQUEST 1u

typedef EFI_STATUS(EFIAPI *PLATFORM_MODE_GET)(UINT32 *Mode);

struct PlatformModeProtocol {
  PLATFORM_MODE_GET GetMode;
};
static_assert(__builtin_offsetof(PlatformModeProtocol, GetMode) == 0, "slot 0");

#endif
