// EFI_COMPONENT_NAME_PROTOCOL: the older form of a driver's human-readable
// names, with ISO 639-2 language codes (three letters each, concatenated).
#ifndef AMTBOOT_PLATFORM_PROTOCOLS_COMPONENT_NAME_H
#define AMTBOOT_PLATFORM_PROTOCOLS_COMPONENT_NAME_H

#include "platform/efi_types.h"

inline constexpr EFI_GUID gEfiComponentNameProtocolGuid =
    EFI_GUID_INIT(0x107A772C, 0xD5E1, 0x11D4, 0x9A, 0x46, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D);

struct EFI_COMPONENT_NAME_PROTOCOL;

// The names returned belong to the driver; callers never free them.
typedef EFI_STATUS(EFIAPI *EFI_COMPONENT_NAME_GET_DRIVER_NAME)(EFI_COMPONENT_NAME_PROTOCOL *This, CHAR8 *Language,
                                                               CHAR16 **DriverName);
typedef EFI_STATUS(EFIAPI *EFI_COMPONENT_NAME_GET_CONTROLLER_NAME)(EFI_COMPONENT_NAME_PROTOCOL *This,
                                                                   EFI_HANDLE ControllerHandle,
                                                                   EFI_HANDLE ChildHandle, CHAR8 *Language,
                                                                   CHAR16 **ControllerName);

struct EFI_COMPONENT_NAME_PROTOCOL {
  EFI_COMPONENT_NAME_GET_DRIVER_NAME GetDriverName;
  EFI_COMPONENT_NAME_GET_CONTROLLER_NAME GetControllerName;
  CHAR8 *SupportedLanguages;
};
static_assert(__builtin_offsetof(EFI_COMPONENT_NAME_PROTOCOL, SupportedLanguages) == 0x10, "slot");
static_assert(sizeof(EFI_COMPONENT_NAME_PROTOCOL) == 0x18, "layout");

#endif
