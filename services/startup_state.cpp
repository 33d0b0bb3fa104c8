/*
 * Keeps what start-up found in plain globals behind one-line getters and setters. Nothing is
 * checked or located here, so a getter called before its setter returns the load-time value.
 * Pointers are stored as given and are not freed here.
 */
#include "services/startup_state.h"

#include "platform/amt/hand_off_blocks.h"
#include "platform/driver_state.h"

DRIVER_STATE UINT8 gMeFirmwareType = ME_FIRMWARE_TYPE_NONE;
DRIVER_STATE UINT8 gCiraAllowed = 0;
DRIVER_STATE VOID *gHobList = nullptr;
DRIVER_STATE EFI_DXE_SERVICES *gDxeServices = nullptr;
DRIVER_STATE EFI_HII_DATABASE_PROTOCOL *gHiiDatabase = nullptr;
DRIVER_STATE EFI_HII_STRING_PROTOCOL *gHiiString = nullptr;

UINT8 MeFirmwareType() { return gMeFirmwareType; }
UINT8 CiraAllowed() { return gCiraAllowed; }
VOID *HobList() { return gHobList; }
EFI_DXE_SERVICES *DxeServices() { return gDxeServices; }
EFI_HII_DATABASE_PROTOCOL *HiiDatabase() { return gHiiDatabase; }
EFI_HII_STRING_PROTOCOL *HiiString() { return gHiiString; }

VOID SetMeFirmwareType(UINT8 Type) { gMeFirmwareType = Type; }
VOID SetCiraAllowed(UINT8 Allowed) { gCiraAllowed = Allowed; }
VOID SetHobList(VOID *List) { gHobList = List; }
VOID SetDxeServices(EFI_DXE_SERVICES *Services) { gDxeServices = Services; }
// Replaces both pointers together, so a null argument overwrites the one kept before.
VOID SetHiiProtocols(EFI_HII_DATABASE_PROTOCOL *Database, EFI_HII_STRING_PROTOCOL *String) {
  gHiiDatabase = Database;
  gHiiString = String;
}
