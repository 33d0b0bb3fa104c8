// The task priority level the caller runs at.
#ifndef AMTBOOT_SUPPORT_TPL_H
#define AMTBOOT_SUPPORT_TPL_H

#include "platform/efi_types.h"
#include "platform/firmware.h"

// The current TPL, learnt by raising to TPL_HIGH_LEVEL and restoring at once
// (the boot services have no call that only reads it).
inline EFI_TPL CurrentTpl() {
  const EFI_TPL current = BS()->RaiseTPL(TPL_HIGH_LEVEL);
  BS()->RestoreTPL(current);
  return current;
}

#endif
