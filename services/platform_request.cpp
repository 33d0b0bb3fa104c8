/*
 * Decides from three sources, asked in turn: an installed marker, a CMOS bit and the platform
 * mode. The first two can only rule the request out.
 */
#include "services/platform_request.h"

#include "platform/amt/markers.h"
#include "platform/amt/platform_mode.h"
#include "platform/firmware.h"
#include "platform/hardware_io.h"
#include "support/cmos.h"

BOOLEAN IsPlatformRequestFlagSet() {
  VOID *marker = nullptr;
  if (!EFI_ERROR(BS()->LocateProtocol(&gRequestMarkerProtocolGuid, nullptr, &marker))) return FALSE;

  // The data port answers for the register selected last, so the index write must come before the
  // read.
  IoWrite8(CMOS_BANK2_INDEX_PORT, PLATFORM_REQUEST_CMOS_REGISTER);
  if ((IoRead8(CMOS_BANK2_DATA_PORT) & PLATFORM_REQUEST_CMOS_BIT) == 0) return FALSE;

  VOID *interface = nullptr;
  if (EFI_ERROR(BS()->LocateProtocol(&gPlatformModeProtocolGuid, nullptr, &interface)) || interface == nullptr) {
    return TRUE;
  }
  UINT32 mode = PLATFORM_MODE_QUERY_PRESET;
  if (EFI_ERROR(((PlatformModeProtocol *)interface)->GetMode(&mode))) return TRUE;
  return mode == PLATFORM_MODE_REQUEST ? TRUE : FALSE;
}
