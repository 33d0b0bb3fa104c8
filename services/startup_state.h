// The driver-wide state that start-up establishes and the rest of the driver
// reads. Each value is set once by DriverEntry (core/driver_entry.cpp) and
// stays as set for the life of the boot; before start-up has run every
// pointer is null and every number is its load-time value.
#ifndef AMTBOOT_SERVICES_STARTUP_STATE_H
#define AMTBOOT_SERVICES_STARTUP_STATE_H

#include "platform/efi_types.h"
#include "platform/pi/dxe_services.h"
#include "platform/protocols/hii_database.h"
#include "platform/protocols/hii_string.h"

// ME firmware type 0..15; ME_FIRMWARE_TYPE_NONE (3) when the platform has no
// ME platform data block. The value 3 withholds every ME-dependent offer.
UINT8 MeFirmwareType();

// Non-zero when the remote-assistance (CIRA) entry and the F4 hot key may be
// offered: the "MeoptionsFactoryConfigFlags" byte, or 1 when it cannot be read.
UINT8 CiraAllowed();

// The HOB list from the configuration table, or null when the platform
// published none.
VOID *HobList();

// The DXE services table from the configuration table, or null.
EFI_DXE_SERVICES *DxeServices();

// The HII protocols located at start-up, or null when absent.
EFI_HII_DATABASE_PROTOCOL *HiiDatabase();
EFI_HII_STRING_PROTOCOL *HiiString();

// Setters, for start-up only.
VOID SetMeFirmwareType(UINT8 Type);
VOID SetCiraAllowed(UINT8 Allowed);
VOID SetHobList(VOID *List);
VOID SetDxeServices(EFI_DXE_SERVICES *Services);
VOID SetHiiProtocols(EFI_HII_DATABASE_PROTOCOL *Database, EFI_HII_STRING_PROTOCOL *String);

#endif
