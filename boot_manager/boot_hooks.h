// The routines that start-up hands the boot manager, in one record: the
// boot of a legacy (BBS) option, the routine run after every boot option
// refresh (the legacy refresh), and the pre-boot authentication run before
// a local disk option boots (it starts the recovery boot). They live above
// the boot manager; without them the boot manager boots no legacy option,
// the refresh adds none and no authentication runs.
#ifndef AMTBOOT_BOOT_MANAGER_BOOT_HOOKS_H
#define AMTBOOT_BOOT_MANAGER_BOOT_HOOKS_H

#include "boot_manager/boot_execution.h"
#include "boot_manager/refresh.h"
#include "platform/efi_types.h"

struct BootHooks {
  LEGACY_BOOT_ROUTINE LegacyBoot = nullptr;
  POST_REFRESH_ROUTINE PostRefresh = nullptr;
  PREBOOT_AUTH_ROUTINE PrebootAuth = nullptr;
};

// Makes Hooks the boot manager's routines (a null member: none). Start-up
// calls it; the record is kept for the boot.
VOID RegisterBootHooks(const BootHooks &Hooks);

// The record registered last (all null before).
const BootHooks &RegisteredBootHooks();

#endif
