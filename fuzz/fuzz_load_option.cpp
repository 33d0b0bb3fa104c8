// Boot####/Driver#### data as anyone with runtime access could have written
// it: IsValidLoadOptionData over the raw bytes, and ReadLoadOptionVariable
// over the same bytes served as the variable. Whatever the bytes, nothing is
// read past them, a refused variable leaves no record, an accepted one gives
// a record whose pieces add up to the data, and nothing leaks (also when the
// pool refuses one of the allocations).
//
// Input: byte 0 picks the variable name (bits 0-1) and the allocation to
// refuse (bits 2-4, 0 = none); the rest is the variable's data.
#include <cstdint>
#include <cstring>

#include "boot_manager/load_option.h"
#include "fuzz/fuzz_firmware.h"
#include "platform/global_variable.h"
#include "support/device_path_lib.h"
#include "support/wide_string.h"

namespace {

const uint8_t *gData = nullptr;
size_t gSize = 0;

// The one variable of this firmware, under any name, with the exact-size
// semantics of GetVariable.
EFI_STATUS EFIAPI GetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize,
                              VOID *Data) {
  if (Name == nullptr || Guid == nullptr || DataSize == nullptr) __builtin_trap();
  if (gSize == 0) return EFI_NOT_FOUND;
  if (*DataSize < gSize) {
    *DataSize = gSize;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Data == nullptr) __builtin_trap();
  std::memcpy(Data, gData, gSize);
  *DataSize = gSize;
  if (Attributes != nullptr) *Attributes = 7;
  return EFI_SUCCESS;
}

EFI_RUNTIME_SERVICES gRuntime{};

const CHAR16 *const kNames[] = {u"Boot0001", u"DriverBEEF", u"Boot0000001F", u"B"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Firmware &firmware = fuzz::Firmware::Get();
  gRuntime.GetVariable = &GetVariable;
  gFirmware.RuntimeServices = &gRuntime;
  if (size == 0) return 0;
  const uint8_t control = data[0];
  fuzz::ExactBuffer variable(data + 1, size - 1);
  gData = variable.Data();
  gSize = variable.Size();

  const BOOLEAN valid = IsValidLoadOptionData(variable.Data(), variable.Size());

  const size_t refuse = (control >> 2) & 7;
  firmware.FailAllocation(refuse);
  LoadOption option;
  std::memset(&option, 0x5A, sizeof option);
  const EFI_STATUS status = ReadLoadOptionVariable(kNames[control & 3], &option, &gEfiGlobalVariableGuid);
  firmware.FailAllocation(0);

  if (gSize == 0) {
    fuzz::Check(status == EFI_NOT_FOUND || status == EFI_OUT_OF_RESOURCES);
  } else if (!valid) {
    // Refused (or the pool refused first): the record is untouched.
    fuzz::Check(status == EFI_INVALID_PARAMETER || status == EFI_OUT_OF_RESOURCES);
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&option);
    for (size_t i = 0; i < sizeof option; ++i) fuzz::Check(p[i] == 0x5A);
  } else if (status == EFI_SUCCESS) {
    fuzz::Check(option.Signature == LOAD_OPTION_SIGNATURE);
    fuzz::Check((option.OptionalData == nullptr) == (option.OptionalDataSize == 0));
    const UINTN description_size = (WideStrLength(option.Description) + 1) * sizeof(CHAR16);
    const UINTN list_length = static_cast<UINTN>(variable.Data()[4]) | static_cast<UINTN>(variable.Data()[5]) << 8;
    fuzz::Check(DevicePathSize(option.FilePath) != 0 && DevicePathSize(option.FilePath) <= list_length);
    const UINTN rest = gSize - 6 - description_size - list_length;
    fuzz::Check(option.OptionalDataSize == rest || option.OptionalDataSize + LOAD_OPTION_TRAILER_SIZE == rest);
    if (option.OptionalDataSize != 0) {
      fuzz::Check(std::memcmp(option.OptionalData, variable.Data() + 6 + description_size + list_length,
                              option.OptionalDataSize) == 0);
    }
    fuzz::Check(option.OptionType == ((control & 3) == 1 ? LOAD_OPTION_TYPE_DRIVER : LOAD_OPTION_TYPE_BOOT));
    ReleaseLoadOption(&option);
  } else {
    // Valid data fails only when the pool refused.
    fuzz::Check(status == EFI_OUT_OF_RESOURCES && refuse != 0);
  }
  firmware.EndInput();
  return 0;
}
