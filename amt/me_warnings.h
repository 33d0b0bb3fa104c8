// Warnings about unusual management engine states, shown before the boot
// goes on: a machine still in manufacturing state, the ME temporarily
// disabled, the security override jumper (HDA_SDO), the flash-protection
// override (HMRFPO). The platform's boot code reaches this through its hook
// table.
#ifndef AMTBOOT_AMT_ME_WARNINGS_H
#define AMTBOOT_AMT_ME_WARNINGS_H

#include "platform/efi_types.h"

// Reads the ME firmware status register of bus 0 device 0x16 function 0
// through the PCI configuration window (its hand-off block copy when the
// function is hidden, its device ID reading 0xFFFF) and prints the warnings
// that the status calls for on ConOut, each ending in a carriage return;
// between two warnings a line feed, so the second goes on the next row.
// With the security override jumper in place and no ME unlock policy that
// allows it, the machine is powered off after five seconds
// (ResetSystem EfiResetShutdown; this does not return then).
// Prints nothing when the status is 0, or the function is hidden and no
// copy was handed off.
// Returns EFI_NOT_FOUND always: the platform's boot code goes on with its
// own handling. Called by the platform at TPL_APPLICATION or TPL_CALLBACK.
[[nodiscard]] EFI_STATUS EFIAPI HookMeStateWarnings();

#endif
