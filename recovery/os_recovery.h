// The OS recovery boot: finds the recovery environment on a GPT system
// partition or on an MBR disk with a labelled NTFS partition, and boots it.
//
// The searches record what they found in two volatile variables under the
// maker's vendor GUID, "Gpt_OS_Recovery_Handle" (a file system handle) and
// "Mbr_OS_Recovery_Handle" (a Block I/O handle), each the 8-byte handle
// value; StartOsRecovery reads them back within the same boot. A value read
// back is used only when the protocol database lists it as a handle that
// carries the expected protocol: anyone with boot-service access can write
// those variables.
#ifndef AMTBOOT_RECOVERY_OS_RECOVERY_H
#define AMTBOOT_RECOVERY_OS_RECOVERY_H

#include "platform/efi_types.h"

#define GPT_RECOVERY_HANDLE_VARIABLE u"Gpt_OS_Recovery_Handle"
#define MBR_RECOVERY_HANDLE_VARIABLE u"Mbr_OS_Recovery_Handle"
#define RECOVERY_HANDLE_ATTRIBUTES EFI_VARIABLE_BOOTSERVICE_ACCESS
// Written just before the legacy boot of an MBR recovery disk (one byte 0).
#define RECOVERY_REQUEST_VARIABLE u"F11RequestVar"
#define RECOVERY_REQUEST_ATTRIBUTES (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)

// The two loaders of a GPT recovery volume, as file paths from its root.
#define RECOVERY_MAKER_LOADER u"EFI\\QV\\SystemRecovery\\bootmgfw.efi"
#define RECOVERY_WINDOWS_LOADER u"EFI\\Microsoft\\Boot\\bootmgfw.efi"
// The load options the Windows boot manager is started with, NUL included.
#define RECOVERY_BCD_OPTIONS u" /RecoveryBCD"
#define RECOVERY_BCD_OPTIONS_SIZE 28u

// TRUE when a GPT recovery volume or an MBR recovery disk is present (and
// records it for StartOsRecovery). When "F11ColdReset" is present (a
// recovery interrupted by the cold reset of a locked drive), the recovery is
// started from here first.
BOOLEAN IsOsRecoveryAvailable();

// Boots the recovery environment recorded by IsOsRecoveryAvailable; returns
// only when no recovery boot took place or every attempt came back. Clears
// the platform request bit of CMOS register 0x6B and runs
// ResetForLockedDrive first (which may reset the machine). Its boots ask to
// skip the pre-boot authentication (BootRequest): the recovery boot is what
// the authentication asked for.
VOID StartOsRecovery();

// The handle value stored in the variable Name, when the protocol database
// lists it among the handles carrying Protocol; 0 otherwise (no variable, a
// variable that is not 8 bytes, or a value that is no such handle). The
// value is compared, never dereferenced.
EFI_HANDLE ReadRecoveryHandle(const CHAR16 *Name, const EFI_GUID *Protocol);

// Boots RECOVERY_MAKER_LOADER on Handle's volume through the driver's
// loader record.
//   EFI_NOT_STARTED        Handle is null
//   EFI_INVALID_PARAMETER  no path for the file on Handle
//   EFI_LOAD_ERROR         the boot came back (its status is in the record)
//   otherwise              the record could not be built
[[nodiscard]] EFI_STATUS BootRecoveryLoader(EFI_HANDLE Handle);

// Boots RECOVERY_WINDOWS_LOADER on Handle's volume with the load options
// RECOVERY_BCD_OPTIONS through the driver's BCD record; the same results.
[[nodiscard]] EFI_STATUS BootRecoveryBcd(EFI_HANDLE Handle);

#endif
