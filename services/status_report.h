// Status-code reports through the PI status code runtime protocol.
#ifndef AMTBOOT_SERVICES_STATUS_REPORT_H
#define AMTBOOT_SERVICES_STATUS_REPORT_H

#include "platform/efi_types.h"

// Reports (Type, Value) with instance 0, CallerId and Data: an extended data
// block that begins with the 20-byte EFI_STATUS_CODE_DATA header, or null.
// The protocol is located on the first report that needs it and kept; a
// report above TPL_NOTIFY never locates it (LocateProtocol is not allowed
// there) and goes out only when an earlier report located it.
//   EFI_UNSUPPORTED  the low byte of Type is not EFI_PROGRESS_CODE,
//                    EFI_ERROR_CODE or EFI_DEBUG_CODE (nothing is located),
//                    the platform has no status code protocol, or it was not
//                    located yet and the TPL is above TPL_NOTIFY
//   otherwise        the status of ReportStatusCode
// Callers treat a report as optional and ignore its status.
[[nodiscard]] EFI_STATUS ReportStatus(UINT32 Type, UINT32 Value, const EFI_GUID *CallerId, const VOID *Data);

#endif
