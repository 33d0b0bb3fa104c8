#include "services/pcd_access.h"

#include "platform/driver_state.h"
#include "platform/firmware.h"
#include "support/firmware_access.h"

DRIVER_STATE PCD_PROTOCOL *gPcdProtocol = nullptr;

PCD_PROTOCOL *GetPcdProtocol() { return LocateOnce(gPcdProtocol, gPcdProtocolGuid); }
