// Little-endian, unaligned access to on-media and variable layouts.
#ifndef AMTBOOT_PLATFORM_UNALIGNED_H
#define AMTBOOT_PLATFORM_UNALIGNED_H

#include "platform/efi_types.h"

// Moves integers through memcpy because dereferencing a cast pointer could break alignment and
// aliasing rules. Bytes are not swapped, so values are little-endian only because the CPU is. The
// caller guarantees that the full width is accessible.
inline UINT16 ReadUnaligned16(const VOID *p) {
  UINT16 v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
inline UINT32 ReadUnaligned32(const VOID *p) {
  UINT32 v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
inline UINT64 ReadUnaligned64(const VOID *p) {
  UINT64 v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
inline VOID WriteUnaligned16(VOID *p, UINT16 v) { __builtin_memcpy(p, &v, sizeof v); }
inline VOID WriteUnaligned32(VOID *p, UINT32 v) { __builtin_memcpy(p, &v, sizeof v); }
inline VOID WriteUnaligned64(VOID *p, UINT64 v) { __builtin_memcpy(p, &v, sizeof v); }

#endif
