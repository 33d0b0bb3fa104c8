// The platform boot hook table: console paths and entry points this driver
// gives the platform's boot code.
#ifndef AMTBOOT_AMT_HOOK_TABLE_H
#define AMTBOOT_AMT_HOOK_TABLE_H

#include "platform/efi_types.h"

// Fills the platform's hook table at start-up. Does nothing when the
// platform publishes no hook table.
VOID FillPlatformHookTable();

#endif
