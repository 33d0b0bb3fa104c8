// EFI_COMPONENT_NAME2_PROTOCOL: a driver's human-readable names, with RFC
// 4646 language tags separated by ';'.
#ifndef AMTBOOT_PLATFORM_PROTOCOLS_COMPONENT_NAME2_H
#define AMTBOOT_PLATFORM_PROTOCOLS_COMPONENT_NAME2_H

#include "platform/efi_types.h"

// Declares the name lookup that a driver offers under its own GUID, for itself and for the
// controllers it manages. Its three slots match those of EFI_COMPONENT_NAME_PROTOCOL, but the
// language strings follow another format, so the two tables must not be swapped.
inline constexpr EFI_GUID gEfiComponentName2ProtocolGuid =
    EFI_GUID_INIT(0x6A7A5CFF, 0xE8D9, 0x4F70, 0xBA, 0xDA, 0x75, 0xAB, 0x30, 0x25, 0xCE, 0x14);

struct EFI_COMPONENT_NAME2_PROTOCOL;

// The names returned belong to the driver; callers never free them.
typedef EFI_STATUS(EFIAPI *EFI_COMPONENT_NAME2_GET_DRIVER_NAME)(EFI_COMPONENT_NAME2_PROTOCOL *This,
                                                                CHAR8 *Language, CHAR16 **DriverName);
// ChildHandle is NULL when the name of the controller itself is wanted, rather than that of a
// child the driver created on it.
typedef EFI_STATUS(EFIAPI *EFI_COMPONENT_NAME2_GET_CONTROLLER_NAME)(EFI_COMPONENT_NAME2_PROTOCOL *This,
                                                                    EFI_HANDLE ControllerHandle,
                                                                    EFI_HANDLE ChildHandle, CHAR8 *Language,
                                                                    CHAR16 **ControllerName);

struct EFI_COMPONENT_NAME2_PROTOCOL {
  EFI_COMPONENT_NAME2_GET_DRIVER_NAME GetDriverName;
  EFI_COMPONENT_NAME2_GET_CONTROLLER_NAME GetControllerName;
  CHAR8 *SupportedLanguages;
};
// Two eight-byte function pointers come first, hence 0x10.
static_assert(__builtin_offsetof(EFI_COMPONENT_NAME2_PROTOCOL, SupportedLanguages) == 0x10, "slot");
static_assert(sizeof(EFI_COMPONENT_NAME2_PROTOCOL) == 0x18, "layout");

#endif
