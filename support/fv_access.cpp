#include "support/fv_access.h"

#include "platform/amt/driver_identity.h"
#include "platform/firmware.h"
#include "platform/protocols/loaded_image.h"
#include "support/device_path_lib.h"
#include "support/firmware_access.h"
#include "support/memory.h"
#include "support/pool.h"
#include "support/pool_ptr.h"
#include "support/scope_guard.h"
#include "support/status.h"

namespace {

// Path followed by a firmware volume file node for FileName; null when Path
// is invalid or the pool refuses.
EFI_DEVICE_PATH_PROTOCOL *AppendFvFileNode(const EFI_DEVICE_PATH_PROTOCOL *Path, const EFI_GUID *FileName) {
  MEDIA_FW_VOL_FILEPATH_DEVICE_PATH node;
  node.Header.Type = MEDIA_DEVICE_PATH;
  node.Header.SubType = MEDIA_PIWG_FW_FILE_DP;
  SetDevicePathNodeLength(&node.Header, sizeof(node));
  MemCopy(&node.FvFileName, FileName, sizeof(EFI_GUID));
  return DevicePathAppendNode(Path, &node.Header);
}

// The first firmware volume, the driver's own (Own, may be null) first and
// then the others in the platform's order, whose file FileName has a section
// of SectionType, read as ReadFvSection reads it; on success *Found is the
// volume and *Buffer/*Size hold the section (owned by the caller).
//   EFI_NOT_FOUND  no volume delivered it
//   (the status of listing the volumes)
[[nodiscard]] EFI_STATUS SearchVolumes(const EFI_GUID *FileName, EFI_SECTION_TYPE SectionType, EFI_HANDLE *Found,
                                       VOID **Buffer, UINTN *Size) {
  const EFI_HANDLE own = OwnFirmwareVolume();
  if (own != nullptr && !EFI_ERROR(ReadFvSection(own, FileName, SectionType, Buffer, Size))) {
    *Found = own;
    return EFI_SUCCESS;
  }
  HandleBuffer handles;
  RETURN_IF_ERROR(handles.Locate(ByProtocol, &gEfiFirmwareVolume2ProtocolGuid));
  for (UINTN i = 0; i < handles.Count(); ++i) {
    if (handles[i] == own) continue;
    if (!EFI_ERROR(ReadFvSection(handles[i], FileName, SectionType, Buffer, Size))) {
      *Found = handles[i];
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// LoadImage with boot policy TRUE and this driver as parent. An image that
// comes back loaded despite the failure (a security violation) is unloaded:
// nobody would start it.
[[nodiscard]] EFI_STATUS LoadFromPath(EFI_DEVICE_PATH_PROTOCOL *Path, EFI_HANDLE *Image) {
  *Image = nullptr;
  const EFI_STATUS status = BS()->LoadImage(TRUE, ImageHandle(), Path, nullptr, 0, Image);
  if (EFI_ERROR(status) && *Image != nullptr) {
    IgnoreStatus(BS()->UnloadImage(*Image));
    *Image = nullptr;
  }
  return status;
}

}  // namespace

EFI_HANDLE OwnFirmwareVolume() {
  const EFI_HANDLE image = ImageHandle();
  if (image == nullptr || BS() == nullptr) return nullptr;
  auto *loaded = ProtocolOn<EFI_LOADED_IMAGE_PROTOCOL>(image, gEfiLoadedImageProtocolGuid);
  return loaded != nullptr ? loaded->DeviceHandle : nullptr;
}

EFI_STATUS ReadFvSection(EFI_HANDLE Volume, const EFI_GUID *FileName, EFI_SECTION_TYPE SectionType, VOID **Buffer,
                         UINTN *Size) {
  RETURN_STATUS_IF(FileName == nullptr || Buffer == nullptr || Size == nullptr, EFI_INVALID_PARAMETER);
  *Buffer = nullptr;
  *Size = 0;
  RETURN_STATUS_IF(Volume == nullptr, EFI_NOT_FOUND);
  auto *volume = ProtocolOn<EFI_FIRMWARE_VOLUME2_PROTOCOL>(Volume, gEfiFirmwareVolume2ProtocolGuid);
  RETURN_STATUS_IF(volume == nullptr, EFI_NOT_FOUND);
  UINT32 authentication = 0;
  const EFI_STATUS status = volume->ReadSection(volume, FileName, SectionType, 0, Buffer, Size, &authentication);
  if (EFI_ERROR(status)) {
    // Whatever a failing volume left behind is not handed on.
    PoolFree(*Buffer);
    *Buffer = nullptr;
    *Size = 0;
  }
  return status;
}

EFI_STATUS ReadRawSectionFromAnyFv(const EFI_GUID *FileName, VOID **Buffer, UINTN *Size) {
  RETURN_STATUS_IF(FileName == nullptr || Buffer == nullptr || Size == nullptr, EFI_INVALID_PARAMETER);
  *Buffer = nullptr;
  *Size = 0;
  EFI_HANDLE found = nullptr;
  return SearchVolumes(FileName, EFI_SECTION_RAW, &found, Buffer, Size);
}

EFI_STATUS FindFvApplicationPath(EFI_DEVICE_PATH_PROTOCOL **Path) {
  RETURN_STATUS_IF(Path == nullptr, EFI_INVALID_PARAMETER);
  *Path = nullptr;
  EFI_HANDLE volume = nullptr;
  VOID *section = nullptr;
  UINTN size = 0;
  RETURN_IF_ERROR(SearchVolumes(&FvApplicationGuid, EFI_SECTION_PE32, &volume, &section, &size));
  PoolFree(section);  // read only to learn that the volume holds the image
  EFI_DEVICE_PATH_PROTOCOL *volume_path = nullptr;
  RETURN_IF_ERROR(ProtocolOn(volume, gEfiDevicePathProtocolGuid, &volume_path));
  RETURN_STATUS_IF(volume_path == nullptr, EFI_NOT_FOUND);
  *Path = AppendFvFileNode(volume_path, &FvApplicationGuid);
  return *Path != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

EFI_DEVICE_PATH_PROTOCOL *FvFilePath(EFI_HANDLE Volume, const EFI_GUID *FileName) {
  if (FileName == nullptr) return nullptr;
  const EFI_DEVICE_PATH_PROTOCOL *path = HandleDevicePath(Volume);
  if (path == nullptr) return nullptr;
  return AppendFvFileNode(path, FileName);
}

EFI_STATUS LaunchFvApplication(const UINT16 *OptionWord) {
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> path(FvFilePath(OwnFirmwareVolume(), &FvApplicationGuid));
  EFI_HANDLE image = nullptr;
  if (!path || EFI_ERROR(LoadFromPath(path.Get(), &image))) {
    path.Reset();
    RETURN_IF_ERROR(FindFvApplicationPath(path.Out()));
    RETURN_IF_ERROR(LoadFromPath(path.Get(), &image));
  }
  PoolPtr<UINT16> options;
  if (OptionWord != nullptr) {
    // An image that cannot be given its options is not started, and not
    // left loaded either.
    ScopeGuard unload([image] { IgnoreStatus(BS()->UnloadImage(image)); });
    EFI_LOADED_IMAGE_PROTOCOL *loaded = nullptr;
    RETURN_IF_ERROR(ProtocolOn(image, gEfiLoadedImageProtocolGuid, &loaded));
    RETURN_STATUS_IF(loaded == nullptr, EFI_NOT_FOUND);
    options.Reset(static_cast<UINT16 *>(PoolAllocCopy(sizeof(UINT16), OptionWord)));
    RETURN_STATUS_IF(!options, EFI_OUT_OF_RESOURCES);
    loaded->LoadOptions = options.Get();
    loaded->LoadOptionsSize = sizeof(UINT16);
    unload.Dismiss();
  }
  return BS()->StartImage(image, nullptr, nullptr);
}
