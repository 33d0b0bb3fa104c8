// UEFI event groups: CreateEventEx with one of these GUIDs joins the group,
// and signalling any member signals them all.
#ifndef AMTBOOT_PLATFORM_EVENT_GROUPS_H
#define AMTBOOT_PLATFORM_EVENT_GROUPS_H

#include "platform/efi_types.h"

// Signalled by the boot manager right before it boots an option.
inline constexpr EFI_GUID gEfiEventReadyToBootGuid =
    EFI_GUID_INIT(0x7CE88FB3, 0x4BD7, 0x4679, 0x87, 0xA8, 0xA8, 0xD8, 0xDE, 0xE5, 0x0D, 0x2B);

inline constexpr EFI_GUID gEfiEventExitBootServicesGuid =
    EFI_GUID_INIT(0x27ABF055, 0xB1B8, 0x4C26, 0x80, 0x48, 0x74, 0x8F, 0x37, 0xBA, 0xA2, 0xDF);

inline constexpr EFI_GUID gEfiEventVirtualAddressChangeGuid =
    EFI_GUID_INIT(0x13FA7698, 0xC831, 0x49C7, 0x87, 0xEA, 0x8F, 0x43, 0xFC, 0xC2, 0x51, 0x96);

#endif
