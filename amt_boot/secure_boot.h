// The secure boot switch around a storage-redirection boot.
//
// A redirection boot may need secure boot off. When the ME requests one
// while secure boot is on (and the policy does not let it stay on), the
// platform's switch "SecureBootEnable" is turned off, the marker
// "RestoreBootSettings" remembers that this driver did it, and the machine
// restarts. On a later boot without the request (or with the policy letting
// secure boot stay on) the switch goes back on, the marker goes, and the
// machine restarts again. Secure boot switched off without the marker (by
// the setup program) is left alone.
#ifndef AMTBOOT_AMT_BOOT_SECURE_BOOT_H
#define AMTBOOT_AMT_BOOT_SECURE_BOOT_H

#include "platform/efi_types.h"

// Runs once per boot, from AmtRefresh right after the ASF boot options were
// first loaded. Returns EFI_SUCCESS whenever it returns; it does not return
// when it switches and resets the machine (cold reset). A missing or
// unreadable "SecureBootEnable" (of a size other than 1 byte included)
// disables the step. When the switch cannot be written the machine is not
// reset (it would only find the same setting and reset again on every
// boot). Switching back on, the switch is written before the marker goes
// (that delete is not examined); switching off, the marker is written before
// the switch: when the marker cannot be written nothing else is, and when
// the switch then cannot be, the marker is deleted again. So a power loss
// between the two never leaves secure boot off without the marker; a marker
// found while secure boot is on (a switch or a restore cut short) is
// deleted, and nothing else happens.
//
// (Secure boot off without the marker is the setup program's setting and is
// left alone; a false marker kept would switch it back on.)
[[nodiscard]] EFI_STATUS RestoreSecureBootSettings();

#endif
