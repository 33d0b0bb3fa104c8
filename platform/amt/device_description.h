// DeviceDescriptionProtocol: a per-handle description that another driver
// wants shown for a device. The interface pointer is the description itself,
// a NUL-terminated UCS-2 string owned by that driver.
#ifndef AMTBOOT_PLATFORM_AMT_DEVICE_DESCRIPTION_H
#define AMTBOOT_PLATFORM_AMT_DEVICE_DESCRIPTION_H

#include "platform/efi_types.h"

inline constexpr EFI_GUID gDeviceDescriptionProtocolGuid =
    EFI_GUID_INIT(0xD5937F45, 0x40A6, 0x4A0E, 0x88, 0xE3, 0xF6, 0xF2, 0x43, 0x22, 0x83, 0xE6);

#endif
