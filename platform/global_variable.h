// The EFI global variable namespace and the names of the architectural
// variables this system reads or writes under it.
#ifndef AMTBOOT_PLATFORM_GLOBAL_VARIABLE_H
#define AMTBOOT_PLATFORM_GLOBAL_VARIABLE_H

#include "platform/efi_types.h"

inline constexpr EFI_GUID gEfiGlobalVariableGuid =
    EFI_GUID_INIT(0x8BE4DF61, 0x93CA, 0x11D2, 0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C);

#define EFI_BOOT_ORDER_VARIABLE_NAME u"BootOrder"
#define EFI_DRIVER_ORDER_VARIABLE_NAME u"DriverOrder"
#define EFI_BOOT_NEXT_VARIABLE_NAME u"BootNext"
#define EFI_BOOT_CURRENT_VARIABLE_NAME u"BootCurrent"
#define EFI_CON_IN_VARIABLE_NAME u"ConIn"
#define EFI_CON_OUT_VARIABLE_NAME u"ConOut"
#define EFI_ERR_OUT_VARIABLE_NAME u"ErrOut"
#define EFI_CON_IN_DEV_VARIABLE_NAME u"ConInDev"
#define EFI_CON_OUT_DEV_VARIABLE_NAME u"ConOutDev"
#define EFI_ERR_OUT_DEV_VARIABLE_NAME u"ErrOutDev"
#define EFI_PLATFORM_LANG_VARIABLE_NAME u"PlatformLang"
#define EFI_PLATFORM_LANG_CODES_VARIABLE_NAME u"PlatformLangCodes"
#define EFI_SECURE_BOOT_MODE_NAME u"SecureBoot"

#endif
