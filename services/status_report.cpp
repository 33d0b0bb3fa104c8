#include "services/status_report.h"

#include "platform/driver_state.h"
#include "platform/firmware.h"
#include "platform/pi/status_code.h"
#include "support/firmware_access.h"
#include "support/tpl.h"

DRIVER_STATE EFI_STATUS_CODE_PROTOCOL *gStatusCodeProtocol = nullptr;

EFI_STATUS ReportStatus(UINT32 Type, UINT32 Value, const EFI_GUID *CallerId, const VOID *Data) {
  UINT32 kind = Type & EFI_STATUS_CODE_TYPE_MASK;
  if (kind != EFI_PROGRESS_CODE && kind != EFI_ERROR_CODE && kind != EFI_DEBUG_CODE) return EFI_UNSUPPORTED;
  // LocateProtocol may not be called above TPL_NOTIFY: a report made up
  // there goes out only through a protocol located before.
  if (gStatusCodeProtocol == nullptr && CurrentTpl() > TPL_NOTIFY) return EFI_UNSUPPORTED;
  EFI_STATUS_CODE_PROTOCOL *protocol = LocateOnce(gStatusCodeProtocol, gEfiStatusCodeRuntimeProtocolGuid);
  if (protocol == nullptr) return EFI_UNSUPPORTED;
  return protocol->ReportStatusCode(Type, Value, 0, CallerId, (EFI_STATUS_CODE_DATA *)Data);
}
