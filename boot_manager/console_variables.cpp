#include "boot_manager/console_variables.h"

#include "platform/firmware.h"
#include "platform/global_variable.h"
#include "services/variables.h"
#include "support/device_path_lib.h"
#include "support/format.h"
#include "support/memory.h"
#include "support/pool_ptr.h"
#include "support/status.h"
#include "support/utility.h"

namespace {

// Names and attributes by index.
const CHAR16 *ConsoleVariableName(UINTN Index) {
  switch (Index) {
    case CONSOLE_VARIABLE_CON_IN: return EFI_CON_IN_VARIABLE_NAME;
    case CONSOLE_VARIABLE_CON_OUT: return EFI_CON_OUT_VARIABLE_NAME;
    case CONSOLE_VARIABLE_ERR_OUT: return EFI_ERR_OUT_VARIABLE_NAME;
    case CONSOLE_VARIABLE_CON_IN_DEV: return EFI_CON_IN_DEV_VARIABLE_NAME;
    case CONSOLE_VARIABLE_CON_OUT_DEV: return EFI_CON_OUT_DEV_VARIABLE_NAME;
    default: return EFI_ERR_OUT_DEV_VARIABLE_NAME;
  }
}

UINT32 ConsoleVariableAttributes(UINTN Index) {
  // The ...Dev variables describe the consoles found on this boot only.
  return Index <= CONSOLE_VARIABLE_ERR_OUT ? AMTBOOT_VARIABLE_ATTRIBUTES_NV_BS_RT
                                           : (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
}

// TRUE when RemoveMatchingInstances (List, Single) keeps no instance, so
// that its null result means an empty list and not a refused allocation.
// List is a valid path (checked by the caller), Single a valid one.
BOOLEAN EveryInstanceMatches(const EFI_DEVICE_PATH_PROTOCOL *List, const EFI_DEVICE_PATH_PROTOCOL *Single) {
  const UINTN single_body = DevicePathSize(Single) - END_DEVICE_PATH_LENGTH;
  const EFI_DEVICE_PATH_PROTOCOL *at = List;
  for (;;) {
    const EFI_DEVICE_PATH_PROTOCOL *end = at;
    while (!IsDevicePathEndType(end)) end = NextDevicePathNode(end);
    const UINTN body = (UINTN)((const UINT8 *)end - (const UINT8 *)at);
    const UINTN compared = body < single_body ? body : single_body;
    if (MemCompare(at, Single, compared) != 0) return FALSE;
    if (IsDevicePathEnd(end)) return TRUE;
    at = NextDevicePathNode(end);
  }
}

// The list without the instances matching Single, in *List (null when none
// remains).
[[nodiscard]] EFI_STATUS DropMatchingInstances(PoolPtr<EFI_DEVICE_PATH_PROTOCOL> *List,
                                               const EFI_DEVICE_PATH_PROTOCOL *Single) {
  if (!*List) return EFI_SUCCESS;
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> kept(RemoveMatchingInstances(List->Get(), Single));
  RETURN_STATUS_IF(!kept && !EveryInstanceMatches(List->Get(), Single), EFI_OUT_OF_RESOURCES);
  *List = Move(kept);
  return EFI_SUCCESS;
}

// A write of Size bytes, or the deletion of the variable when Size is 0. A
// deletion that finds nothing to delete is no write failure, so only writes
// of data report their failures.
[[nodiscard]] EFI_STATUS WriteOrDelete(const CHAR16 *Name, const EFI_GUID *VendorGuid, UINT32 Attributes, UINTN Size,
                                       const VOID *Data) {
  if (Size == 0 || Data == nullptr) return RS()->SetVariable(Name, VendorGuid, Attributes, 0, nullptr);
  return SetVariableOrReport(Name, VendorGuid, Attributes, Size, Data);
}

// The variable in a new block in *Data (its size in *Size), or null and 0
// when it is missing. Any other failure is returned: the caller must not
// take a variable it could not read for an absent one.
[[nodiscard]] EFI_STATUS ReadVariable(const CHAR16 *Name, const EFI_GUID *VendorGuid, VOID **Data, UINTN *Size) {
  *Data = nullptr;
  *Size = 0;
  const EFI_STATUS status = GetVariableWithStatus(Name, VendorGuid, Data, Size);
  if (status == EFI_NOT_FOUND) {
    *Data = nullptr;
    *Size = 0;
    return EFI_SUCCESS;
  }
  return status;
}

// The console input replacement pair's name buffers.
#define CONSOLE_BACKUP_NAME_BYTES 40u

}  // namespace

EFI_STATUS UpdateConsoleVariable(UINTN Index, const EFI_DEVICE_PATH_PROTOCOL *Add,
                                 const EFI_DEVICE_PATH_PROTOCOL *Remove) {
  RETURN_STATUS_IF(Index >= CONSOLE_VARIABLE_COUNT, EFI_INVALID_PARAMETER);
  RETURN_STATUS_IF(Add == Remove, EFI_UNSUPPORTED);
  const CHAR16 *name = ConsoleVariableName(Index);

  // Outside data: a variable that is not a valid path within its size, or
  // holds only the end node, is an empty list. A read that fails for another
  // reason than a missing variable changes nothing.
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> list;
  UINTN size = 0;
  RETURN_IF_ERROR(ReadVariable(name, &gEfiGlobalVariableGuid, (VOID **)list.Out(), &size));
  if (list && (!DevicePathIsValid(list.Get(), size) || DevicePathSize(list.Get()) <= END_DEVICE_PATH_LENGTH)) {
    list.Reset();
  }
  if (Remove != nullptr && DevicePathSize(Remove) == 0) Remove = nullptr;
  if (Add != nullptr && DevicePathSize(Add) == 0) Add = nullptr;

  if (Remove != nullptr) RETURN_IF_ERROR(DropMatchingInstances(&list, Remove));

  if (Add != nullptr && !InstanceIsPresent(list.Get(), Add)) {
    RETURN_IF_ERROR(DropMatchingInstances(&list, Add));
    PoolPtr<EFI_DEVICE_PATH_PROTOCOL> grown(DevicePathAppendInstance(list.Get(), Add));
    RETURN_STATUS_IF(!grown, EFI_OUT_OF_RESOURCES);
    list = Move(grown);
  }

  return WriteOrDelete(name, &gEfiGlobalVariableGuid, ConsoleVariableAttributes(Index), DevicePathSize(list.Get()),
                       list.Get());
}

VOID ReplaceConsoleInput(const EFI_GUID *VendorGuid, CONSOLE_INPUT_REPLACEMENT Replace) {
  if (VendorGuid == nullptr) return;
  CHAR16 backup_name[CONSOLE_BACKUP_NAME_BYTES / sizeof(CHAR16)];
  CHAR16 modify_name[CONSOLE_BACKUP_NAME_BYTES / sizeof(CHAR16)];
  WideFormat(backup_name, sizeof backup_name, u"%sBackup", EFI_CON_IN_VARIABLE_NAME);
  WideFormat(modify_name, sizeof modify_name, u"%sModify", EFI_CON_IN_VARIABLE_NAME);

  // A variable that cannot be read (other than for being missing) stops the
  // call: a marker taken for absent would overwrite the first backup, a
  // backup taken for absent would delete ConIn.
  PoolPtr<VOID> con_in;
  PoolPtr<VOID> backup;
  PoolPtr<VOID> modify;
  UINTN con_in_size = 0;
  UINTN backup_size = 0;
  UINTN modify_size = 0;
  if (EFI_ERROR(ReadVariable(EFI_CON_IN_VARIABLE_NAME, &gEfiGlobalVariableGuid, con_in.Out(), &con_in_size)) ||
      EFI_ERROR(ReadVariable(backup_name, VendorGuid, backup.Out(), &backup_size)) ||
      EFI_ERROR(ReadVariable(modify_name, VendorGuid, modify.Out(), &modify_size))) {
    return;
  }

  if (Replace != nullptr) {
    if (modify) return;  // replaced already: the first backup stays
    const UINT8 marker = 1;
    IgnoreStatus(SetVariableOrReport(modify_name, VendorGuid, AMTBOOT_VARIABLE_ATTRIBUTES_NV_BS_RT, sizeof marker,
                                     &marker));
    IgnoreStatus(WriteOrDelete(backup_name, VendorGuid, AMTBOOT_VARIABLE_ATTRIBUTES_NV_BS_RT, con_in_size, con_in.Get()));
    EFI_DEVICE_PATH_PROTOCOL *path = (EFI_DEVICE_PATH_PROTOCOL *)con_in.Get();
    UINTN path_size = con_in_size;
    Replace(&path, &path_size);
    // What the routine left is written as it stands; a new block it made is ours.
    PoolPtr<EFI_DEVICE_PATH_PROTOCOL> replaced(path != con_in.Get() ? path : nullptr);
    IgnoreStatus(WriteOrDelete(EFI_CON_IN_VARIABLE_NAME, &gEfiGlobalVariableGuid, AMTBOOT_VARIABLE_ATTRIBUTES_NV_BS_RT,
                               path_size, path));
    return;
  }

  if (!modify) return;  // not replaced: nothing to restore
  IgnoreStatus(WriteOrDelete(modify_name, VendorGuid, AMTBOOT_VARIABLE_ATTRIBUTES_NV_BS_RT, 0, nullptr));
  IgnoreStatus(WriteOrDelete(EFI_CON_IN_VARIABLE_NAME, &gEfiGlobalVariableGuid, AMTBOOT_VARIABLE_ATTRIBUTES_NV_BS_RT,
                             backup_size, backup.Get()));
  IgnoreStatus(WriteOrDelete(backup_name, VendorGuid, AMTBOOT_VARIABLE_ATTRIBUTES_NV_BS_RT, 0, nullptr));
}
