// The ME setup data protocol: a structure published by another component,
// into which start-up copies the factory CIRA switch.
#ifndef AMTBOOT_PLATFORM_AMT_ME_SETUP_DATA_H
#define AMTBOOT_PLATFORM_AMT_ME_SETUP_DATA_H

#include "platform/efi_types.h"

inline constexpr EFI_GUID gMeSetupDataProtocolGuid =
    EFI_GUID_INIT(0x1C4C501A, 0x8CDC, 0x4D1F, 0x86, 0x39, 0x27, 0xE9, 0x04, 0x94, 0x94, 0xC1);

// As far as this system writes it: the structure is at least this long.
struct MeSetupData {
  UINT8 Reserved0[0xC3];
  UINT8 MeoptionsFactoryConfigFlags;  // the "MeoptionsFactoryConfigFlags" byte
};
static_assert(__builtin_offsetof(MeSetupData, MeoptionsFactoryConfigFlags) == 0xC3, "layout");

#endif
