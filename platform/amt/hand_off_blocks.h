// GUID hand-off blocks of the ME platform: the AMT platform data, the ME
// platform data with the firmware type, and the copy of the ME firmware
// status for a hidden ME function. Each is a GUID HOB (24-byte header) whose
// data begins at block offset 24; the layouts below are of the data.
#ifndef AMTBOOT_PLATFORM_AMT_HAND_OFF_BLOCKS_H
#define AMTBOOT_PLATFORM_AMT_HAND_OFF_BLOCKS_H

#include "platform/efi_types.h"

#define AMT_HOB_DATA_OFFSET 24u

// ---- AmtPlatformData --------------------------------------------------------

inline constexpr EFI_GUID gAmtPlatformDataHobGuid =
    EFI_GUID_INIT(0x703EB2CD, 0x5CA8, 0x4233, 0x9D, 0xA3, 0x0D, 0x2D, 0x57, 0xE6, 0x73, 0x34);

#pragma pack(push, 1)

struct AmtPlatformData {
  UINT8 Reserved0[28];
  UINT8 Flags;
  UINT8 Reserved29[3];
  UINT16 OsWatchdogTimeout;
  UINT16 FirmwareWatchdogTimeout;
};

#pragma pack(pop)

static_assert(__builtin_offsetof(AmtPlatformData, Flags) == 28, "layout");
static_assert(__builtin_offsetof(AmtPlatformData, OsWatchdogTimeout) == 32, "layout");
static_assert(__builtin_offsetof(AmtPlatformData, FirmwareWatchdogTimeout) == 34, "layout");
static_assert(sizeof(AmtPlatformData) == 36, "layout");

// AmtPlatformData Flags bits. The watchdog needs both of bits 1 and 2.
#define AMT_PLATFORM_HOT_KEYS_ALLOWED 0x01u
#define AMT_PLATFORM_WATCHDOG_ENABLED 0x02u
#define AMT_PLATFORM_WATCHDOG_GATE 0x04u

// ---- ME platform data ------------------------------------------------------------

inline constexpr EFI_GUID gMePlatformDataHobGuid =
    EFI_GUID_INIT(0x992C52C8, 0xBC01, 0x4ECD, 0x20, 0xBF, 0xF9, 0x57, 0x16, 0x0E, 0x9E, 0xF7);

#pragma pack(push, 1)

struct MePlatformData {
  UINT8 Reserved0[28];
  UINT32 MeInfo;  // bits 8 to 11: the ME firmware type
};

#pragma pack(pop)

static_assert(__builtin_offsetof(MePlatformData, MeInfo) == 28, "block offset 52");

#define ME_FIRMWARE_TYPE_SHIFT 8u
#define ME_FIRMWARE_TYPE_MASK 0x0Fu
// The firmware type assumed without an ME platform data block; it disables
// every ME-dependent offer.
#define ME_FIRMWARE_TYPE_NONE 3u

// ---- ME firmware status copy --------------------------------------------------------

// Its first data word holds the ME firmware status register (see
// platform/amt/me_firmware_status.h) for when the ME PCI function is hidden.
inline constexpr EFI_GUID gMeFirmwareStatusHobGuid =
    EFI_GUID_INIT(0xE212D565, 0x7DAA, 0x4557, 0x96, 0x72, 0x0D, 0x48, 0x5B, 0x41, 0x04, 0x6B);

#endif
