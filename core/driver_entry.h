// The driver's image entry point, called once by the DXE dispatcher.
//
// DriverEntry runs these steps in order:
//   1. records the image handle and the system table (FirmwareCapture);
//   2. locates the HII database and HII string protocols, and takes the HOB
//      list and the DXE services table from the configuration table (each
//      kept as start-up state, null when absent);
//   3. fills the platform's hook table and registers the legacy boot and
//      legacy refresh routines;
//   4. clears the AMT state and runs AmtRefresh (which may reset the machine
//      to switch secure boot);
//   5. keeps the ME firmware type from the ME platform data hand-off block;
//   6. installs AmtServicesProtocol on the image handle;
//   7. takes up a platform request (installs the request marker) when
//      IsPlatformRequestFlagSet holds and so does the AMT policy's query 6,
//      the remote console request or the policy's query 8;
//   8. copies the factory CIRA switch into the ME setup data and CiraAllowed;
//   9. registers the driver's HII string package;
//  10. installs the CIRA menu entry (when CIRA is allowed) and the MEBx entry;
//  11. registers the USB device filter with the platform's USB device policy;
//  12. sets PCD_TOKEN_AMT_POLICY_QUERY10 when the policy answers query 10;
//  13. registers a notification that stops the ASF watchdog when the ME-ready
//      protocol is installed (NotifyOnProtocol).
// The failures of steps 1 to 12 are not acted on; the result is the status
// of step 13: EFI_SUCCESS, or the failure of creating or registering the
// event (a created event is closed again).
#ifndef AMTBOOT_CORE_DRIVER_ENTRY_H
#define AMTBOOT_CORE_DRIVER_ENTRY_H

#include "platform/efi_system_table.h"

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

#endif
