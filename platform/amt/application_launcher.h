// The platform's application launcher and the launch data provider that
// feeds it, used to run the pre-boot authentication application.
#ifndef AMTBOOT_PLATFORM_AMT_APPLICATION_LAUNCHER_H
#define AMTBOOT_PLATFORM_AMT_APPLICATION_LAUNCHER_H

#include "platform/efi_types.h"

inline constexpr EFI_GUID gApplicationLauncherProtocolGuid =
    EFI_GUID_INIT(0xFEA2BC49, 0x33D1, 0x4D3C, 0x9B, 0x22, 0x8B, 0x0D, 0x4A, 0x79, 0x81, 0x9B);

inline constexpr EFI_GUID gLaunchDataProviderProtocolGuid =
    EFI_GUID_INIT(0xDC6FB3A7, 0x45C9, 0x6444, 0xFC, 0xDE, 0x37, 0x9C, 0x56, 0xAD, 0x38, 0x7B);

// The pre-boot authentication application, as the launcher looks it up.
#define PREBOOT_AUTH_APPLICATION_PATH u"EFI\\Winmagic\\wmsinit64.efi"

// Results of a launch besides the ordinary statuses (EFI_NOT_FOUND: no
// application found).
#define PREBOOT_AUTH_RESULT_RECOVERY 0xFF01u         // the user asked for the OS recovery environment
#define PREBOOT_AUTH_RESULT_FV_APPLICATION 0xFF02u   // start the firmware-resident application
#define PREBOOT_AUTH_RESULT_ERROR 0xFF0Fu            // the application reported an error

// Finds the application on a disk, starts it and returns its result. Takes
// no interface pointer. Data may be NULL with DataSize 0.
typedef EFI_STATUS(EFIAPI *APPLICATION_LAUNCHER_LAUNCH)(const CHAR16 *Path, VOID *Data, UINT32 DataSize);

struct ApplicationLauncherProtocol {
  APPLICATION_LAUNCHER_LAUNCH Launch;
};
static_assert(__builtin_offsetof(ApplicationLauncherProtocol, Launch) == 0, "slot 0");

// Hands out a pool buffer of launch data that the caller owns (and clears
// before freeing). Takes no interface pointer. Only this slot is typed.
typedef EFI_STATUS(EFIAPI *LAUNCH_DATA_PROVIDER_GET)(VOID **Data, UINT64 *Size);

struct LaunchDataProviderProtocol {
  VOID *Reserved0;
  VOID *Reserved1;
  VOID *Reserved2;
  VOID *Reserved3;
  VOID *Reserved4;
  VOID *Reserved5;
  LAUNCH_DATA_PROVIDER_GET GetLaunchData;
};
static_assert(__builtin_offsetof(LaunchDataProviderProtocol, GetLaunchData) == 6 * sizeof(VOID *), "slot 6");

#endif
