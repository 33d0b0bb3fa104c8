#include "services/connect.h"

#include "platform/firmware.h"
#include "services/startup_state.h"
#include "support/device_path_lib.h"
#include "support/firmware_access.h"
#include "support/memory.h"
#include "support/pool_ptr.h"
#include "support/status.h"
#include "support/tpl.h"

namespace {

// Nodes before the first end node (of either kind); walked only on a path
// that passed DevicePathIsValid, so every node lies inside the path.
UINTN CountNodes(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  UINTN count = 0;
  for (const EFI_DEVICE_PATH_PROTOCOL *node = Path; !IsDevicePathEndType(node); node = NextDevicePathNode(node)) {
    ++count;
  }
  return count;
}

BOOLEAN SameNode(const EFI_DEVICE_PATH_PROTOCOL *A, const EFI_DEVICE_PATH_PROTOCOL *B) {
  const UINT16 length = DevicePathNodeLength(A);
  return length == DevicePathNodeLength(B) && MemCompare(A, B, length) == 0;
}

// How often Node occurs among the nodes of Path from From up to (not
// including) Stop, or up to the first end node when Stop is null.
UINTN Occurrences(const EFI_DEVICE_PATH_PROTOCOL *From, const EFI_DEVICE_PATH_PROTOCOL *Stop,
                  const EFI_DEVICE_PATH_PROTOCOL *Node) {
  UINTN count = 0;
  for (const EFI_DEVICE_PATH_PROTOCOL *n = From; n != Stop && !IsDevicePathEndType(n); n = NextDevicePathNode(n)) {
    if (SameNode(n, Node)) ++count;
  }
  return count;
}

BOOLEAN IsPciNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return DevicePathType(Node) == HARDWARE_DEVICE_PATH && DevicePathSubType(Node) == HW_PCI_DP;
}

[[nodiscard]] EFI_STATUS Dispatch() {
  EFI_DXE_SERVICES *services = DxeServices();
  if (services == nullptr || services->Dispatch == nullptr) return EFI_NOT_FOUND;
  return services->Dispatch();
}

}  // namespace

EFI_STATUS ConnectAllControllers() {
  HandleBuffer handles;
  if (!EFI_ERROR(handles.Locate(AllHandles, nullptr))) {
    for (UINTN i = 0; i < handles.Count(); ++i) {
      IgnoreStatus(BS()->ConnectController(handles[i], nullptr, nullptr, TRUE));
    }
  }
  return Dispatch();
}

EFI_STATUS ConnectDevicePath(const EFI_DEVICE_PATH_PROTOCOL *Path, EFI_HANDLE *Handle) {
  RETURN_STATUS_IF(Path == nullptr || !DevicePathIsValid(Path, 0), EFI_INVALID_PARAMETER);
  const EFI_TPL tpl = CurrentTpl();
  EFI_HANDLE previous = nullptr;
  for (UINTN pass = 0; pass < CONNECT_PATH_MAX_PASSES; ++pass) {
    EFI_DEVICE_PATH_PROTOCOL *remaining = nullptr;
    EFI_HANDLE handle = nullptr;
    RETURN_IF_ERROR(HandleAlong(Path, gEfiDevicePathProtocolGuid, &handle, &remaining));
    if (handle == previous) {
      // No driver took the path further last time: only newly dispatched
      // drivers can, and the dispatcher runs only at TPL_APPLICATION.
      RETURN_IF_ERROR(tpl == TPL_APPLICATION ? Dispatch() : EFI_NOT_FOUND);
    }
    previous = handle;
    // The end of an instance ends the device as well as the end of the path.
    const BOOLEAN complete = IsDevicePathEndType(remaining);
    IgnoreStatus(BS()->ConnectController(handle, nullptr, complete ? nullptr : remaining, FALSE));
    if (Handle != nullptr) *Handle = handle;
    if (complete) return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

BOOLEAN AllNodesOccurIn(const EFI_DEVICE_PATH_PROTOCOL *A, const EFI_DEVICE_PATH_PROTOCOL *B) {
  if (!DevicePathIsValid(A, 0) || !DevicePathIsValid(B, 0)) return FALSE;
  if (CountNodes(A) > CountNodes(B)) return FALSE;
  // Pairing each node of A with the first unpaired equal node of B succeeds
  // exactly when, for each node of A, B holds at least as many equal nodes
  // as A holds up to and including it; counting needs no record of pairs.
  for (const EFI_DEVICE_PATH_PROTOCOL *node = A; !IsDevicePathEndType(node); node = NextDevicePathNode(node)) {
    const UINTN needed = Occurrences(A, node, node) + 1;
    if (Occurrences(B, nullptr, node) < needed) return FALSE;
  }
  return TRUE;
}

BOOLEAN DiskPathMatches(const EFI_DEVICE_PATH_PROTOCOL *A, const EFI_DEVICE_PATH_PROTOCOL *B) {
  if (!DevicePathIsValid(A, 0) || !DevicePathIsValid(B, 0)) return FALSE;
  if (IsDevicePathEndType(A)) return FALSE;
  const EFI_DEVICE_PATH_PROTOCOL *cursor = B;
  for (const EFI_DEVICE_PATH_PROTOCOL *node = A; !IsDevicePathEndType(node); node = NextDevicePathNode(node)) {
    if (!IsPciNode(node)) continue;
    while (!IsDevicePathEndType(cursor) && !IsPciNode(cursor)) cursor = NextDevicePathNode(cursor);
    if (IsDevicePathEndType(cursor)) return FALSE;
    if (DevicePathNodeLength(node) < sizeof(PCI_DEVICE_PATH) || DevicePathNodeLength(cursor) < sizeof(PCI_DEVICE_PATH)) {
      return FALSE;
    }
    const PCI_DEVICE_PATH *a = (const PCI_DEVICE_PATH *)node;
    const PCI_DEVICE_PATH *b = (const PCI_DEVICE_PATH *)cursor;
    if (a->Device != b->Device || a->Function != b->Function) return FALSE;
    cursor = NextDevicePathNode(cursor);
  }
  return AllNodesOccurIn(A, B);
}
