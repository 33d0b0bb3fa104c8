#include "boot_manager/load_option.h"

#include "platform/firmware.h"
#include "platform/global_variable.h"
#include "platform/unaligned.h"
#include "services/variables.h"
#include "support/device_path_lib.h"
#include "support/format.h"
#include "support/memory.h"
#include "support/pool.h"
#include "support/pool_ptr.h"
#include "support/status.h"
#include "support/wide_string.h"

namespace {

// Size of the description with its NUL, or 0 when it is longer than the
// longest string the system accepts.
UINTN DescriptionSize(const CHAR16 *Description) {
  // The length is capped at WIDE_STRING_MAX_LENGTH, so a result equal to the cap is ambiguous:
  // only a NUL at that position shows that the string really ends there. "Boot" gives (4 + 1) * 2
  // = 10 bytes.
  const UINTN length = WideStrLength(Description);
  if (length == WIDE_STRING_MAX_LENGTH && Description[length] != 0) return 0;
  return (length + 1) * sizeof(CHAR16);
}

// Size in bytes, NUL included, of the UCS-2 string starting at Data within
// Limit bytes; 0 when no NUL lies within them. Characters are read
// byte-wise: the string need not be aligned.
UINTN BoundedDescriptionSize(const UINT8 *Data, UINTN Limit) {
  // Stepping by whole characters keeps two zero bytes that belong to neighbouring characters from
  // passing for the NUL. An odd last byte is not looked at. The bytes 41 00 00 00 with Limit 4
  // give 4.
  for (UINTN offset = 0; offset + sizeof(CHAR16) <= Limit; offset += sizeof(CHAR16)) {
    if (Data[offset] == 0 && Data[offset + 1] == 0) return offset + sizeof(CHAR16);
  }
  return 0;
}

// The four hexadecimal digits at Start of Name, most significant first.
// The name is read only up to its NUL; missing characters count as 0.
UINT64 OptionNumberFromName(const CHAR16 *Name, UINTN Start) {
  UINT64 number = 0;
  BOOLEAN ended = FALSE;
  // Counting starts at 0, not at Start, so that a NUL before the digits is noticed and nothing
  // behind it is read. "Boot12" with Start 4 gives 0x1200.
  for (UINTN i = 0; i < Start + 4; ++i) {
    if (!ended && Name[i] == 0) ended = TRUE;
    if (i < Start) continue;
    number = number * 16 + (ended ? 0 : HexDigitValue(Name[i]));
  }
  return number;
}

}  // namespace

LoadOptionName BootOptionName(UINT16 Number) { return LoadOptionVariableName(LOAD_OPTION_TYPE_BOOT, Number); }

LoadOptionName LoadOptionVariableName(UINT32 OptionType, UINT16 Number) {
  LoadOptionName name;
  // A 16-bit number needs at most four digits, so "Driver", the digits and the NUL fill the 11
  // characters at most. A type other than LOAD_OPTION_TYPE_DRIVER gets a Boot name.
  WideFormat(name.Text, sizeof name.Text, OptionType == LOAD_OPTION_TYPE_DRIVER ? u"Driver%04x" : u"Boot%04x",
             (UINT32)Number);
  return name;
}

