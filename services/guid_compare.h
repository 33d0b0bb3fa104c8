// GUID equality as the driver's look-ups compare: the 16 bytes as two
// 64-bit halves, read unaligned (GUIDs inside hand-off blocks and tables
// need not be aligned).
#ifndef AMTBOOT_SERVICES_GUID_COMPARE_H
#define AMTBOOT_SERVICES_GUID_COMPARE_H

#include "platform/efi_types.h"
#include "platform/unaligned.h"

inline BOOLEAN GuidEquals(const VOID *A, const VOID *B) {
  const UINT8 *a = (const UINT8 *)A;
  const UINT8 *b = (const UINT8 *)B;
  return ReadUnaligned64(a) == ReadUnaligned64(b) && ReadUnaligned64(a + 8) == ReadUnaligned64(b + 8);
}

#endif
