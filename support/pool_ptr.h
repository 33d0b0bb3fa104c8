// PoolPtr<T>: the single owner of one pool block, released with FreePool
// when the owner goes out of scope. Move-only; Release() hands the block to
// a new owner (a caller, a record, a protocol interface that outlives the
// scope).
//
//   PoolPtr<EFI_DEVICE_PATH_PROTOCOL> path(DevicePathDuplicate(source));
//   if (!path) return EFI_OUT_OF_RESOURCES;
//   ...
//   Record->FilePath = path.Release();
//
// For out-parameters that receive a new block:
//   PoolPtr<CHAR16> name;
//   RETURN_IF_ERROR(GetName(name.Out()));
#ifndef AMTBOOT_SUPPORT_POOL_PTR_H
#define AMTBOOT_SUPPORT_POOL_PTR_H

#include "platform/efi_types.h"
#include "support/pool.h"

template <class T>
class PoolPtr {
 public:
  constexpr PoolPtr() = default;
  // Takes ownership of Block (a pool block or null).
  explicit PoolPtr(T *Block) : block_(Block) {}
  ~PoolPtr() { PoolFree((VOID *)block_); }

  PoolPtr(const PoolPtr &) = delete;
  PoolPtr &operator=(const PoolPtr &) = delete;
  PoolPtr(PoolPtr &&Other) : block_(Other.Release()) {}
  PoolPtr &operator=(PoolPtr &&Other) {
    if (this != &Other) Reset(Other.Release());
    return *this;
  }

  T *Get() const { return block_; }
  explicit operator bool() const { return block_ != nullptr; }
  T *operator->() const { return block_; }
  template <class U = T>
  U &operator*() const {
    return *block_;
  }
  template <class U = T>
  U &operator[](UINTN Index) const {
    return block_[Index];
  }

  // Gives up ownership without freeing; the result (possibly null) now
  // belongs to the caller.
  [[nodiscard]] T *Release() {
    T *block = block_;
    block_ = nullptr;
    return block;
  }

  // Frees the owned block, then owns Block.
  void Reset(T *Block = nullptr) {
    T *old = block_;
    block_ = Block;
    PoolFree((VOID *)old);
  }

  // Frees the owned block and returns the address of the (now null) pointer,
  // for a call that stores a new block there.
  T **Out() {
    Reset();
    return &block_;
  }

 private:
  T *block_ = nullptr;
};

#endif
