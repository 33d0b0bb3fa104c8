// The second CMOS bank (index port 0x72, data port 0x73).
#ifndef AMTBOOT_SUPPORT_CMOS_H
#define AMTBOOT_SUPPORT_CMOS_H

#include "platform/efi_types.h"

#define CMOS_BANK2_INDEX_PORT ((UINT16)0x72)
#define CMOS_BANK2_DATA_PORT ((UINT16)0x73)

// Writes Value to register Index of the second bank: Index to port 0x72,
// then Value to port 0x73.
VOID CmosWrite(UINT8 Index, UINT8 Value);

// Reads register Index of the second bank: Index to port 0x72, then the
// value from port 0x73.
UINT8 CmosRead(UINT8 Index);

#endif