EFI_STATUS BuildLoadOption(LoadOption *Option, UINT64 OptionNumber, UINT32 OptionType, UINT32 Attributes,
                           const CHAR16 *Description, const EFI_DEVICE_PATH_PROTOCOL *FilePath,
                           const VOID *OptionalData, UINT32 OptionalDataSize, const VOID *Trailer) {
  RETURN_STATUS_IF(Option == nullptr || Description == nullptr || FilePath == nullptr, EFI_INVALID_PARAMETER);
  RETURN_STATUS_IF((OptionalData != nullptr) != (OptionalDataSize != 0), EFI_INVALID_PARAMETER);
  const UINTN description_size = DescriptionSize(Description);
  const UINTN path_size = DevicePathSize(FilePath);
  RETURN_STATUS_IF(description_size == 0 || path_size == 0, EFI_INVALID_PARAMETER);

  // Zeroing waits until the arguments have passed. Pointers already in the record are overwritten,
  // not freed, so a record that still owns blocks must be released before it is built into again.
  MemZero(Option, sizeof *Option);
  // Every copy is made before any is stored, so a failure leaves the record
  // all zero and nothing allocated.
  PoolPtr<CHAR16> description((CHAR16 *)PoolAllocCopy(description_size, Description));
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> path((EFI_DEVICE_PATH_PROTOCOL *)PoolAllocCopy(path_size, FilePath));
  PoolPtr<UINT8> optional(OptionalDataSize != 0 ? (UINT8 *)PoolAllocCopy(OptionalDataSize, OptionalData) : nullptr);
  // A null optional copy counts as a failure only when there were bytes to copy.
  RETURN_STATUS_IF(!description || !path || (OptionalDataSize != 0 && !optional), EFI_OUT_OF_RESOURCES);

  Option->OptionNumber = OptionNumber;
  Option->OptionType = OptionType;
  Option->Attributes = Attributes;
  // Nothing can fail from here on, so the three blocks pass from their temporary owners to the
  // record together.
  Option->Description = description.Release();
  Option->FilePath = path.Release();
  Option->OptionalData = optional.Release();
  Option->OptionalDataSize = OptionalDataSize;
  // The trailer's signature word is not kept: every record built here
  // carries LOAD_OPTION_SIGNATURE.
  if (Trailer != nullptr) Option->OptionFlags = ReadUnaligned32(Trailer);
  Option->Signature = LOAD_OPTION_SIGNATURE;
  return EFI_SUCCESS;
}

BOOLEAN IsValidLoadOptionData(const VOID *Data, UINTN Size) {
  // The strict bound also keeps the subtraction below from wrapping.
  if (Data == nullptr || Size <= EFI_LOAD_OPTION_DESCRIPTION_OFFSET) return FALSE;
  const UINT8 *bytes = (const UINT8 *)Data;
  const UINTN description_size =
      BoundedDescriptionSize(bytes + EFI_LOAD_OPTION_DESCRIPTION_OFFSET, Size - EFI_LOAD_OPTION_DESCRIPTION_OFFSET);
  if (description_size == 0) return FALSE;
  const UINTN list_length = ReadUnaligned16(bytes + 4);
  if (list_length == 0) return FALSE;
  const UINTN list_offset = EFI_LOAD_OPTION_DESCRIPTION_OFFSET + description_size;
  // Comparing with the remainder cannot wrap, since the description was found inside the data.
  // With 30 bytes and a 4-byte description the list starts at 10 and may take up to 20 bytes.
  if (list_length > Size - list_offset) return FALSE;
  // The first path must lie inside the list: nodes of at least a header's
  // length, an end-of-entire-path node of exactly 4 bytes, nothing read
  // beyond the list.
  return DevicePathIsValid((const EFI_DEVICE_PATH_PROTOCOL *)(bytes + list_offset), list_length);
}

BOOLEAN IsWholeLoadOptionData(const VOID *Data, UINTN Size) {
  if (!IsValidLoadOptionData(Data, Size)) return FALSE;
  const UINT8 *bytes = (const UINT8 *)Data;
  const UINTN list_length = ReadUnaligned16(bytes + 4);
  UINTN offset = EFI_LOAD_OPTION_DESCRIPTION_OFFSET +
                 BoundedDescriptionSize(bytes + EFI_LOAD_OPTION_DESCRIPTION_OFFSET, Size - EFI_LOAD_OPTION_DESCRIPTION_OFFSET);
  const UINTN list_end = offset + list_length;
  // Each round accepts a path only within the bytes left, so the offset advances and cannot pass
  // list_end. A list of 8 bytes holding two bare end nodes passes in two rounds; one end node
  // followed by 2 stray bytes fails in the second.
  while (offset < list_end) {
    const EFI_DEVICE_PATH_PROTOCOL *path = (const EFI_DEVICE_PATH_PROTOCOL *)(bytes + offset);
    if (!DevicePathIsValid(path, list_end - offset)) return FALSE;
    offset += DevicePathSize(path);
  }
  return TRUE;
}

