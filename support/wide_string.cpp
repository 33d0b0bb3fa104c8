/*
 * Measures, joins, copies and compares 16-bit strings, with counts in characters, not bytes. The
 * append and the bounded copy measure through BoundedLength first; the padded copy and the
 * comparison walk the characters themselves, up to Count.
 */
#include "support/wide_string.h"

#include "support/memory.h"

namespace {

// Length before the NUL, counting at most Limit characters.
UINTN BoundedLength(const CHAR16 *String, UINTN Limit) {
  UINTN n = 0;
  while (n < Limit && String[n] != 0) ++n;
  return n;
}

// Subtracting Start, instead of adding Bytes to it, avoids wraparound at the top of memory.
BOOLEAN AddressInside(UINTN Address, UINTN Start, UINTN Bytes) {
  return Address >= Start && Address - Start < Bytes ? TRUE : FALSE;
}

}  // namespace

UINTN WideStrLength(const CHAR16 *String) {
  if (String == nullptr) return 0;
  return BoundedLength(String, WIDE_STRING_MAX_LENGTH);
}

VOID WideStrAppend(CHAR16 *Destination, const CHAR16 *Source) {
  if (Destination == nullptr || Source == nullptr) return;
  UINTN at = WideStrLength(Destination);
  UINTN count = WideStrLength(Source);
  MemCopy(Destination + at, Source, count * sizeof(CHAR16));
  Destination[at + count] = 0;
}

EFI_STATUS WideStrCopyBounded(CHAR16 *Destination, UINTN Capacity, const CHAR16 *Source, UINTN MaxCount) {
  if (Destination == nullptr || Source == nullptr) return EFI_INVALID_PARAMETER;
  if (Capacity > WIDE_STRING_MAX_LENGTH || MaxCount > WIDE_STRING_MAX_LENGTH) return EFI_INVALID_PARAMETER;
  UINTN source_length = BoundedLength(Source, Capacity);
  // With Capacity 4, MaxCount 3 cuts "abcdef" to "abc" plus NUL, while MaxCount 4 fails because no
  // room remains for the NUL.
  if (MaxCount >= Capacity && source_length >= Capacity) return EFI_BUFFER_TOO_SMALL;
  UINTN n = MaxCount < source_length ? MaxCount : source_length;
  UINTN dst = (UINTN)Destination;
  UINTN src = (UINTN)Source;
  // Ranges overlap when either start lies inside the other; Destination counts with its full
  // Capacity, not just the part written.
  if (AddressInside(dst, src, (n + 1) * sizeof(CHAR16)) || AddressInside(src, dst, Capacity * sizeof(CHAR16))) {
    return EFI_ACCESS_DENIED;
  }
  UINTN i = 0;
  for (; i < n && Source[i] != 0; ++i) Destination[i] = Source[i];
  Destination[i] = 0;
  return EFI_SUCCESS;
}

VOID WideStrCopyPadded(CHAR16 *Destination, const CHAR16 *Source, UINTN Count) {
  if (Destination == nullptr) return;
  UINTN i = 0;
  if (Source != nullptr) {
    for (; i < Count && Source[i] != 0; ++i) Destination[i] = Source[i];
  }
  for (; i < Count; ++i) Destination[i] = 0;
}

INTN WideStrCompareBounded(const CHAR16 *A, const CHAR16 *B, UINTN Count) {
  // A null string points here, and the loop never reads past this NUL.
  const CHAR16 empty = 0;
  if (A == nullptr) A = &empty;
  if (B == nullptr) B = &empty;
  for (UINTN i = 0; i < Count; ++i) {
    if (A[i] != B[i]) return (INTN)A[i] - (INTN)B[i];
    if (A[i] == 0) return 0;
  }
  return 0;
}
