// The dispatcher of the boot request that the ME handed over as ASF boot
// options: a storage-redirection boot (the AMT policy's query 2) or an ASF
// special command (force PXE, hard drive, CD/DVD).
#ifndef AMTBOOT_AMT_BOOT_ASF_DISPATCH_H
#define AMTBOOT_AMT_BOOT_ASF_DISPATCH_H

#include "platform/efi_types.h"

// Carries out the ME's boot request and returns when every attempted boot
// has returned (a boot that succeeds does not return). Called by
// AmtBootDispatch only when the AMT policy and the ASF boot options record
// are both present; runs at TPL_APPLICATION.
//
// With storage redirection requested, the redirection option is chosen in
// UEFI form and, when a legacy BIOS is present, in legacy form
// (SelectRedirectionOption); the screen is cleared, the space key injected
// (InjectSpaceKey) and the UEFI target booted, then the legacy one.
// Otherwise the screen is cleared and the special command is carried out:
// 0x01 BootNetworkByOemOrder, 0x02 and 0x03 BootFixedDiskByOemOrder, 0x05
// BootRemovableByOemOrder. The boot option list lives only for the call.
//   EFI_NOT_FOUND    no record loaded, or its sub-command is not
//                    ASF_BOOT_OPTIONS_PRESENT; nothing else done
//   EFI_UNSUPPORTED  redirection requested but no boot option list, or no
//                    redirection option in either form (the screen is then
//                    not cleared); or no redirection and a special command
//                    other than 0x01, 0x02, 0x03, 0x05 (after the screen
//                    was cleared)
//   otherwise        after the boots returned: EFI_SUCCESS when a legacy
//                    BIOS is present, else the failure of its look-up
[[nodiscard]] EFI_STATUS AsfBootDispatch();

#endif
