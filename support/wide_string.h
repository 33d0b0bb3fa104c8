// NUL-terminated UCS-2 strings. No operation here measures or accepts more
// than WIDE_STRING_MAX_LENGTH characters.
#ifndef AMTBOOT_SUPPORT_WIDE_STRING_H
#define AMTBOOT_SUPPORT_WIDE_STRING_H

#include "platform/efi_types.h"

#define WIDE_STRING_MAX_LENGTH ((UINTN)1000000)

// The number of characters before the NUL; 0 for null. Counting stops at
// WIDE_STRING_MAX_LENGTH: a longer string (or one without a NUL in that
// range) measures WIDE_STRING_MAX_LENGTH.
UINTN WideStrLength(const CHAR16 *String);

// Appends Source, with its NUL, at the end of Destination. The caller
// guarantees room for both. A null Destination or Source does nothing.
VOID WideStrAppend(CHAR16 *Destination, const CHAR16 *Source);

// Copies at most MaxCount characters of Source into Destination, which holds
// Capacity characters, and terminates it.
//   EFI_INVALID_PARAMETER  Destination or Source null, Capacity or MaxCount
//                          above WIDE_STRING_MAX_LENGTH
//   EFI_BUFFER_TOO_SMALL   MaxCount >= Capacity and Source has at least
//                          Capacity characters (always so for Capacity 0)
//   EFI_ACCESS_DENIED      the ranges overlap
//   EFI_SUCCESS            min(MaxCount, length of Source) characters and a
//                          NUL were written
// Nothing is written on failure.
[[nodiscard]] EFI_STATUS WideStrCopyBounded(CHAR16 *Destination, UINTN Capacity, const CHAR16 *Source,
                                            UINTN MaxCount);

// Copies up to Count characters of Source, stopping at its NUL, then fills the
// rest of the Count characters with zero; writes exactly Count characters and
// nothing beyond (so Destination is unterminated when Source has Count
// characters or more). A null Destination does nothing; a null Source counts
// as the empty string.
VOID WideStrCopyPadded(CHAR16 *Destination, const CHAR16 *Source, UINTN Count);

// Compares A and B character by character while they are equal and not NUL,
// at most Count characters; returns the difference (A's character minus B's)
// where it stopped, 0 when the compared characters are equal. Count 0 gives
// 0. A null string compares as the empty string.
INTN WideStrCompareBounded(const CHAR16 *A, const CHAR16 *B, UINTN Count);

#endif
