// Self-encrypting drives with locking enabled: the recovery boot goes ahead
// only after one cold reset, which the non-volatile marker "F11ColdReset"
// carries across.
#ifndef AMTBOOT_RECOVERY_LOCKED_DRIVE_H
#define AMTBOOT_RECOVERY_LOCKED_DRIVE_H

#include "platform/efi_types.h"

#define RECOVERY_COLD_RESET_VARIABLE u"F11ColdReset"
#define RECOVERY_COLD_RESET_ATTRIBUTES (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS)

// Whether "F11ColdReset" can be read (a GetVariable of one byte succeeds).
BOOLEAN IsColdResetMarkerPresent();

// Reads a TCG Level 0 discovery response of Size bytes (what the drive
// transferred). FALSE when the response cannot be taken as one: shorter than
// its 48-byte header, or shorter than the length its header claims (the
// 32-bit big-endian length of the data after that field). Otherwise TRUE,
// and *Locked tells whether the response reaches the locking feature's
// flags (byte 68) within both sizes, the high nibble of byte 66 is 1 and the
// flags have locking supported and locking enabled set.
BOOLEAN ReadDiscoveryVerdict(const UINT8 *Response, UINTN Size, BOOLEAN *Locked);

// Asks every drive with EFI_STORAGE_SECURITY_COMMAND_PROTOCOL for its Level 0
// discovery; a locked drive is present when any drive's response says that
// locking is enabled (drives that answer unlocked, or whose request fails,
// do not clear that). With one: deletes "F11ColdReset" when it exists,
// else (unless PCD token 324 is TRUE) writes it and resets the machine cold.
VOID ResetForLockedDrive();

#endif
