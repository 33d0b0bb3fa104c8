// The dispatcher of the boot request that the ME handed over as ASF boot
// options: a storage-redirection boot or an ASF special command (force PXE,
// hard drive, CD/DVD).
#ifndef AMTBOOT_AMT_BOOT_ASF_DISPATCH_H
#define AMTBOOT_AMT_BOOT_ASF_DISPATCH_H

#include "platform/efi_types.h"

// Carries out the ME's boot request; returns when every attempted boot has
// returned. Called by AmtBootDispatch only when the AMT policy and the ASF
// boot options record are both present.
//   EFI_UNSUPPORTED  no request this driver can carry out
[[nodiscard]] EFI_STATUS AsfBootDispatch();

#endif
