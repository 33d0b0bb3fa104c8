// The words of the boot manager's decision records (services/debug.h): why
// an option is not booted, as a fleet engineer reads it. Only the builds
// that keep the debug messages have these texts.
#ifndef AMTBOOT_BOOT_MANAGER_DECISION_TEXT_H
#define AMTBOOT_BOOT_MANAGER_DECISION_TEXT_H

#include "boot_manager/boot_permission.h"
#include "platform/efi_types.h"

#if defined(AMTBOOT_DEBUG_MESSAGES) && AMTBOOT_DEBUG_MESSAGES
// "USB boot is off in QV_BootOptions", ...; never null.
const CHAR16 *BootRefusalText(BootRefusal Refusal);
#endif

#endif
