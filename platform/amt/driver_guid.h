// This driver's own identifier: the GUID its string packages are registered
// under and the caller identity it gives platform components that ask.
#ifndef AMTBOOT_PLATFORM_AMT_DRIVER_GUID_H
#define AMTBOOT_PLATFORM_AMT_DRIVER_GUID_H

#include "platform/efi_types.h"

// {D77C900D-A1C7-41C5-B989-0C3D37FCA432}
inline constexpr EFI_GUID gAmtBootDriverGuid =
    EFI_GUID_INIT(0xD77C900D, 0xA1C7, 0x41C5, 0xB9, 0x89, 0x0C, 0x3D, 0x37, 0xFC, 0xA4, 0x32);

#endif
