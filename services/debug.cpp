#include "services/debug.h"

#if defined(AMTBOOT_DEBUG_MESSAGES) && AMTBOOT_DEBUG_MESSAGES

#include "platform/pi/status_code.h"
#include "services/status_report.h"
#include "support/format.h"
#include "support/status.h"

VOID DebugMessage(UINT32 Level, const CHAR16 *Format, ...) {
  CHAR16 text[DEBUG_MESSAGE_CHARACTERS + 1];
  __builtin_va_list arguments;
  __builtin_va_start(arguments, Format);
  WideFormatList(text, sizeof text, Format, arguments);
  __builtin_va_end(arguments);

  EFI_STATUS_CODE_STRING_DATA data = {};
  data.DataHeader.HeaderSize = sizeof(EFI_STATUS_CODE_DATA);
  data.DataHeader.Size = sizeof data - sizeof(EFI_STATUS_CODE_DATA);
  data.DataHeader.Type = gEfiStatusCodeDataTypeStringGuid;
  data.StringType = EfiStringUnicode;
  data.String.Unicode = text;
  IgnoreStatus(ReportStatus(EFI_DEBUG_CODE, Level, &gAmtBootDriverGuid, &data));
}

#endif
