/*
 * Stores the entry point's handle and tables in gFirmware, which BS(), RS() and ST() read; a null
 * SystemTable leaves both service pointers null.
 */
#include "platform/firmware.h"

#include "platform/driver_state.h"

DRIVER_STATE FirmwareTables gFirmware = {};

VOID FirmwareCapture(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gFirmware.ImageHandle = ImageHandle;
  gFirmware.SystemTable = SystemTable;
  gFirmware.BootServices = SystemTable ? SystemTable->BootServices : nullptr;
  gFirmware.RuntimeServices = SystemTable ? SystemTable->RuntimeServices : nullptr;
}
