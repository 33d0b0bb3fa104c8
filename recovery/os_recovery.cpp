#include "recovery/os_recovery.h"

#include "boot_manager/boot_execution.h"
#include "boot_manager/load_option.h"
#include "platform/amt/oem_variables.h"
#include "platform/driver_state.h"
#include "platform/firmware.h"
#include "platform/protocols/block_io.h"
#include "platform/protocols/simple_file_system.h"
#include "recovery/gpt_recovery.h"
#include "recovery/locked_drive.h"
#include "recovery/mbr_recovery.h"
#include "recovery/recovery_mailbox.h"
#include "services/platform_request.h"
#include "services/debug.h"
#include "services/variables.h"
#include "support/cmos.h"
#include "support/device_path_lib.h"
#include "support/firmware_access.h"
#include "support/memory.h"
#include "support/pool_ptr.h"
#include "support/status.h"

// The boot records of the two GPT recovery loaders. They live as long as the
// driver and keep the status of their last attempt; the pieces they own
// (description, path, load options) are released once the attempt has come
// back, since nothing reads them afterwards.
DRIVER_STATE LoadOption gRecoveryLoaderRecord = {};
DRIVER_STATE LoadOption gRecoveryBcdRecord = {};

namespace {

// Builds Record for File on Handle's volume and boots it.
[[nodiscard]] EFI_STATUS BootRecoveryFile(LoadOption *Record, EFI_HANDLE Handle, const CHAR16 *File,
                                          const VOID *Options, UINT32 OptionsSize) {
  RETURN_STATUS_IF(Handle == nullptr, EFI_NOT_STARTED);
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> path(DevicePathForFile(Handle, File));
  RETURN_STATUS_IF(!path, EFI_INVALID_PARAMETER);
  ReleaseLoadOption(Record);
  MemZero(Record, sizeof *Record);
  RETURN_IF_ERROR(BuildLoadOption(Record, LOAD_OPTION_NUMBER_UNASSIGNED, LOAD_OPTION_TYPE_BOOT, LOAD_OPTION_ACTIVE,
                                  File, path.Get(), Options, OptionsSize, nullptr));
  BootOption(MakeBootRequest(Record, TRUE));
  ReleaseLoadOption(Record);
  return EFI_LOAD_ERROR;
}

}  // namespace

EFI_HANDLE ReadRecoveryHandle(const CHAR16 *Name, const EFI_GUID *Protocol) {
  UINT64 value = 0;
  UINTN size = sizeof value;
  if (EFI_ERROR(RS()->GetVariable((CHAR16 *)Name, (EFI_GUID *)&gQvVendorGuid, nullptr, &size, &value)) ||
      size != sizeof value || value == 0)
    return nullptr;
  // Only compared with the handles the database lists for the protocol: a
  // stale or forged value matches none of them.
  const HandleBuffer handles = HandlesWith(Protocol);
  for (UINTN i = 0; i < handles.Count(); ++i) {
    if ((UINT64)(UINTN)handles[i] == value) return handles[i];
  }
  return nullptr;
}

EFI_STATUS BootRecoveryLoader(EFI_HANDLE Handle) {
  return BootRecoveryFile(&gRecoveryLoaderRecord, Handle, RECOVERY_MAKER_LOADER, nullptr, 0);
}

EFI_STATUS BootRecoveryBcd(EFI_HANDLE Handle) {
  static_assert(sizeof(RECOVERY_BCD_OPTIONS) == RECOVERY_BCD_OPTIONS_SIZE, "the load options with their NUL");
  return BootRecoveryFile(&gRecoveryBcdRecord, Handle, RECOVERY_WINDOWS_LOADER, RECOVERY_BCD_OPTIONS,
                          RECOVERY_BCD_OPTIONS_SIZE);
}

BOOLEAN IsOsRecoveryAvailable() {
  if (!FindGptRecoveryVolume() && !FindMbrRecoveryDisk()) {
    DEBUG_WARN(u"recovery not available: neither a GPT recovery volume nor an MBR recovery disk");
    return FALSE;
  }
  if (IsColdResetMarkerPresent()) StartOsRecovery();
  return TRUE;
}

VOID StartOsRecovery() {
  CmosWrite(PLATFORM_REQUEST_CMOS_REGISTER,
            (UINT8)(CmosRead(PLATFORM_REQUEST_CMOS_REGISTER) & ~PLATFORM_REQUEST_CMOS_BIT));
  ResetForLockedDrive();

  EFI_HANDLE handle = ReadRecoveryHandle(GPT_RECOVERY_HANDLE_VARIABLE, &gEfiSimpleFileSystemProtocolGuid);
  if (handle != nullptr) {
    DEBUG_INFO(u"recovery: booting the GPT recovery volume's loader");
    // Every return of the loader's boot is a failure: the Windows boot
    // manager follows.
    if (EFI_ERROR(BootRecoveryLoader(handle))) IgnoreStatus(BootRecoveryBcd(handle));
    return;
  }
  handle = ReadRecoveryHandle(MBR_RECOVERY_HANDLE_VARIABLE, &gEfiBlockIoProtocolGuid);
  if (handle == nullptr) {
    DEBUG_WARN(u"recovery not started: no recovery volume or disk was recorded this boot");
    return;
  }
  if (EFI_ERROR(SetRecoveryMailbox(RECOVERY_MAILBOX_ARM, 0))) {
    DEBUG_WARN(u"recovery not started: the recovery mailbox could not be armed");
    return;
  }
  DEBUG_INFO(u"recovery: booting the MBR recovery disk through the legacy BIOS");
  const UINT8 request = 0;
  IgnoreStatus(SetVariableOrReport(RECOVERY_REQUEST_VARIABLE, &gQvVendorGuid, RECOVERY_REQUEST_ATTRIBUTES,
                                   sizeof request, &request));
  BootMbrRecoveryDisk(handle);
}
