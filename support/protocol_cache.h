// Protocols the driver locates once and keeps: the first call that finds the
// protocol stores its interface in a driver-state pointer, later calls answer
// from it. While the protocol is not installed the answer is NULL and the
// next call looks again.
#ifndef AMTBOOT_SUPPORT_PROTOCOL_CACHE_H
#define AMTBOOT_SUPPORT_PROTOCOL_CACHE_H

#include "platform/efi_types.h"
#include "platform/firmware.h"

// `Cache` is a DRIVER_STATE pointer, NULL at load time. Returns the cached or
// newly located interface, or NULL when LocateProtocol fails or hands back
// no interface.
template <class T>
T *LocateOnce(T *&Cache, const EFI_GUID &Guid) {
  if (Cache == nullptr) {
    VOID *interface = nullptr;
    if (!EFI_ERROR(BS()->LocateProtocol(&Guid, nullptr, &interface)) && interface != nullptr) {
      Cache = (T *)interface;
    }
  }
  return Cache;
}

#endif
