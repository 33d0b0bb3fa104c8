// Byte operations on memory blocks.
#ifndef AMTBOOT_SUPPORT_MEMORY_H
#define AMTBOOT_SUPPORT_MEMORY_H

#include "platform/efi_types.h"

// 0 when the first Length bytes of A and B are equal; otherwise the first
// differing byte of A minus that of B, both taken unsigned (so the result is
// in -255..255). Length 0 gives 0.
INTN MemCompare(const VOID *A, const VOID *B, UINTN Length);

// Fills Length bytes of Buffer with zero.
VOID MemZero(VOID *Buffer, UINTN Length);

// Copies Length bytes from Source to Destination; correct also when the
// ranges overlap.
VOID MemCopy(VOID *Destination, const VOID *Source, UINTN Length);

// TRUE when both are null; FALSE when exactly one is null or the sizes
// differ; TRUE when the size is 0 or A and B are the same pointer; otherwise
// whether the bytes are equal.
BOOLEAN BuffersEqual(const VOID *A, UINTN SizeA, const VOID *B, UINTN SizeB);

#endif
