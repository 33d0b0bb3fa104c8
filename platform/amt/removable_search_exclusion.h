// RemovableSearchExclusionProtocol: on a file system handle whose device
// path has no USB node, keeps that file system out of the removable-media
// boot file search. Only its presence counts; the interface is not read.
#ifndef AMTBOOT_PLATFORM_AMT_REMOVABLE_SEARCH_EXCLUSION_H
#define AMTBOOT_PLATFORM_AMT_REMOVABLE_SEARCH_EXCLUSION_H

#include "platform/efi_types.h"

inline constexpr EFI_GUID gRemovableSearchExclusionProtocolGuid =
    EFI_GUID_INIT(0xE03FCEC9, 0xF871, 0x4CAE, 0xBB, 0xC3, 0x34, 0x6E, 0xE3, 0x20, 0x79, 0xF0);

#endif
