/*
 * Wraps the boot services pool: blocks come from PoolAlloc, which turns a failed status into null,
 * and go back through PoolFree. The other functions build on these two and fill a block only once
 * it is known to exist.
 */
#include "support/pool.h"

#include "platform/firmware.h"
#include "support/memory.h"

VOID *PoolAlloc(UINTN Size) {
  VOID *block = nullptr;
  if (EFI_ERROR(BS()->AllocatePool(EfiBootServicesData, Size, &block))) return nullptr;
  return block;
}

VOID *PoolAllocZeroed(UINTN Size) {
  VOID *block = PoolAlloc(Size);
  if (block != nullptr) MemZero(block, Size);
  return block;
}

VOID *PoolAllocCopy(UINTN Size, const VOID *Source) {
  if (Source == nullptr) return nullptr;
  VOID *block = PoolAlloc(Size);
  if (block != nullptr) MemCopy(block, Source, Size);
  return block;
}

VOID *PoolGrow(UINTN OldSize, UINTN NewSize, VOID *OldBlock) {
  VOID *block = PoolAllocZeroed(NewSize);
  if (block == nullptr) return nullptr;
  if (OldBlock != nullptr) {
    // Growing 16 bytes to 24 copies 16 and leaves the last 8 zero; shrinking stops at NewSize.
    MemCopy(block, OldBlock, OldSize < NewSize ? OldSize : NewSize);
    PoolFree(OldBlock);
  }
  return block;
}

VOID PoolFree(VOID *Block) {
  if (Block != nullptr) BS()->FreePool(Block);
}

VOID PoolFreeAndClear(VOID **Slot) {
  if (Slot == nullptr) return;
  PoolFree(*Slot);
  *Slot = nullptr;
}

EFI_STATUS PoolAllocIntoSlot(VOID **Slot, UINTN Size) {
  // Overwriting an occupied slot would lose the block it holds.
  if (Slot == nullptr || *Slot != nullptr || Size == 0) return EFI_INVALID_PARAMETER;
  *Slot = PoolAllocZeroed(Size);
  return *Slot == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}