EFI_STATUS ReadLoadOptionVariable(const CHAR16 *VariableName, LoadOption *Option, const EFI_GUID *VendorGuid) {
  RETURN_STATUS_IF(VariableName == nullptr || Option == nullptr || VendorGuid == nullptr, EFI_INVALID_PARAMETER);
  UINTN size = 0;
  PoolPtr<UINT8> data;
  const EFI_STATUS read = GetVariableWithStatus(VariableName, VendorGuid, (VOID **)data.Out(), &size);
  // A refusal of the pool says nothing about the variable; callers that
  // drop unreadable options must not take it for a missing one.
  RETURN_STATUS_IF(read == EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES);
  // Every other read failure is folded into EFI_NOT_FOUND, so callers cannot tell a missing
  // variable from one that could not be read.
  RETURN_STATUS_IF(EFI_ERROR(read) || !data, EFI_NOT_FOUND);
  RETURN_STATUS_IF(!IsValidLoadOptionData(data.Get(), size), EFI_INVALID_PARAMETER);

  const UINT8 *bytes = data.Get();
  const UINT32 attributes = ReadUnaligned32(bytes);
  const UINTN list_length = ReadUnaligned16(bytes + 4);
  const CHAR16 *description = (const CHAR16 *)(bytes + EFI_LOAD_OPTION_DESCRIPTION_OFFSET);
  const UINTN description_size =
      BoundedDescriptionSize(bytes + EFI_LOAD_OPTION_DESCRIPTION_OFFSET, size - EFI_LOAD_OPTION_DESCRIPTION_OFFSET);
  const UINTN list_offset = EFI_LOAD_OPTION_DESCRIPTION_OFFSET + description_size;
  // Validation has shown that the list ends within the data, so neither this sum nor the
  // subtraction below needs a check. With 40 bytes, a 10-byte description and a 16-byte list,
  // optional data starts at 32 and has 8 bytes; if the last four are the signature, all 8 are
  // trailer and no optional data remains.
  const UINTN optional_offset = list_offset + list_length;
  UINTN optional_size = size - optional_offset;

  // A trailer needs its 8 bytes after the file path list; four signature
  // bytes closer to the list belong to the optional data.
  const UINT8 *trailer = nullptr;
  if (optional_size >= LOAD_OPTION_TRAILER_SIZE && ReadUnaligned32(bytes + size - 4) == LOAD_OPTION_SIGNATURE) {
    optional_size -= LOAD_OPTION_TRAILER_SIZE;
    trailer = bytes + size - LOAD_OPTION_TRAILER_SIZE;
  }
  // The record keeps this size in 32 bits; the check makes the cast in the call below lossless.
  RETURN_STATUS_IF(optional_size > 0xFFFFFFFFull, EFI_INVALID_PARAMETER);

  // The description may sit at an odd offset: build from an aligned copy.
  PoolPtr<CHAR16> aligned_description((CHAR16 *)PoolAllocCopy(description_size, description));
  RETURN_STATUS_IF(!aligned_description, EFI_OUT_OF_RESOURCES);

  const BOOLEAN boot = VariableName[0] == u'B';
  const UINT64 number = OptionNumberFromName(VariableName, boot ? 4 : 6);
  // BuildLoadOption measures the path itself, so only the first path of the list reaches the
  // record, and writing the record back stores only that one. Empty optional data must go in as
  // null, because a pointer with size 0 is refused.
  return BuildLoadOption(Option, number, boot ? LOAD_OPTION_TYPE_BOOT : LOAD_OPTION_TYPE_DRIVER, attributes,
                         aligned_description.Get(), (const EFI_DEVICE_PATH_PROTOCOL *)(bytes + list_offset),
                         optional_size != 0 ? bytes + optional_offset : nullptr, (UINT32)optional_size, trailer);
}

EFI_STATUS ReadBootOptionByNumber(UINT16 Number, LoadOption *Option) {
  // The temporary name lives until the full expression ends, so its Text stays valid throughout
  // the call.
  return ReadLoadOptionVariable(BootOptionName(Number).Text, Option, &gEfiGlobalVariableGuid);
}

