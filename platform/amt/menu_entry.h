// MenuEntry: an entry of the platform's boot menu, installed as the
// interface of a protocol of its own. The platform shows the string and runs
// the action when the user picks the entry.
#ifndef AMTBOOT_PLATFORM_AMT_MENU_ENTRY_H
#define AMTBOOT_PLATFORM_AMT_MENU_ENTRY_H

#include "platform/efi_types.h"
#include "platform/hii.h"

// Remote assistance (CIRA): "Start Intel(R) CIRA (F4)".
inline constexpr EFI_GUID gCiraMenuEntryProtocolGuid =
    EFI_GUID_INIT(0x86873C31, 0xF144, 0x411D, 0xA0, 0x88, 0xF9, 0x24, 0xA5, 0xE7, 0x9E, 0xC8);

// ME setup (MEBx): "ME Setup (F6)".
inline constexpr EFI_GUID gMebxMenuEntryProtocolGuid =
    EFI_GUID_INIT(0x0A1697A9, 0xD934, 0x48A9, 0x9C, 0x4D, 0xB5, 0xB4, 0xD6, 0xBF, 0x7E, 0x46);

typedef VOID(EFIAPI *MENU_ENTRY_ACTION)(VOID);

// Natural alignment of the UEFI x64 ABI.
struct MenuEntry {
  EFI_STRING_ID StringId;            // in the package list named by PackageListGuid
  const EFI_GUID *PackageListGuid;
  MENU_ENTRY_ACTION Action;
  BOOLEAN Enabled;
};
static_assert(__builtin_offsetof(MenuEntry, StringId) == 0, "layout");
static_assert(__builtin_offsetof(MenuEntry, PackageListGuid) == 8, "layout");
static_assert(__builtin_offsetof(MenuEntry, Action) == 16, "layout");
static_assert(__builtin_offsetof(MenuEntry, Enabled) == 24, "layout");
static_assert(sizeof(MenuEntry) == 32, "layout");

#endif
