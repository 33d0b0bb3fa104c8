// HandleBuffer: the owner of a handle array that LocateHandleBuffer
// returned, freed when the owner goes out of scope. Move-only, like PoolPtr.
//
//   HandleBuffer handles;
//   RETURN_IF_ERROR(handles.Locate(ByProtocol, &gEfiPciIoProtocolGuid));
//   for (UINTN i = 0; i < handles.Count(); ++i) Use(handles[i]);
//
// A search that may come up empty without that being the caller's failure:
//   HandleBuffer handles = HandlesWith(&gEfiBlockIoProtocolGuid);
#ifndef AMTBOOT_SUPPORT_HANDLE_BUFFER_H
#define AMTBOOT_SUPPORT_HANDLE_BUFFER_H

#include "platform/efi_types.h"
#include "platform/firmware.h"
#include "support/handle_buffer.h"
#include "support/pool_ptr.h"
#include "support/status.h"
#include "support/utility.h"

class HandleBuffer {
 public:
  HandleBuffer() = default;
  HandleBuffer(HandleBuffer &&Other) : handles_(Move(Other.handles_)), count_(Exchange(Other.count_, 0u)) {}
  HandleBuffer &operator=(HandleBuffer &&Other) {
    handles_ = Move(Other.handles_);
    count_ = Exchange(Other.count_, 0u);
    return *this;
  }

  // Frees what is held, then holds the result of LocateHandleBuffer
  // (SearchType, Protocol). On failure the buffer is empty and the search's
  // status is returned.
  [[nodiscard]] EFI_STATUS Locate(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol) {
    handles_.Reset();
    count_ = 0;
    EFI_HANDLE *handles = nullptr;
    UINTN count = 0;
    const EFI_STATUS status = BS()->LocateHandleBuffer(SearchType, Protocol, nullptr, &count, &handles);
    if (EFI_ERROR(status)) return status;
    handles_.Reset(handles);
    count_ = handles != nullptr ? count : 0;
    return status;
  }

  UINTN Count() const { return count_; }
  EFI_HANDLE &operator[](UINTN Index) const { return handles_[Index]; }

  // Gives up the array (possibly null) to the caller, who frees it; *Count
  // receives its length.
  [[nodiscard]] EFI_HANDLE *Release(UINTN *Count) {
    *Count = Exchange(count_, 0u);
    return handles_.Release();
  }

 private:
  PoolPtr<EFI_HANDLE> handles_;
  UINTN count_ = 0;
};

// The handles carrying Protocol in the platform's order; empty when the
// search fails (no handle carries it, or the pool refused).
inline HandleBuffer HandlesWith(const EFI_GUID *Protocol) {
  HandleBuffer handles;
  IgnoreStatus(handles.Locate(ByProtocol, Protocol));
  return handles;
}

#endif