namespace {

[[nodiscard]] EFI_STATUS WriteOption(LoadOption *Option, BOOLEAN Report) {
  RETURN_STATUS_IF(Option == nullptr || Option->FilePath == nullptr, EFI_INVALID_PARAMETER);
  RETURN_STATUS_IF(Option->OptionType > LOAD_OPTION_TYPE_DRIVER, EFI_INVALID_PARAMETER);
  RETURN_STATUS_IF(Option->OptionNumber > LOAD_OPTION_NUMBER_MAX, EFI_INVALID_PARAMETER);
  RETURN_STATUS_IF(Option->OptionalDataSize != 0 && Option->OptionalData == nullptr, EFI_INVALID_PARAMETER);
  const UINTN path_size = DevicePathSize(Option->FilePath);
  RETURN_STATUS_IF(path_size == 0 || path_size > 0xFFFF, EFI_INVALID_PARAMETER);
  const CHAR16 empty = 0;
  const CHAR16 *description = Option->Description != nullptr ? Option->Description : &empty;
  const UINTN description_size = DescriptionSize(description);
  RETURN_STATUS_IF(description_size == 0, EFI_INVALID_PARAMETER);

  Option->Signature = LOAD_OPTION_SIGNATURE;
  const UINTN size = EFI_LOAD_OPTION_DESCRIPTION_OFFSET + description_size + path_size + Option->OptionalDataSize +
                     LOAD_OPTION_TRAILER_SIZE;
  PoolPtr<UINT8> buffer((UINT8 *)PoolAllocZeroed(size));
  RETURN_STATUS_IF(!buffer, EFI_OUT_OF_RESOURCES);

  UINT8 *out = buffer.Get();
  WriteUnaligned32(out, Option->Attributes);
  WriteUnaligned16(out + 4, (UINT16)path_size);
  out += EFI_LOAD_OPTION_DESCRIPTION_OFFSET;
  MemCopy(out, description, description_size);
  out += description_size;
  MemCopy(out, Option->FilePath, path_size);
  out += path_size;
  if (Option->OptionalDataSize != 0) MemCopy(out, Option->OptionalData, Option->OptionalDataSize);
  out += Option->OptionalDataSize;
  WriteUnaligned32(out, Option->OptionFlags);
  WriteUnaligned32(out + 4, Option->Signature);

  LoadOptionName name = LoadOptionVariableName(Option->OptionType, (UINT16)Option->OptionNumber);
  if (Report) {
    return SetVariableOrReport(name.Text, &gEfiGlobalVariableGuid, AMTBOOT_VARIABLE_ATTRIBUTES_NV_BS_RT, size,
                               buffer.Get());
  }
  return RS()->SetVariable(name.Text, &gEfiGlobalVariableGuid, AMTBOOT_VARIABLE_ATTRIBUTES_NV_BS_RT, size, buffer.Get());
}

}  // namespace

EFI_STATUS WriteLoadOptionVariable(LoadOption *Option) { return WriteOption(Option, FALSE); }

EFI_STATUS WriteLoadOptionVariableOrReport(LoadOption *Option) { return WriteOption(Option, TRUE); }

VOID ReleaseLoadOption(LoadOption *Option) {
  if (Option == nullptr) return;
  // Clearing each pointer makes a second release harmless. The number, type, attributes and flags
  // keep their values.
  PoolFreeAndClear(&Option->Description);
  PoolFreeAndClear(&Option->FilePath);
  PoolFreeAndClear(&Option->OptionalData);
  Option->OptionalDataSize = 0;
}

VOID ReleaseLoadOptionArray(LoadOption *Array, UINTN Count) {
  if (Array == nullptr) return;
  // The records' pieces go first, since the pointers to them are inside the block freed next.
  for (UINTN i = 0; i < Count; ++i) ReleaseLoadOption(&Array[i]);
  PoolFree(Array);
}

UINT8 HexDigitValue(CHAR16 Character) {
  if (Character >= u'0' && Character <= u'9') return (UINT8)(Character - u'0');
  // Lower-case letters fall through to 0, so the digits "00a1" read as 0x0001 while "00A1" reads
  // as 0x00A1.
  if (Character >= u'A' && Character <= u'F') return (UINT8)(Character - u'A' + 10);
  return 0;
}
