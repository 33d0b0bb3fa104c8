// The driver's image entry point, as the DXE dispatcher calls it.
#ifndef AMTBOOT_CORE_DRIVER_ENTRY_H
#define AMTBOOT_CORE_DRIVER_ENTRY_H

#include "platform/efi_system_table.h"

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

#endif
