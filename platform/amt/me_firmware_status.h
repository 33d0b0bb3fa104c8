// The ME firmware status register (HFS) of the ME host interface function,
// bus 0 device 0x16 function 0, and its fields.
#ifndef AMTBOOT_PLATFORM_AMT_ME_FIRMWARE_STATUS_H
#define AMTBOOT_PLATFORM_AMT_ME_FIRMWARE_STATUS_H

#include "platform/efi_types.h"

#define ME_PCI_DEVICE 0x16u
#define ME_PCI_FUNCTION_HECI 0u
#define ME_PCI_FUNCTION_IDE_REDIRECTION 2u
#define ME_PCI_FUNCTION_SOL 3u

// Configuration offset of the status register.
#define ME_FIRMWARE_STATUS_OFFSET 0x40u

// Register fields.
#define ME_FS_CURRENT_STATE(s) ((s) & 0x0Fu)
#define ME_FS_MANUFACTURING_MODE 0x00000010u
#define ME_FS_ERROR_CODE(s) (((s) >> 12) & 0x0Fu)
#define ME_FS_OPERATION_MODE(s) (((s) >> 16) & 0x0Fu)

// Operation modes that carry a warning.
#define ME_OPERATION_MODE_SOFT_TEMPORARY_DISABLE 3u
#define ME_OPERATION_MODE_SECURITY_OVERRIDE 4u  // the HDA_SDO jumper
#define ME_OPERATION_MODE_HMRFPO 5u             // flash-protection override

#endif
