#include "recovery/gpt_recovery.h"

#include "platform/amt/oem_variables.h"
#include "platform/device_path.h"
#include "platform/firmware.h"
#include "recovery/os_recovery.h"
#include "services/variables.h"
#include "support/device_path_lib.h"
#include "support/file_access.h"
#include "support/handle_buffer.h"
#include "support/status.h"

namespace {

// Whether the volume under Root holds File (opened for reading and closed).
BOOLEAN VolumeHoldsFile(EFI_FILE_PROTOCOL *Root, const CHAR16 *File) {
  FileHandle file;
  return !EFI_ERROR(Root->Open(Root, file.Out(), (CHAR16 *)File, EFI_FILE_MODE_READ, 0)) && file.Get() != nullptr;
}

}  // namespace

BOOLEAN IsGptPartitionHandle(EFI_HANDLE Handle) {
  const EFI_DEVICE_PATH_PROTOCOL *path = HandleDevicePath(Handle);
  if (DevicePathSize(path) == 0) return FALSE;
  for (const EFI_DEVICE_PATH_PROTOCOL *node = path; !IsDevicePathEnd(node); node = NextDevicePathNode(node)) {
    if (DevicePathType(node) != MEDIA_DEVICE_PATH || DevicePathSubType(node) != MEDIA_HARDDRIVE_DP) continue;
    // A node too short for its signature type is not a partition node.
    if (DevicePathNodeLength(node) < sizeof(HARDDRIVE_DEVICE_PATH)) return FALSE;
    return ((const HARDDRIVE_DEVICE_PATH *)node)->SignatureType == SIGNATURE_TYPE_GUID;
  }
  return FALSE;
}

EFI_FILE_PROTOCOL *OpenVolumeRoot(EFI_HANDLE Handle) {
  VOID *interface = nullptr;
  if (Handle == nullptr ||
      EFI_ERROR(BS()->HandleProtocol(Handle, (EFI_GUID *)&gEfiSimpleFileSystemProtocolGuid, &interface)) ||
      interface == nullptr)
    return nullptr;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs = (EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *)interface;
  EFI_FILE_PROTOCOL *root = nullptr;
  if (EFI_ERROR(fs->OpenVolume(fs, &root))) return nullptr;
  return root;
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
    const UINT64 value = (UINT64)(UINTN)handles[i];
    IgnoreStatus(SetVariableOrReport(GPT_RECOVERY_HANDLE_VARIABLE, &gQvVendorGuid, RECOVERY_HANDLE_ATTRIBUTES,
                                     sizeof value, &value));
    return TRUE;
  }
  return FALSE;
}
