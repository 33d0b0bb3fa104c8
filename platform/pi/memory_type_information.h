// Memory type information: how many pages of each memory type the platform
// reserves at boot. The same list appears as a GUID HOB (what was reserved
// for this boot), a configuration table (what this boot used) and the
// variable "MemoryTypeInformation" (what the next boot will reserve), all
// under one GUID.
#ifndef AMTBOOT_PLATFORM_PI_MEMORY_TYPE_INFORMATION_H
#define AMTBOOT_PLATFORM_PI_MEMORY_TYPE_INFORMATION_H

#include "platform/efi_types.h"

inline constexpr EFI_GUID gEfiMemoryTypeInformationGuid =
    EFI_GUID_INIT(0x4C19049F, 0x4137, 0x4DD3, 0x9C, 0x10, 0x8B, 0x97, 0xA8, 0x3F, 0xFD, 0xFA);

#define EFI_MEMORY_TYPE_INFORMATION_VARIABLE_NAME u"MemoryTypeInformation"

// The list ends with an entry whose Type is EfiMaxMemoryType.
typedef struct {
  UINT32 Type;
  UINT32 NumberOfPages;
} EFI_MEMORY_TYPE_INFORMATION;
static_assert(sizeof(EFI_MEMORY_TYPE_INFORMATION) == 8, "layout");
static_assert(EfiMaxMemoryType == 15, "the terminator type");

#endif
