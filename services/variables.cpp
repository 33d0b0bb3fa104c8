#include "services/variables.h"

#include "platform/amt/driver_identity.h"
#include "platform/firmware.h"
#include "platform/pi/status_code.h"
#include "services/status_report.h"
#include "support/firmware_access.h"
#include "support/memory.h"
#include "support/pool.h"
#include "support/pool_ptr.h"
#include "support/status.h"
#include "support/tpl.h"
#include "support/wide_string.h"

namespace {

// Status-code data built on the stack when the pool may not (or will not)
// serve: the 20-byte header and a record of at most 492 bytes.
constexpr UINTN kLocalReportBufferSize = 512;

// Reads the variable into a new pool block: zero-filled when Zeroed. The
// sizing call's status when it is not EFI_BUFFER_TOO_SMALL, else the read's.
[[nodiscard]] EFI_STATUS ReadWholeVariable(const CHAR16 *Name, const EFI_GUID *VendorGuid, BOOLEAN Zeroed,
                                           VOID **Data, UINTN *Size) {
  *Data = nullptr;
  PoolPtr<VOID> buffer;
  const auto ask = [&](UINTN *AskedSize, VOID *Buffer) {
    return RS()->GetVariable(Name, VendorGuid, nullptr, AskedSize, Buffer);
  };
  const EFI_STATUS status = ProbeThenRead(ask, {.Zeroed = Zeroed}, &buffer, Size);
  *Data = buffer.Release();
  return status;
}

// Lays out the failure record (header, name, data) at Record.
VOID FillFailureRecord(UINT8 *Record, const CHAR16 *Name, UINTN NameSize, const EFI_GUID *VendorGuid,
                       UINT32 Attributes, UINTN DataSize, const VOID *Data, EFI_STATUS Status) {
  VariableWriteFailureRecord header;
  MemZero(&header, sizeof header);
  header.VendorGuid = *VendorGuid;
  header.NameSize = NameSize;
  header.DataSize = DataSize;
  header.SetVariableStatus = Status;
  header.Attributes = Attributes;
  MemCopy(Record, &header, sizeof header);
  MemCopy(Record + sizeof header, Name, NameSize);
  if (DataSize != 0) MemCopy(Record + sizeof header + NameSize, Data, DataSize);
}

// Sends RecordSize bytes of record behind the status-code data header built
// at Block (which holds the header and the record).
VOID SendFailureReport(UINT8 *Block, UINTN RecordSize) {
  EFI_STATUS_CODE_DATA header;
  header.HeaderSize = sizeof(EFI_STATUS_CODE_DATA);
  header.Size = (UINT16)RecordSize;
  header.Type = gVariableWriteFailureDataGuid;
  MemCopy(Block, &header, sizeof header);
  IgnoreStatus(ReportStatus(EFI_ERROR_CODE, AMTBOOT_STATUS_VARIABLE_WRITE_FAILED, &gAmtBootDriverGuid, Block));
}

VOID ReportWriteFailure(const CHAR16 *Name, const EFI_GUID *VendorGuid, UINT32 Attributes, UINTN DataSize,
                        const VOID *Data, EFI_STATUS Status) {
  const UINTN name_size = (WideStrLength(Name) + 1) * sizeof(CHAR16);
  const UINTN fixed = sizeof(VariableWriteFailureRecord) + name_size;
  // The header's Size is 16 bits: a larger record cannot be described.
  if (DataSize > 0xFFFF || fixed + DataSize > 0xFFFF) return;
  const UINTN record_size = fixed + DataSize;
  const UINTN total = sizeof(EFI_STATUS_CODE_DATA) + record_size;
  const BOOLEAN fits_locally = total <= kLocalReportBufferSize;

  UINT8 local[kLocalReportBufferSize];
  if (CurrentTpl() > TPL_NOTIFY) {
    // The pool is not callable here.
    if (!fits_locally) return;
    FillFailureRecord(local + sizeof(EFI_STATUS_CODE_DATA), Name, name_size, VendorGuid, Attributes, DataSize, Data,
                      Status);
    SendFailureReport(local, record_size);
    return;
  }

  PoolPtr<UINT8> record((UINT8 *)PoolAlloc(record_size));
  if (!record) return;
  FillFailureRecord(record.Get(), Name, name_size, VendorGuid, Attributes, DataSize, Data, Status);
  PoolPtr<UINT8> block((UINT8 *)PoolAlloc(total));
  UINT8 *target = block ? block.Get() : (fits_locally ? local : nullptr);
  if (target == nullptr) return;
  MemCopy(target + sizeof(EFI_STATUS_CODE_DATA), record.Get(), record_size);
  SendFailureReport(target, record_size);
}

}  // namespace

VOID *GetVariableData(const CHAR16 *Name, const EFI_GUID *VendorGuid, UINTN *Size) {
  if (Size != nullptr) *Size = 0;
  if (Name == nullptr || VendorGuid == nullptr) return nullptr;
  VOID *data = nullptr;
  UINTN size = 0;
  if (EFI_ERROR(ReadWholeVariable(Name, VendorGuid, FALSE, &data, &size))) return nullptr;
  if (Size != nullptr) *Size = size;
  return data;
}

EFI_STATUS GetVariableWithStatus(const CHAR16 *Name, const EFI_GUID *VendorGuid, VOID **Data, UINTN *Size) {
  RETURN_STATUS_IF(Name == nullptr || VendorGuid == nullptr || Data == nullptr, EFI_INVALID_PARAMETER);
  UINTN size = 0;
  EFI_STATUS status = ReadWholeVariable(Name, VendorGuid, TRUE, Data, &size);
  if (Size != nullptr) *Size = size;
  return status;
}

EFI_STATUS SetVariableOrReport(const CHAR16 *Name, const EFI_GUID *VendorGuid, UINT32 Attributes, UINTN DataSize,
                               const VOID *Data) {
  RETURN_STATUS_IF(Name == nullptr || VendorGuid == nullptr, EFI_INVALID_PARAMETER);
  RETURN_STATUS_IF(DataSize != 0 && Data == nullptr, EFI_INVALID_PARAMETER);
  EFI_STATUS status = RS()->SetVariable(Name, VendorGuid, Attributes, DataSize, Data);
  if (EFI_ERROR(status)) ReportWriteFailure(Name, VendorGuid, Attributes, DataSize, Data, status);
  return status;
}
