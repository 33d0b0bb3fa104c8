// Pool memory. Every allocation of the driver is boot-services data
// (EfiBootServicesData) taken from and returned to the boot services; the
// caller that receives a new block owns it and releases it with PoolFree,
// PoolFreeAndClear or a PoolPtr (support/pool_ptr.h).
//
// Callable at TPL_NOTIFY and below, as AllocatePool and FreePool are.
#ifndef AMTBOOT_SUPPORT_POOL_H
#define AMTBOOT_SUPPORT_POOL_H

#include "platform/efi_types.h"

// A new block of Size bytes with undefined contents, or null when the pool
// refuses.
VOID *PoolAlloc(UINTN Size);

// As PoolAlloc, the block filled with zero.
VOID *PoolAllocZeroed(UINTN Size);

// A new block holding the first Size bytes of Source, or null on failure.
// A null Source gives null.
VOID *PoolAllocCopy(UINTN Size, const VOID *Source);

// A new zero-filled block of NewSize bytes holding the first
// min(OldSize, NewSize) bytes of OldBlock (nothing copied when OldBlock is
// null). OldBlock is released only when the new block was obtained; on
// failure the result is null and OldBlock stays valid and owned by the
// caller.
VOID *PoolGrow(UINTN OldSize, UINTN NewSize, VOID *OldBlock);

// Releases Block; null does nothing.
VOID PoolFree(VOID *Block);

// Releases *Slot (PoolFree) and sets it to null. A null Slot or a null
// *Slot does nothing.
VOID PoolFreeAndClear(VOID **Slot);

// Stores a new zero-filled block of Size bytes in *Slot.
//   EFI_INVALID_PARAMETER  Slot is null, *Slot is not null, or Size is 0
//                          (nothing changes)
//   EFI_OUT_OF_RESOURCES   the pool refused; *Slot stays null
//   EFI_SUCCESS            *Slot owns the block
[[nodiscard]] EFI_STATUS PoolAllocIntoSlot(VOID **Slot, UINTN Size);

// Typed forms: PoolFreeAndClear(&path) for any T *path.
template <class T>
inline VOID PoolFreeAndClear(T **Slot) {
  PoolFreeAndClear(reinterpret_cast<VOID **>(Slot));
}
template <class T>
[[nodiscard]] inline EFI_STATUS PoolAllocIntoSlot(T **Slot, UINTN Size) {
  return PoolAllocIntoSlot(reinterpret_cast<VOID **>(Slot), Size);
}

#endif
