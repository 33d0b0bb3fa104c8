// This driver's own identifiers: its GUID (caller ID of its status codes and
// package-list GUID of its string packages), the marker it gives
// firmware-created boot options, the firmware-resident application it
// starts, and the status codes and failure record it reports.
#ifndef AMTBOOT_PLATFORM_AMT_DRIVER_IDENTITY_H
#define AMTBOOT_PLATFORM_AMT_DRIVER_IDENTITY_H

#include "platform/amt/driver_guid.h"  // gAmtBootDriverGuid
#include "platform/efi_types.h"

// Optional data (these 16 bytes exactly) of every boot option the refresh
// creates.
inline constexpr EFI_GUID gFirmwareCreatedOptionGuid =
    EFI_GUID_INIT(0x8108AC4E, 0x9F11, 0x4D59, 0x85, 0x0E, 0xE2, 0x1A, 0x52, 0x2C, 0x59, 0xB2);

// File name of the firmware-resident application.
inline constexpr EFI_GUID FvApplicationGuid =
    EFI_GUID_INIT(0x9D8243E8, 0x8381, 0x453D, 0xAC, 0xEB, 0xC3, 0x50, 0xEE, 0x77, 0x57, 0xCA);

// Option words handed to the firmware-resident application.
#define FV_APPLICATION_OPTION_MANAGEMENT 0x00F0u  // from the AMT boot hook
#define FV_APPLICATION_OPTION_PREBOOT_AUTH 0x00F9u  // on the pre-boot authentication's request

// ---- Status codes ------------------------------------------------------------------

// Boot-services-driver class codes of this driver (EFI_SOFTWARE_DXE_BS_DRIVER
// with OEM-specific operations).
#define AMTBOOT_STATUS_OS_LOADER_LOAD 0x03058000u
#define AMTBOOT_STATUS_OS_LOADER_START 0x03058001u
#define AMTBOOT_STATUS_VARIABLE_WRITE_FAILED 0x03058002u

// Values of this driver's debug codes (EFI_DEBUG_CODE): the operation says
// the message's level, from errors down to verbose detail. Each carries
// EFI_STATUS_CODE_STRING_DATA with the message as a UCS-2 string.
#define AMTBOOT_DEBUG_ERROR 0x03058010u
#define AMTBOOT_DEBUG_WARN 0x03058011u
#define AMTBOOT_DEBUG_INFO 0x03058012u
#define AMTBOOT_DEBUG_VERBOSE 0x03058013u

// Type GUID of the variable-write failure record in the status-code data.
inline constexpr EFI_GUID gVariableWriteFailureDataGuid =
    EFI_GUID_INIT(0xF6EE6DBB, 0xD67F, 0x4EA0, 0x8B, 0x96, 0x6A, 0x71, 0xB1, 0x9D, 0x84, 0xAD);

#pragma pack(push, 1)

// Followed by the variable name (NameSize bytes, UCS-2 with its NUL) and the
// data whose write failed (DataSize bytes).
struct VariableWriteFailureRecord {
  EFI_GUID VendorGuid;
  UINT64 NameSize;
  UINT64 DataSize;
  UINT64 SetVariableStatus;
  UINT32 Attributes;
  UINT32 Reserved;
};

#pragma pack(pop)

static_assert(sizeof(VariableWriteFailureRecord) == 48, "record header");
static_assert(__builtin_offsetof(VariableWriteFailureRecord, NameSize) == 16, "layout");
static_assert(__builtin_offsetof(VariableWriteFailureRecord, DataSize) == 24, "layout");
static_assert(__builtin_offsetof(VariableWriteFailureRecord, SetVariableStatus) == 32, "layout");
static_assert(__builtin_offsetof(VariableWriteFailureRecord, Attributes) == 40, "layout");

#endif
