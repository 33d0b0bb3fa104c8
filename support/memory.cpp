/*
 * Works on raw bytes; BuffersEqual settles null pointers and sizes before MemCompare reads
 * anything.
 */
#include "support/memory.h"

INTN MemCompare(const VOID *A, const VOID *B, UINTN Length) {
  const UINT8 *a = (const UINT8 *)A;
  const UINT8 *b = (const UINT8 *)B;
  for (UINTN i = 0; i < Length; ++i) {
    if (a[i] != b[i]) return (INTN)a[i] - (INTN)b[i];
  }
  return 0;
}

VOID MemZero(VOID *Buffer, UINTN Length) {
  // Length 0 returns without using the pointer, so Buffer may be null then.
  if (Length != 0) __builtin_memset(Buffer, 0, Length);
}

VOID MemCopy(VOID *Destination, const VOID *Source, UINTN Length) {
  if (Length != 0) __builtin_memmove(Destination, Source, Length);
}

BOOLEAN BuffersEqual(const VOID *A, UINTN SizeA, const VOID *B, UINTN SizeB) {
  if (A == nullptr && B == nullptr) return TRUE;
  if (A == nullptr || B == nullptr || SizeA != SizeB) return FALSE;
  // Both pointers are set here, and SizeA bounds B too.
  if (SizeA == 0 || A == B) return TRUE;
  return MemCompare(A, B, SizeA) == 0 ? TRUE : FALSE;
}
