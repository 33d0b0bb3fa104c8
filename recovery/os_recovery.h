// The OS recovery boot: finds the recovery environment on a GPT system
// partition or on an MBR disk with a labelled NTFS partition, and boots it.
#ifndef AMTBOOT_RECOVERY_OS_RECOVERY_H
#define AMTBOOT_RECOVERY_OS_RECOVERY_H

#include "platform/efi_types.h"

// TRUE when a GPT recovery volume or an MBR recovery disk is present (and
// records it for StartOsRecovery).
BOOLEAN IsOsRecoveryAvailable();

// Boots the recovery environment recorded by IsOsRecoveryAvailable; returns
// only when no recovery boot took place or every attempt came back.
VOID StartOsRecovery();

#endif
