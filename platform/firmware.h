// The firmware seam: the image handle and the service tables the driver
// receives at its entry point. All driver code reaches the firmware through
// these tables and nothing else, in both builds; the host platform hands the
// driver real tables of EFIAPI functions.
#ifndef AMTBOOT_PLATFORM_FIRMWARE_H
#define AMTBOOT_PLATFORM_FIRMWARE_H

#include "platform/efi_system_table.h"

struct FirmwareTables {
  EFI_HANDLE ImageHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_BOOT_SERVICES *BootServices;
  EFI_RUNTIME_SERVICES *RuntimeServices;
};

// Captured once by the entry point; zero until then.
extern FirmwareTables gFirmware;

// Records the tables handed to the entry point.
VOID FirmwareCapture(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

inline EFI_BOOT_SERVICES *BS() { return gFirmware.BootServices; }
inline EFI_RUNTIME_SERVICES *RS() { return gFirmware.RuntimeServices; }
inline EFI_SYSTEM_TABLE *ST() { return gFirmware.SystemTable; }
inline EFI_HANDLE ImageHandle() { return gFirmware.ImageHandle; }

#endif
