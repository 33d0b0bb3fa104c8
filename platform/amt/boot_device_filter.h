// BootDeviceFilterProtocol: an optional platform filter over the devices the
// boot option enumeration lists. Its first function takes no interface
// pointer. A device is left out when the call succeeds and leaves Include
// FALSE; any other outcome keeps it.
#ifndef AMTBOOT_PLATFORM_AMT_BOOT_DEVICE_FILTER_H
#define AMTBOOT_PLATFORM_AMT_BOOT_DEVICE_FILTER_H

#include "platform/device_path.h"
#include "platform/efi_types.h"

inline constexpr EFI_GUID gBootDeviceFilterProtocolGuid =
    EFI_GUID_INIT(0xD37AA5CA, 0x8040, 0x46CC, 0x83, 0xAD, 0x57, 0x98, 0x89, 0x59, 0xCA, 0x6E);

typedef EFI_STATUS(EFIAPI *BOOT_DEVICE_FILTER)(EFI_DEVICE_PATH_PROTOCOL *DevicePath, BOOLEAN *Include);

struct BootDeviceFilterProtocol {
  BOOT_DEVICE_FILTER Filter;
};
static_assert(__builtin_offsetof(BootDeviceFilterProtocol, Filter) == 0, "slot 0");

#endif
