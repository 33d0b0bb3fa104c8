// EFI_LOADED_IMAGE_PROTOCOL: installed by the firmware on every image handle
// it creates (LoadImage, the DXE dispatcher); tells an image where it was
// loaded from and carries the load options its starter gives it.
//
// EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL sits on the same handle: its
// interface is the whole device path the image was loaded from (NULL when
// the image came from a buffer without a path).
#ifndef AMTBOOT_PLATFORM_PROTOCOLS_LOADED_IMAGE_H
#define AMTBOOT_PLATFORM_PROTOCOLS_LOADED_IMAGE_H

#include "platform/device_path.h"
#include "platform/efi_system_table.h"
#include "platform/efi_types.h"

inline constexpr EFI_GUID gEfiLoadedImageProtocolGuid =
    EFI_GUID_INIT(0x5B1B31A1, 0x9562, 0x11D2, 0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B);

inline constexpr EFI_GUID gEfiLoadedImageDevicePathProtocolGuid =
    EFI_GUID_INIT(0xBC62157E, 0x3E33, 0x4FEC, 0x99, 0x20, 0x2D, 0x3B, 0x36, 0xD7, 0x50, 0xDF);

#define EFI_LOADED_IMAGE_PROTOCOL_REVISION 0x1000u

typedef struct {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  // Where the image came from: the device handle the load path resolved to
  // and the rest of that path (the file node(s)).
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL *FilePath;
  VOID *Reserved;
  // Set by whoever starts the image, before StartImage.
  UINT32 LoadOptionsSize;
  VOID *LoadOptions;
  // The image as loaded.
  VOID *ImageBase;
  UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  EFI_IMAGE_UNLOAD Unload;
} EFI_LOADED_IMAGE_PROTOCOL;

static_assert(__builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, ParentHandle) == 0x08, "member");
static_assert(__builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 0x18, "member");
static_assert(__builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, FilePath) == 0x20, "member");
static_assert(__builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 0x30, "member");
static_assert(__builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions) == 0x38, "member");
static_assert(__builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 0x40, "member");
static_assert(__builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageCodeType) == 0x50, "member");
static_assert(__builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 0x58, "member");
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 0x60, "loaded image protocol size");

#endif
