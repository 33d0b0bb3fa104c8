#include "support/cmos.h"

#include "platform/hardware_io.h"

VOID CmosWrite(UINT8 Index, UINT8 Value) {
  IoWrite8(CMOS_BANK2_INDEX_PORT, Index);
  IoWrite8(CMOS_BANK2_DATA_PORT, Value);
}
