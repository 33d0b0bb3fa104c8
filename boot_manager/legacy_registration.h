// The boot manager's legacy entry points: the routine that boots a legacy
// (BBS) option and the routine run after a boot option refresh. Start-up
// registers the legacy boot code's routines here; without them the boot
// manager boots no legacy option and the refresh adds none.
#ifndef AMTBOOT_BOOT_MANAGER_LEGACY_REGISTRATION_H
#define AMTBOOT_BOOT_MANAGER_LEGACY_REGISTRATION_H

#include "boot_manager/boot_execution.h"
#include "boot_manager/refresh.h"
#include "platform/efi_types.h"

// Makes Boot the boot manager's legacy boot routine and Refresh its
// post-refresh routine.
VOID RegisterLegacyBootRoutines(LEGACY_BOOT_ROUTINE Boot, POST_REFRESH_ROUTINE Refresh);

#endif
