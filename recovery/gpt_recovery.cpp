#include "recovery/gpt_recovery.h"

#include "platform/amt/oem_variables.h"
#include "platform/device_path.h"
#include "platform/firmware.h"
#include "recovery/os_recovery.h"
#include "services/debug.h"
#include "services/variables.h"
#include "support/device_path_lib.h"
#include "support/file_access.h"
#include "support/firmware_access.h"
#include "support/status.h"

BOOLEAN IsGptPartitionHandle(EFI_HANDLE Handle) {
  const EFI_DEVICE_PATH_PROTOCOL *path = HandleDevicePath(Handle);
  // A size of 0 means no valid path; the walk below needs one to reach an end node.
  if (DevicePathSize(path) == 0) return FALSE;
  for (const EFI_DEVICE_PATH_PROTOCOL *node = path; !IsDevicePathEnd(node); node = NextDevicePathNode(node)) {
    if (DevicePathType(node) != MEDIA_DEVICE_PATH || DevicePathSubType(node) != MEDIA_HARDDRIVE_DP) continue;
    // A node too short for its signature type is not a partition node.
    if (DevicePathNodeLength(node) < sizeof(HARDDRIVE_DEVICE_PATH)) return FALSE;
    return ((const HARDDRIVE_DEVICE_PATH *)node)->SignatureType == SIGNATURE_TYPE_GUID;
  }
  return FALSE;
}

BOOLEAN FindGptRecoveryVolume() {
  const HandleBuffer handles = HandlesWith(&gEfiSimpleFileSystemProtocolGuid);
  for (UINTN i = 0; i < handles.Count(); ++i) {
    if (!IsGptPartitionHandle(handles[i])) continue;
    FileHandle root;
    root.Reset(OpenVolumeRoot(handles[i]));
    if (root.Get() == nullptr) continue;
    if (!VolumeHoldsFile(root.Get(), RECOVERY_WINDOWS_LOADER) && !VolumeHoldsFile(root.Get(), RECOVERY_MAKER_LOADER))
      continue;
    DEBUG_INFO(u"recovery: GPT recovery volume found: a GPT partition holds a recovery loader");
    const UINT64 value = (UINT64)(UINTN)handles[i];
    IgnoreStatus(SetVariableOrReport(GPT_RECOVERY_HANDLE_VARIABLE, &gQvVendorGuid, RECOVERY_HANDLE_ATTRIBUTES,
                                     sizeof value, &value));
    return TRUE;
  }
  DEBUG_INFO(u"recovery: no GPT recovery volume: no GPT partition holds %s or %s", RECOVERY_WINDOWS_LOADER,
             RECOVERY_MAKER_LOADER);
  return FALSE;
}
