// The pre-boot authentication launch that runs before a local disk option
// boots.
#ifndef AMTBOOT_PREBOOT_AUTH_PREBOOT_AUTH_H
#define AMTBOOT_PREBOOT_AUTH_PREBOOT_AUTH_H

#include "platform/efi_types.h"

// Runs the pre-boot authentication application when it is installed and
// was asked for, and acts on its result.
VOID RunPrebootAuthentication();

#endif
