// The driver's one way to reach firmware protocols and handles. Every
// LocateProtocol, LocateDevicePath and LocateHandleBuffer of the driver is
// made here (tests/check_firmware_access.cmake keeps it so):
//
//   locate          LocateInterface, Located, LocateOnce (kept in a DRIVER_STATE pointer)
//   on a handle     ProtocolOn
//   along a path    HandleAlong, ProtocolAlong
//   every handle    HandleBuffer, HandlesWith, ForEachHandleWith, ForEachOpenOf
//   sized answers   ProbeThenRead (ask with no buffer, allocate, ask again)
//   TPL             ApplicationLevelDrop (down to TPL_APPLICATION and back)
//
// Each helper makes the same boot-service calls, in the same order, that the
// spelled-out call would.
#ifndef AMTBOOT_SUPPORT_FIRMWARE_ACCESS_H
#define AMTBOOT_SUPPORT_FIRMWARE_ACCESS_H

#include "platform/efi_types.h"
#include "platform/firmware.h"
#include "support/memory.h"
#include "support/pool.h"
#include "support/pool_ptr.h"
#include "support/status.h"
#include "support/tpl.h"
#include "support/utility.h"

// ---- Locate ------------------------------------------------------------------

// LocateProtocol(Protocol): *Interface receives what the firmware handed
// back (NULL before the call); the firmware's status is returned.
template <class T>
[[nodiscard]] EFI_STATUS LocateInterface(const EFI_GUID &Protocol, T **Interface) {
  VOID *interface = nullptr;
  const EFI_STATUS status = BS()->LocateProtocol(&Protocol, nullptr, &interface);
  *Interface = (T *)interface;
  return status;
}

// The interface of Protocol, or NULL when LocateProtocol fails or hands back
// no interface.
template <class T>
T *Located(const EFI_GUID &Protocol) {
  T *interface = nullptr;
  if (EFI_ERROR(LocateInterface(Protocol, &interface))) return nullptr;
  return interface;
}

// TRUE when some handle carries Protocol.
inline BOOLEAN ProtocolInstalled(const EFI_GUID &Protocol) {
  VOID *interface = nullptr;
  return EFI_ERROR(LocateInterface(Protocol, &interface)) ? FALSE : TRUE;
}

// A protocol located once and kept: `Cache` is a DRIVER_STATE pointer, NULL
// at load time. The first call that finds the protocol stores its interface,
// later calls answer from it; while it is not installed the answer is NULL
// and the next call looks again.
template <class T>
T *LocateOnce(T *&Cache, const EFI_GUID &Protocol) {
  if (Cache == nullptr) Cache = Located<T>(Protocol);
  return Cache;
}

// ---- On a handle -------------------------------------------------------------

// HandleProtocol(Handle, Protocol): *Interface receives what the firmware
// handed back (NULL before the call); the firmware's status is returned.
template <class T>
[[nodiscard]] EFI_STATUS ProtocolOn(EFI_HANDLE Handle, const EFI_GUID &Protocol, T **Interface) {
  VOID *interface = nullptr;
  const EFI_STATUS status = BS()->HandleProtocol(Handle, &Protocol, &interface);
  *Interface = (T *)interface;
  return status;
}

// The interface of Protocol on Handle, or NULL when the handle does not
// carry it (or answers with no interface).
template <class T>
T *ProtocolOn(EFI_HANDLE Handle, const EFI_GUID &Protocol) {
  T *interface = nullptr;
  if (EFI_ERROR(ProtocolOn(Handle, Protocol, &interface))) return nullptr;
  return interface;
}

// ---- Along a device path -----------------------------------------------------

// LocateDevicePath(Protocol) from the start of Path: *Handle receives the
// handle carrying Protocol whose path is the longest prefix of Path, and
// *Rest, when asked for, the part of Path after it. Path itself is not
// written.
[[nodiscard]] inline EFI_STATUS HandleAlong(const EFI_DEVICE_PATH_PROTOCOL *Path, const EFI_GUID &Protocol,
                                            EFI_HANDLE *Handle, EFI_DEVICE_PATH_PROTOCOL **Rest = nullptr) {
  EFI_DEVICE_PATH_PROTOCOL *cursor = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path);
  *Handle = nullptr;
  const EFI_STATUS status = BS()->LocateDevicePath(&Protocol, &cursor, Handle);
  if (Rest != nullptr) *Rest = cursor;
  return status;
}

// The interface of Protocol on the handle HandleAlong finds; EFI_NOT_FOUND
// when that handle answers with no interface.
template <class T>
[[nodiscard]] EFI_STATUS ProtocolAlong(const EFI_DEVICE_PATH_PROTOCOL *Path, const EFI_GUID &Protocol,
                                       EFI_DEVICE_PATH_PROTOCOL **Rest, T **Interface) {
  *Interface = nullptr;
  EFI_HANDLE handle = nullptr;
  RETURN_IF_ERROR(HandleAlong(Path, Protocol, &handle, Rest));
  RETURN_IF_ERROR(ProtocolOn(handle, Protocol, Interface));
  RETURN_STATUS_IF(*Interface == nullptr, EFI_NOT_FOUND);
  return EFI_SUCCESS;
}

// ---- Every handle with a protocol --------------------------------------------

