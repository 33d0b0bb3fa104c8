// EFI_LOAD_FILE_PROTOCOL and EFI_LOAD_FILE2_PROTOCOL: a device that hands
// out whole files (network boot, option ROM images) without a file system.
// Both have the same single function; Load File 2 refuses BootPolicy TRUE.
#ifndef AMTBOOT_PLATFORM_PROTOCOLS_LOAD_FILE_H
#define AMTBOOT_PLATFORM_PROTOCOLS_LOAD_FILE_H

#include "platform/device_path.h"
#include "platform/efi_types.h"

inline constexpr EFI_GUID gEfiLoadFileProtocolGuid =
    EFI_GUID_INIT(0x56EC3091, 0x954C, 0x11D2, 0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B);
inline constexpr EFI_GUID gEfiLoadFile2ProtocolGuid =
    EFI_GUID_INIT(0x4006C0C1, 0xFCB3, 0x403E, 0x99, 0x6D, 0x4A, 0x6C, 0x87, 0x24, 0xE0, 0x6D);

struct EFI_LOAD_FILE_PROTOCOL;

// Buffer NULL, or *BufferSize smaller than the file: EFI_BUFFER_TOO_SMALL
// with *BufferSize set to the size needed.
typedef EFI_STATUS(EFIAPI *EFI_LOAD_FILE)(EFI_LOAD_FILE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                         BOOLEAN BootPolicy, UINTN *BufferSize, VOID *Buffer);

struct EFI_LOAD_FILE_PROTOCOL {
  EFI_LOAD_FILE LoadFile;
};

typedef EFI_LOAD_FILE_PROTOCOL EFI_LOAD_FILE2_PROTOCOL;
typedef EFI_LOAD_FILE EFI_LOAD_FILE2;

#endif
