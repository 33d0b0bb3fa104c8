// The driver's entry point, called once by the DXE dispatcher.
#include "core/driver_entry.h"

#include "platform/firmware.h"

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  FirmwareCapture(ImageHandle, SystemTable);
  return EFI_SUCCESS;
}
