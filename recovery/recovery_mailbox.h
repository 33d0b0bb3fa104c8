// The recovery mailbox in the legacy BIOS region: the armed byte and the
// recovery partition's start block that the platform's legacy BIOS reads
// when it boots an MBR recovery disk. The region is write-protected; every
// change is made between an Unlock and a Lock of EFI_LEGACY_REGION2_PROTOCOL.
#ifndef AMTBOOT_RECOVERY_RECOVERY_MAILBOX_H
#define AMTBOOT_RECOVERY_RECOVERY_MAILBOX_H

#include "platform/efi_types.h"

// The write-protected range the mailbox lies in, and the mailbox's fields
// within it. Nothing outside the range is ever written.
#define RECOVERY_MAILBOX_REGION_BASE 0xF8000u
#define RECOVERY_MAILBOX_REGION_SIZE 0x85u
#define RECOVERY_MAILBOX_ARMED_OFFSET 0x7Au  // 1 = armed
#define RECOVERY_MAILBOX_START_OFFSET 0x7Bu  // 32-bit little-endian start block
#define RECOVERY_MAILBOX_NO_PARTITION 0xFFFFFFFFu

#define RECOVERY_MAILBOX_RESET 0u  // start 0xFFFFFFFF, not armed
#define RECOVERY_MAILBOX_SET 1u    // start = Value
#define RECOVERY_MAILBOX_ARM 2u    // armed when a start is set

// Unlocks the region, makes the change of Operation and locks it again.
//   the Unlock failure     nothing changed
//   EFI_INVALID_PARAMETER  another Operation: the mailbox is reset
//   otherwise              the Lock status
// EFI_NOT_FOUND when the platform has no legacy region protocol.
[[nodiscard]] EFI_STATUS SetRecoveryMailbox(UINT32 Operation, UINT32 Value);

#endif