// HandleBuffer: the owner of a handle array that LocateHandleBuffer
// returned, freed when the owner goes out of scope. Move-only, like PoolPtr.
//
//   HandleBuffer handles;
//   RETURN_IF_ERROR(handles.Locate(ByProtocol, &gEfiPciIoProtocolGuid));
//   for (UINTN i = 0; i < handles.Count(); ++i) Use(handles[i]);
//
// A search that may come up empty without that being the caller's failure:
//   HandleBuffer handles = HandlesWith(&gEfiBlockIoProtocolGuid);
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

// Calls Visit(Handle, Interface) for each handle carrying Protocol, in the
// platform's order, with the interface HandleProtocol gives on it; a handle
// that answers with none is passed over. Returns the search's status
// (EFI_NOT_FOUND when no handle carries Protocol).
template <class T, class VisitFn>
[[nodiscard]] EFI_STATUS ForEachHandleWith(const EFI_GUID &Protocol, VisitFn &&Visit) {
  HandleBuffer handles;
  RETURN_IF_ERROR(handles.Locate(ByProtocol, &Protocol));
  for (UINTN i = 0; i < handles.Count(); ++i) {
    T *interface = ProtocolOn<T>(handles[i], Protocol);
    if (interface != nullptr) Visit(handles[i], interface);
  }
  return EFI_SUCCESS;
}

// Calls Visit(Entry) for each open record of each protocol on Handle
// (ProtocolsPerHandle, then OpenProtocolInformation for each protocol);
// Visit returns TRUE to stop. Returns ProtocolsPerHandle's status.
template <class VisitFn>
[[nodiscard]] EFI_STATUS ForEachOpenOf(EFI_HANDLE Handle, VisitFn &&Visit) {
  EFI_GUID **protocols = nullptr;
  UINTN protocol_count = 0;
  RETURN_IF_ERROR(BS()->ProtocolsPerHandle(Handle, &protocols, &protocol_count));
  BOOLEAN stop = FALSE;
  for (UINTN p = 0; p < protocol_count && !stop; ++p) {
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *entries = nullptr;
    UINTN entry_count = 0;
    if (EFI_ERROR(BS()->OpenProtocolInformation(Handle, protocols[p], &entries, &entry_count))) continue;
    for (UINTN e = 0; e < entry_count && !stop; ++e) stop = Visit(entries[e]);
    PoolFree(entries);
  }
  PoolFree(protocols);
  return EFI_SUCCESS;
}

// ---- Answers of a size the firmware tells ------------------------------------

// How ProbeThenRead sizes its buffer and judges the answer.
struct SizedRead {
  UINTN Extra = 0;           // bytes allocated past the answer, zeroed (room for a terminator)
  BOOLEAN Zeroed = FALSE;    // the whole buffer starts zeroed
  UINTN Least = 0;           // an answer smaller than this is refused
  EFI_STATUS Refused = EFI_BAD_BUFFER_SIZE;  // the status of a refused answer
};

// Asks Ask(&Size, NULL) for the size of the answer, allocates it (plus
// Rule.Extra) and asks Ask(&Size, Buffer) again. *Size receives the size of
// the answer read. Returns the first call's status when it is not
// EFI_BUFFER_TOO_SMALL (a success then leaves *Buffer empty),
// EFI_OUT_OF_RESOURCES, the second call's failure, or Rule.Refused when an
// answer is smaller than Rule.Least or the second is larger than the first
// said.
template <class T, class AskFn>
[[nodiscard]] EFI_STATUS ProbeThenRead(AskFn &&Ask, const SizedRead &Rule, PoolPtr<T> *Buffer, UINTN *Size) {
  Buffer->Reset();
  *Size = 0;
  UINTN size = 0;
  const EFI_STATUS probe = Ask(&size, (VOID *)nullptr);
  if (probe != EFI_BUFFER_TOO_SMALL) return probe;
  RETURN_STATUS_IF(size < Rule.Least, Rule.Refused);
  const UINTN asked = size;
  PoolPtr<T> buffer((T *)(Rule.Zeroed || Rule.Extra != 0 ? PoolAllocZeroed(size + Rule.Extra) : PoolAlloc(size)));
  RETURN_STATUS_IF(!buffer, EFI_OUT_OF_RESOURCES);
  RETURN_IF_ERROR(Ask(&size, (VOID *)buffer.Get()));
  RETURN_STATUS_IF(size < Rule.Least || size > asked, Rule.Refused);
  *Buffer = Move(buffer);
  *Size = size;
  return EFI_SUCCESS;
}

// ---- TPL -----------------------------------------------------------------------

// Drops the TPL to TPL_APPLICATION for the scope (notifications pending
// above it run), and raises it back to the caller's level at the end.
class ApplicationLevelDrop {
 public:
  ApplicationLevelDrop() : caller_(CurrentTpl()) { BS()->RestoreTPL(TPL_APPLICATION); }
  ~ApplicationLevelDrop() { BS()->RaiseTPL(caller_); }
  ApplicationLevelDrop(const ApplicationLevelDrop &) = delete;
  ApplicationLevelDrop &operator=(const ApplicationLevelDrop &) = delete;

 private:
  EFI_TPL caller_;
};

#endif
