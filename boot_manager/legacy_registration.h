// The boot manager's legacy entry points: the routine that boots a legacy
// (BBS) option and the routine run after a boot option refresh. The legacy
// boot code registers them at start-up; without them the boot manager boots
// no legacy option and the refresh adds none.
#ifndef AMTBOOT_BOOT_MANAGER_LEGACY_REGISTRATION_H
#define AMTBOOT_BOOT_MANAGER_LEGACY_REGISTRATION_H

#include "platform/efi_types.h"

// Makes BootLegacyOption the boot manager's legacy boot routine and
// RefreshLegacyBootOptions its post-refresh routine.
VOID RegisterLegacyBootRoutines();

#endif
