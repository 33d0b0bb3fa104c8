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
// disables the step. When the switch itself cannot be written, nothing else
// is written and the machine is not reset (it would only find the same
// setting and reset again on every boot); the marker's own write and delete
// are not examined.
[[nodiscard]] EFI_STATUS RestoreSecureBootSettings();

#endif
