/*
 * Selects a register, then moves its byte; another index write in between would redirect the data
 * access.
 */
#include "support/cmos.h"

#include "platform/hardware_io.h"

VOID CmosWrite(UINT8 Index, UINT8 Value) {
  IoWrite8(CMOS_BANK2_INDEX_PORT, Index);
  IoWrite8(CMOS_BANK2_DATA_PORT, Value);
}

UINT8 CmosRead(UINT8 Index) {
  IoWrite8(CMOS_BANK2_INDEX_PORT, Index);
  return IoRead8(CMOS_BANK2_DATA_PORT);
}
