// AmtServicesProtocol: the driver's answers to the platform's boot code about
// the AMT state of this boot, the ASF watchdog, the serial-over-LAN terminal
// and the ME-requested boot (operations 0 to 11; the hot-key operations 12
// to 14 are in amt/hot_keys.h).
//
// The protocol keeps no state of its own: the AMT policy pointer is kept by
// services/platform_services and the AsfBootOptions record by
// amt_boot/asf_record. Every operation except AmtBootOptionsPresent starts
// with AmtRefresh (amt_boot/asf_record.h).
//
// Operations run at TPL_APPLICATION or TPL_CALLBACK.
#ifndef AMTBOOT_AMT_AMT_SERVICES_H
#define AMTBOOT_AMT_AMT_SERVICES_H

#include "platform/amt/amt_services.h"
#include "platform/efi_types.h"

// The one static operation table, installed on the image handle at start-up.
// It never changes; callers do not free it.
AmtServicesProtocol *AmtServicesInterface();

// ---- Operations (slots of the table) ----------------------------------------------

[[nodiscard]] EFI_STATUS EFIAPI AmtInitialize(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);  // slot 0

// Slot 1. Kinds (platform/amt/amt_services.h):
//   AMT_INFO_TERMINAL_DEVICE_PATH  *(EFI_DEVICE_PATH_PROTOCOL **)Data = the
//       VT100+ serial terminal path when "MeOptions" reads into its 42 bytes
//       with a non-zero terminal type byte (byte 1), else the PC-ANSI path: a
//       missing variable, one larger than 42 bytes (it does not read) and
//       one too short to reach byte 1 give PC-ANSI. The paths are static:
//       callers never free them.
//   AMT_INFO_BOOT_OPTIONS  *(UINT16 *)Data = the record's boot options mask.
//       FALSE and nothing written while no record is loaded.
//   AMT_INFO_IS_SOL_CONTROLLER  *(UINTN *)Data holds a handle; set to 1 when
//       its PCI I/O location is device 0x16 function 3, else 0.
// TRUE for those kinds (as said), FALSE and nothing written for any other
// kind or a null Data.
BOOLEAN EFIAPI AmtGetInfo(UINTN Kind, VOID *Data);

// Slot 2 (amt/watchdog.h carries the messages): requests 1 and 4 start the
// firmware and OS watchdogs, 2 stops the watchdog, 3 installs the serial
// console marker on a new handle. TRUE for 1 to 4 whether or not a message
// went out, FALSE for any other request.
BOOLEAN EFIAPI AmtWatchdogControl(UINTN Request);

// Slot 3: TRUE when a record is loaded and its sub-command is
// ASF_BOOT_OPTIONS_PRESENT. Does not refresh; FALSE while no record is loaded.
BOOLEAN EFIAPI AmtBootOptionsPresent();

// Slots 4 to 9: the policy's queries 2, 6, 7, 8, 9, 10 (FALSE without one).
BOOLEAN EFIAPI AmtRedirectionRequested();
BOOLEAN EFIAPI AmtPolicyQuery6();
BOOLEAN EFIAPI AmtPolicyQuery7();
BOOLEAN EFIAPI AmtPolicyQuery8();
BOOLEAN EFIAPI AmtPolicyQuery9();
BOOLEAN EFIAPI AmtPolicyQuery10();

// Slot 10: AmtRefresh, then RemoteConsoleGate.
BOOLEAN EFIAPI RemoteConsoleRequested();

// The remote console request without a refresh: the policy's query 12,
// honoured only when "MeBiosExtensionSetup" reads into its 26 bytes with
// bit 0 of byte 10 set; when the variable cannot be read (missing, or
// larger than 26 bytes) the query's answer stands. Bytes that a shorter
// variable does not reach count as 0.
BOOLEAN RemoteConsoleGate();

// Slot 11: the ASF boot dispatch when both the policy and the record are
// present, with its status; EFI_NOT_FOUND otherwise.
[[nodiscard]] EFI_STATUS EFIAPI AmtBootDispatch();

#endif
