#include "services/platform_request.h"

#include "platform/amt/markers.h"
#include "platform/amt/platform_mode.h"
#include "platform/firmware.h"
#include "platform/hardware_io.h"
#include "support/cmos.h"
#include "support/firmware_access.h"

BOOLEAN IsPlatformRequestFlagSet() {
  if (ProtocolInstalled(gRequestMarkerProtocolGuid)) return FALSE;

  IoWrite8(CMOS_BANK2_INDEX_PORT, PLATFORM_REQUEST_CMOS_REGISTER);
  if ((IoRead8(CMOS_BANK2_DATA_PORT) & PLATFORM_REQUEST_CMOS_BIT) == 0) return FALSE;

  PlatformModeProtocol *platform_mode = Located<PlatformModeProtocol>(gPlatformModeProtocolGuid);
  if (platform_mode == nullptr) return TRUE;
  UINT32 mode = PLATFORM_MODE_QUERY_PRESET;
  if (EFI_ERROR(platform_mode->GetMode(&mode))) return TRUE;
  return mode == PLATFORM_MODE_REQUEST ? TRUE : FALSE;
}
