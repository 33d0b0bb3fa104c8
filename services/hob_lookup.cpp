/*
 * Finds a GUID block by walking variable-length records, and reads the size and data of the block
 * found. The look-ups are layered: one supplies the start-up list, the next derives the byte
 * extent from the list's first block, and the last does the bounded walk. Results point into the
 * list itself; nothing is copied.
 */
#include "services/hob_lookup.h"

#include "platform/pi/hob.h"
#include "platform/unaligned.h"
#include "services/guid_compare.h"
#include "services/startup_state.h"

VOID *FindGuidHobInRange(const VOID *List, UINTN Size, const EFI_GUID *Guid) {
  if (List == nullptr || Guid == nullptr) return nullptr;
  const UINT8 *base = (const UINT8 *)List;
  UINTN offset = 0;
  // The subtraction cannot wrap, because offset grows only by lengths already checked against the
  // bytes left.
  while (Size - offset >= sizeof(EFI_HOB_GENERIC_HEADER)) {
    const UINT8 *block = base + offset;
    UINT16 type = ReadUnaligned16(block + __builtin_offsetof(EFI_HOB_GENERIC_HEADER, HobType));
    UINT16 length = ReadUnaligned16(block + __builtin_offsetof(EFI_HOB_GENERIC_HEADER, HobLength));
    if (type == EFI_HOB_TYPE_END_OF_HOB_LIST) return nullptr;
    // A length of 0 would otherwise keep the walk on the same block for ever.
    if (length < sizeof(EFI_HOB_GENERIC_HEADER) || length > Size - offset) return nullptr;
    if (type == EFI_HOB_TYPE_GUID_EXTENSION) {
      if (length < sizeof(EFI_HOB_GUID_TYPE)) return nullptr;
      if (GuidEquals(block + __builtin_offsetof(EFI_HOB_GUID_TYPE, Name), Guid)) return (VOID *)block;
    }
    offset += length;
  }
  return nullptr;
}

VOID *FindGuidHobInList(const VOID *List, const EFI_GUID *Guid) {
  if (List == nullptr) return nullptr;
  const UINT8 *base = (const UINT8 *)List;
  if (ReadUnaligned16(base) != EFI_HOB_TYPE_HANDOFF ||
      ReadUnaligned16(base + 2) < sizeof(EFI_HOB_HANDOFF_INFO_TABLE)) {
    return nullptr;
  }
  UINT64 start = (UINT64)(UINTN)base;
  UINT64 end = ReadUnaligned64(base + __builtin_offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList));
  if (end < start + sizeof(EFI_HOB_HANDOFF_INFO_TABLE)) return nullptr;
  // The end address is that of the end block, so its 8-byte header is added: a list from 0x1000
  // with its end block at 0x1100 spans 0x108 bytes.
  UINT64 size = end - start + sizeof(EFI_HOB_GENERIC_HEADER);
  if (size < end - start) return nullptr;  // wrapped
  return FindGuidHobInRange(List, (UINTN)size, Guid);
}

VOID *FindGuidHob(const EFI_GUID *Guid) { return FindGuidHobInList(HobList(), Guid); }

UINTN GuidHobDataSize(const VOID *Hob) {
  if (Hob == nullptr) return 0;
  // HobLength sits at byte 2, after the 16-bit type. A block of 40 bytes gives 16 data bytes.
  UINT16 length = ReadUnaligned16((const UINT8 *)Hob + 2);
  return length < sizeof(EFI_HOB_GUID_TYPE) ? 0 : length - sizeof(EFI_HOB_GUID_TYPE);
}

VOID *GuidHobData(VOID *Hob) { return Hob == nullptr ? nullptr : (UINT8 *)Hob + sizeof(EFI_HOB_GUID_TYPE); }
