#include "support/file_access.h"

#include "platform/firmware.h"
#include "platform/pi/firmware_volume.h"
#include "platform/protocols/load_file.h"
#include "platform/protocols/simple_file_system.h"
#include "support/device_path_lib.h"
#include "support/firmware_access.h"
#include "support/memory.h"
#include "support/pool.h"
#include "support/pool_ptr.h"
#include "support/status.h"
#include "support/utility.h"

namespace {

// What a way delivered: a buffer of Size bytes, or (file system) a
// directory.
struct Delivery {
  PoolPtr<VOID> Buffer;
  UINTN Size = 0;
  BOOLEAN Directory = FALSE;
};

// 1. A firmware volume file: its PE32 section, else the whole file.
[[nodiscard]] EFI_STATUS ReadFromFirmwareVolume(EFI_DEVICE_PATH_PROTOCOL *Path, Delivery *Out, UINT32 *Authentication) {
  EFI_DEVICE_PATH_PROTOCOL *rest = nullptr;
  VOID *interface = nullptr;
  RETURN_IF_ERROR(ProtocolAlong(Path, gEfiFirmwareVolume2ProtocolGuid, &rest, &interface));
  // Only a node of exactly the file node's size carries a whole file name.
  RETURN_STATUS_IF(DevicePathType(rest) != MEDIA_DEVICE_PATH || DevicePathSubType(rest) != MEDIA_PIWG_FW_FILE_DP ||
                       DevicePathNodeLength(rest) != sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH),
                   EFI_NOT_FOUND);
  EFI_GUID name;
  MemCopy(&name, &((const MEDIA_FW_VOL_FILEPATH_DEVICE_PATH *)rest)->FvFileName, sizeof(name));
  auto *volume = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL *>(interface);

  VOID *buffer = nullptr;
  UINTN size = 0;
  EFI_STATUS status = volume->ReadSection(volume, &name, EFI_SECTION_PE32, 0, &buffer, &size, Authentication);
  if (EFI_ERROR(status)) {
    PoolFree(buffer);
    buffer = nullptr;
    size = 0;
    *Authentication = 0;
    EFI_FV_FILETYPE type = 0;
    EFI_FV_FILE_ATTRIBUTES attributes = 0;
    status = volume->ReadFile(volume, &name, &buffer, &size, &type, &attributes, Authentication);
  }
  if (EFI_ERROR(status)) {
    PoolFree(buffer);
    return status;
  }
  Out->Buffer.Reset(buffer);
  Out->Size = size;
  return EFI_SUCCESS;
}

// A file path node's name as a NUL-terminated string in a pool block (the
// node may sit at any address, and its text need not end in a NUL: the name
// ends at the first NUL or at the node's end).
CHAR16 *NodeFileName(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  const UINTN characters = (DevicePathNodeLength(Node) - SIZE_OF_FILEPATH_DEVICE_PATH) / sizeof(CHAR16);
  auto *name = static_cast<CHAR16 *>(PoolAlloc((characters + 1) * sizeof(CHAR16)));
  if (name == nullptr) return nullptr;
  MemCopy(name, (const UINT8 *)Node + SIZE_OF_FILEPATH_DEVICE_PATH, characters * sizeof(CHAR16));
  name[characters] = 0;
  return name;
}

// 2. A file on a Simple File System volume.
[[nodiscard]] EFI_STATUS ReadFromFileSystem(EFI_DEVICE_PATH_PROTOCOL *Path, Delivery *Out) {
  EFI_DEVICE_PATH_PROTOCOL *rest = nullptr;
  VOID *interface = nullptr;
  RETURN_IF_ERROR(ProtocolAlong(Path, gEfiSimpleFileSystemProtocolGuid, &rest, &interface));
  auto *fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(interface);
  EFI_FILE_PROTOCOL *opened = nullptr;
  RETURN_IF_ERROR(fs->OpenVolume(fs, &opened));
  RETURN_STATUS_IF(opened == nullptr, EFI_DEVICE_ERROR);
  FileHandle file;
  file.Reset(opened);
  for (const EFI_DEVICE_PATH_PROTOCOL *node = rest; !IsDevicePathEnd(node); node = NextDevicePathNode(node)) {
    RETURN_STATUS_IF(DevicePathType(node) != MEDIA_DEVICE_PATH || DevicePathSubType(node) != MEDIA_FILEPATH_DP,
                     EFI_UNSUPPORTED);
    PoolPtr<CHAR16> name(NodeFileName(node));
    RETURN_STATUS_IF(!name, EFI_OUT_OF_RESOURCES);
    opened = nullptr;
    RETURN_IF_ERROR(file.Get()->Open(file.Get(), &opened, name.Get(), EFI_FILE_MODE_READ, 0));
    RETURN_STATUS_IF(opened == nullptr, EFI_DEVICE_ERROR);
    file.Reset(opened);  // the previous part is closed
  }
  PoolPtr<EFI_FILE_INFO> info;
  RETURN_IF_ERROR(ReadFileInfo(file.Get(), &info));
  if ((info->Attribute & EFI_FILE_DIRECTORY) != 0) {
    Out->Directory = TRUE;
    return EFI_SUCCESS;
  }
  RETURN_STATUS_IF(info->FileSize > ~(UINTN)0, EFI_OUT_OF_RESOURCES);
  UINTN size = (UINTN)info->FileSize;
  PoolPtr<VOID> buffer(PoolAlloc(size));
  RETURN_STATUS_IF(!buffer, EFI_OUT_OF_RESOURCES);
  const UINTN allocated = size;
  RETURN_IF_ERROR(file.Get()->Read(file.Get(), &size, buffer.Get()));
  RETURN_STATUS_IF(size > allocated, EFI_DEVICE_ERROR);
  Out->Buffer = Move(buffer);
  Out->Size = size;
  return EFI_SUCCESS;
}

