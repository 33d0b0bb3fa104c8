#include "services/pcd_access.h"

#include "platform/driver_state.h"
#include "platform/firmware.h"

DRIVER_STATE PCD_PROTOCOL *gPcdProtocol = nullptr;

PCD_PROTOCOL *GetPcdProtocol() {
  if (gPcdProtocol == nullptr) {
    VOID *interface = nullptr;
    if (!EFI_ERROR(BS()->LocateProtocol(&gPcdProtocolGuid, nullptr, &interface))) {
      gPcdProtocol = (PCD_PROTOCOL *)interface;
    }
  }
  return gPcdProtocol;
}
