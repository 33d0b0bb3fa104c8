// Variable reads into new pool buffers, and the variable write that reports
// its failures as a status code.
//
// Probe-then-read: the first GetVariable call learns the size, the second
// reads into a buffer of exactly that size. The caller owns the buffer.
// Callable at TPL_NOTIFY and below.
#ifndef AMTBOOT_SERVICES_VARIABLES_H
#define AMTBOOT_SERVICES_VARIABLES_H

#include "platform/efi_types.h"

// Variable attributes this system writes unless a caller says otherwise.
#define AMTBOOT_VARIABLE_ATTRIBUTES_NV_BS_RT \
  (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)

// The whole variable in a new pool block (contents not zeroed first) and its
// size in *Size (Size may be null). Null, with *Size 0, when Name or
// VendorGuid is null, the variable is missing or cannot be read, or the pool
// refuses.
VOID *GetVariableData(const CHAR16 *Name, const EFI_GUID *VendorGuid, UINTN *Size);

// The whole variable in a new zero-filled pool block in *Data, its size in
// *Size (optional).
//   EFI_INVALID_PARAMETER  Name, VendorGuid or Data null
//   EFI_OUT_OF_RESOURCES   the pool refused
//   otherwise              the status of the sizing GetVariable call when it
//                          was not EFI_BUFFER_TOO_SMALL (EFI_NOT_FOUND for a
//                          missing variable), else that of the read itself
// On any failure *Data is null and *Size is not to be used.
[[nodiscard]] EFI_STATUS GetVariableWithStatus(const CHAR16 *Name, const EFI_GUID *VendorGuid, VOID **Data,
                                               UINTN *Size);

// SetVariable with these arguments; its status is returned. When the write
// fails, the variable-write failure record (VariableWriteFailureRecord,
// then the name with its NUL, then the data) is reported as the extended
// data of an EFI_ERROR_CODE status code AMTBOOT_STATUS_VARIABLE_WRITE_FAILED
// from this driver, behind a 20-byte header of type
// gVariableWriteFailureDataGuid. Up to TPL_NOTIFY the report is built in
// pool memory (a 512-byte stack buffer when that allocation fails); above
// TPL_NOTIFY the pool is not touched and only a report that fits the
// 512-byte buffer is sent. A report that cannot be built is left out; its
// absence never changes the result.
//   EFI_INVALID_PARAMETER  Name or VendorGuid null, or DataSize without Data:
//                          SetVariable is not called, nothing is reported
[[nodiscard]] EFI_STATUS SetVariableOrReport(const CHAR16 *Name, const EFI_GUID *VendorGuid, UINT32 Attributes,
                                             UINTN DataSize, const VOID *Data);

#endif
