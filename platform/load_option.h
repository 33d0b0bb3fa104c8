// EFI_LOAD_OPTION: the data of a Boot#### or Driver#### variable.
//
// The fixed part below is followed by the description (NUL-terminated UCS-2,
// no alignment), FilePathListLength bytes of device paths, and optional data
// up to the end of the variable. Variables are byte streams: read them
// field by field with the unaligned helpers.
#ifndef AMTBOOT_PLATFORM_LOAD_OPTION_H
#define AMTBOOT_PLATFORM_LOAD_OPTION_H

#include "platform/efi_types.h"

#pragma pack(push, 1)

typedef struct {
  UINT32 Attributes;
  UINT16 FilePathListLength;
  // CHAR16 Description[];
  // EFI_DEVICE_PATH_PROTOCOL FilePathList[];
  // UINT8 OptionalData[];
} EFI_LOAD_OPTION;

#pragma pack(pop)

static_assert(sizeof(EFI_LOAD_OPTION) == 6, "fixed part of a load option");
static_assert(__builtin_offsetof(EFI_LOAD_OPTION, FilePathListLength) == 4, "layout");

#define EFI_LOAD_OPTION_DESCRIPTION_OFFSET 6u

// Attributes.
#define LOAD_OPTION_ACTIVE 0x00000001u
#define LOAD_OPTION_FORCE_RECONNECT 0x00000002u
#define LOAD_OPTION_HIDDEN 0x00000008u
#define LOAD_OPTION_CATEGORY 0x00001F00u
#define LOAD_OPTION_CATEGORY_BOOT 0x00000000u
#define LOAD_OPTION_CATEGORY_APP 0x00000100u

#endif