// 3. A file from a Load File device, with boot policy TRUE.
[[nodiscard]] EFI_STATUS ReadFromLoadFile(EFI_DEVICE_PATH_PROTOCOL *Path, Delivery *Out) {
  EFI_DEVICE_PATH_PROTOCOL *rest = nullptr;
  VOID *interface = nullptr;
  RETURN_IF_ERROR(ProtocolAlong(Path, gEfiLoadFileProtocolGuid, &rest, &interface));
  auto *device = static_cast<EFI_LOAD_FILE_PROTOCOL *>(interface);
  const auto ask = [&](UINTN *Size, VOID *Buffer) { return device->LoadFile(device, rest, TRUE, Size, Buffer); };
  RETURN_IF_ERROR(ProbeThenRead(ask, {.Refused = EFI_DEVICE_ERROR}, &Out->Buffer, &Out->Size));
  // A device that answers anything but "too small" to an empty buffer has
  // delivered nothing.
  RETURN_STATUS_IF(!Out->Buffer, EFI_DEVICE_ERROR);
  return EFI_SUCCESS;
}

}  // namespace

void FileHandle::Reset(EFI_FILE_PROTOCOL *File) {
  if (file_ != nullptr) IgnoreStatus(file_->Close(file_));
  file_ = File;
}

EFI_STATUS ReadFileInfo(EFI_FILE_PROTOCOL *File, PoolPtr<EFI_FILE_INFO> *Info) {
  EFI_GUID type = gEfiFileInfoGuid;
  UINTN size = 0;
  const auto ask = [&](UINTN *Size, VOID *Buffer) { return File->GetInfo(File, &type, Size, Buffer); };
  RETURN_IF_ERROR(ProbeThenRead(ask, {.Least = SIZE_OF_EFI_FILE_INFO, .Refused = EFI_DEVICE_ERROR}, Info, &size));
  RETURN_STATUS_IF(!*Info, EFI_DEVICE_ERROR);
  return EFI_SUCCESS;
}

VOID *ReadFileByDevicePath(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN *Size, UINT32 *AuthenticationStatus) {
  if (Size == nullptr || AuthenticationStatus == nullptr) return nullptr;
  *Size = 0;
  *AuthenticationStatus = 0;
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> copy(DevicePathDuplicate(Path));
  if (!copy) return nullptr;

  Delivery volume_file;
  if (!EFI_ERROR(ReadFromFirmwareVolume(copy.Get(), &volume_file, AuthenticationStatus))) {
    *Size = volume_file.Size;
    return volume_file.Buffer.Release();
  }
  *AuthenticationStatus = 0;
  Delivery system_file;
  if (!EFI_ERROR(ReadFromFileSystem(copy.Get(), &system_file))) {
    // A directory ends the search: there is nothing to read, and no other
    // way should be asked for it.
    if (system_file.Directory) return nullptr;
    *Size = system_file.Size;
    return system_file.Buffer.Release();
  }
  Delivery loaded_file;
  if (!EFI_ERROR(ReadFromLoadFile(copy.Get(), &loaded_file))) {
    *Size = loaded_file.Size;
    return loaded_file.Buffer.Release();
  }
  return nullptr;
}

EFI_FILE_PROTOCOL *OpenVolumeRoot(EFI_HANDLE Handle) {
  if (Handle == nullptr) return nullptr;
  auto *fs = ProtocolOn<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>(Handle, gEfiSimpleFileSystemProtocolGuid);
  if (fs == nullptr) return nullptr;
  EFI_FILE_PROTOCOL *root = nullptr;
  if (EFI_ERROR(fs->OpenVolume(fs, &root))) return nullptr;
  return root;
}

BOOLEAN VolumeHoldsFile(EFI_FILE_PROTOCOL *Root, const CHAR16 *File) {
  FileHandle file;
  return !EFI_ERROR(Root->Open(Root, file.Out(), (CHAR16 *)File, EFI_FILE_MODE_READ, 0)) && file.Get() != nullptr;
}
