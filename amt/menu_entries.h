// The two entries this driver offers the platform's boot menu: remote
// assistance (CIRA, string 2 of the driver's package list) and ME setup
// (MEBx, string 3). Each is a MenuEntry record (platform/amt/menu_entry.h),
// zero-filled pool, installed as the interface of its own protocol on a new
// handle; it stays installed for the life of the boot (the platform reads
// it), so it is never freed once installed.
//
// Called by start-up at the dispatcher's TPL.
#ifndef AMTBOOT_AMT_MENU_ENTRIES_H
#define AMTBOOT_AMT_MENU_ENTRIES_H

#include "platform/efi_types.h"

// String identifiers in the driver's package list (core/strings).
#define MENU_ENTRY_STRING_CIRA 2u  // "Start Intel® CIRA (F4)"
#define MENU_ENTRY_STRING_MEBX 3u  // "ME Setup (F6)"

// Installs the CIRA entry (gCiraMenuEntryProtocolGuid, action RequestCira).
// Start-up calls it only when CiraAllowed is non-zero.
//   EFI_SUCCESS           installed on a new handle
//   EFI_OUT_OF_RESOURCES  the pool refused the record
//   otherwise             the install's failure (the record is freed)
[[nodiscard]] EFI_STATUS InstallCiraMenuEntry();

// Installs the MEBx entry (gMebxMenuEntryProtocolGuid, action RequestMebx).
// Same statuses.
[[nodiscard]] EFI_STATUS InstallMebxMenuEntry();

#endif
