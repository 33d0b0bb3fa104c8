// The load option record and its Boot####/Driver#### variables.
//
// In memory an option is a LoadOption record; in a variable it is an
// EFI_LOAD_OPTION followed by this system's 8-byte trailer (OptionFlags,
// then LOAD_OPTION_SIGNATURE):
//
//   Attributes (4) | FilePathListLength (2) | Description (UCS-2 + NUL)
//   | FilePath (FilePathListLength) | OptionalData | OptionFlags (4)
//   | Signature (4)
//
// A variable that other software wrote has no trailer and is read as a plain
// EFI_LOAD_OPTION. Variable data come from anyone with runtime access to the
// variable store: the readers here take any bytes and never read past them.
//
// Ownership: a record owns its Description, FilePath and OptionalData (pool
// blocks); ReleaseLoadOption frees them. ExitData belongs to whoever asked
// for the boot and is never freed here. Arrays of records are one pool block
// with a separate count.
//
// All operations run at TPL_NOTIFY or below (they use the pool) and keep no
// state between calls.
#ifndef AMTBOOT_BOOT_MANAGER_LOAD_OPTION_H
#define AMTBOOT_BOOT_MANAGER_LOAD_OPTION_H

#include "platform/device_path.h"
#include "platform/efi_types.h"
#include "platform/load_option.h"

// OptionNumber of a record that has no variable number yet.
#define LOAD_OPTION_NUMBER_UNASSIGNED 0x10000ull
#define LOAD_OPTION_NUMBER_MAX 0xFFFFull

// Signature in every record this system builds, and the trailer's second word.
#define LOAD_OPTION_SIGNATURE 0x51565349u
#define LOAD_OPTION_TRAILER_SIZE 8u

// OptionType.
#define LOAD_OPTION_TYPE_BOOT 0u
#define LOAD_OPTION_TYPE_DRIVER 1u

// OptionFlags.
#define OPTION_FLAG_PERSISTENT 0x00000001u  // kept by the refresh without a device (platform software sets it)
#define OPTION_FLAG_FROZEN 0x00000002u      // never restored or renamed (platform software sets it)
#define OPTION_FLAG_RELINKED 0x00000004u    // carried over to a device found at a new path
#define OPTION_CLASS_MASK 0x000007F8u       // device class; compared as a whole field
#define OPTION_CLASS_REMOVABLE 0x00000008u
#define OPTION_CLASS_FIXED 0x00000010u
#define OPTION_LEGACY_MASK 0x07FFF800u      // legacy group of a BBS option
#define OPTION_FLAG_BOOT_DENIED 0x08000000u  // counts only in a record carrying LOAD_OPTION_SIGNATURE

// The longest variable name these operations make, NUL included: "Driver"
// and four digits.
#define LOAD_OPTION_NAME_SIZE 22u
// "Boot" and eight digits with the NUL: the refresh's backup copies.
#define LOAD_OPTION_BACKUP_NAME_SIZE 26u

struct LoadOption {
  UINT64 OptionNumber;  // 0x0000..0xFFFF, or LOAD_OPTION_NUMBER_UNASSIGNED
  UINT32 OptionType;    // LOAD_OPTION_TYPE_BOOT or LOAD_OPTION_TYPE_DRIVER
  UINT32 Attributes;    // LOAD_OPTION_ACTIVE, category (LOAD_OPTION_CATEGORY)...
  CHAR16 *Description;  // NUL-terminated, owned
  EFI_DEVICE_PATH_PROTOCOL *FilePath;  // ends with an end-of-entire-path node, owned
  UINT8 *OptionalData;                 // owned; null exactly when OptionalDataSize is 0
  UINT32 OptionalDataSize;
  UINT32 OptionFlags;  // OPTION_FLAG_*, OPTION_CLASS_*, OPTION_LEGACY_MASK
  UINT32 Signature;    // LOAD_OPTION_SIGNATURE
  BOOLEAN BootNext;    // listed because its number is BootNext's
  EFI_STATUS Status;   // result of the last boot attempt
  CHAR16 *ExitData;    // the started image's exit data; not owned
  UINT64 ExitDataSize;
};

// A load option variable name ("Boot" or "Driver", four digits, the NUL)
// in a buffer of its own; Text is what the variable services take.
struct LoadOptionName {
  CHAR16 Text[LOAD_OPTION_NAME_SIZE / sizeof(CHAR16)];
};

// "Boot%04x" of Number: the Boot#### name.
LoadOptionName BootOptionName(UINT16 Number);

// BootOptionName for LOAD_OPTION_TYPE_BOOT, "Driver%04x" for
// LOAD_OPTION_TYPE_DRIVER.
LoadOptionName LoadOptionVariableName(UINT32 OptionType, UINT16 Number);

// Fills *Option from copies of the pieces: the description with its NUL,
// the whole file path, and OptionalDataSize bytes of OptionalData. Trailer,
// when given, points at 8 bytes (OptionFlags, then a signature word) whose
// OptionFlags are copied; Signature is LOAD_OPTION_SIGNATURE whatever the
// trailer held. Every other field is zero. The caller keeps its own pieces.
//   EFI_INVALID_PARAMETER  Option, Description or FilePath null; FilePath not
//                          a valid device path; Description longer than
//                          1,000,000 characters; OptionalData given with size
//                          0, or a size without OptionalData. *Option is not
//                          touched.
//   EFI_OUT_OF_RESOURCES   a copy could not be allocated: nothing is kept,
//                          *Option is all zero (no pointers), so releasing it
//                          or building into it again is safe.
//   EFI_SUCCESS
[[nodiscard]] EFI_STATUS BuildLoadOption(LoadOption *Option, UINT64 OptionNumber, UINT32 OptionType,
                                         UINT32 Attributes, const CHAR16 *Description,
                                         const EFI_DEVICE_PATH_PROTOCOL *FilePath, const VOID *OptionalData,
                                         UINT32 OptionalDataSize, const VOID *Trailer);

// TRUE when Size bytes at Data hold a readable EFI_LOAD_OPTION: more than 6
// bytes; a description with its NUL inside the data; a FilePathListLength
// that is not 0 and fits the data after the description; and a first device
// path inside the file path list whose nodes are at least 4 bytes long and
// whose end-of-entire-path node is 4 bytes long (end-of-instance nodes are
// walked over). Bytes of the list after the first path are not examined.
// Reads nothing outside the Size bytes; FALSE for null Data.
BOOLEAN IsValidLoadOptionData(const VOID *Data, UINTN Size);

// TRUE when the data is also whole as firmware stores a Boot####: valid as
// above, and the whole file path list is device paths, each ending with its
// end-of-entire-path node, filling FilePathListLength exactly. Data that is
// written to a load option variable unchanged (a backup put back) must pass
// this, since firmware refuses any other with EFI_INVALID_PARAMETER.
BOOLEAN IsWholeLoadOptionData(const VOID *Data, UINTN Size);

// Reads the load option variable VariableName under VendorGuid into *Option.
// The trailer is present when at least 8 bytes follow the file path list
// and the last four bytes are LOAD_OPTION_SIGNATURE; without it the option
// has OptionFlags 0 and every byte after the file path list is optional
// data. The number and type come from the name: a name beginning with 'B'
// is a boot option with its digits at characters 4 to 7, any other is a
// driver option with digits at 6 to 9 (HexDigitValue each; characters past
// the end of a short name count as 0). A backup named "Boot%08x" thus gives
// the value of its first four digits; its caller sets OptionNumber.
//   EFI_INVALID_PARAMETER  VariableName, Option or VendorGuid null; the data
//                          fail IsValidLoadOptionData (*Option untouched)
//   EFI_NOT_FOUND          the variable is missing or cannot be read
//                          (*Option untouched)
//   EFI_OUT_OF_RESOURCES   the pool refused (the variable may well be fine)
//   otherwise              the status of BuildLoadOption
[[nodiscard]] EFI_STATUS ReadLoadOptionVariable(const CHAR16 *VariableName, LoadOption *Option,
                                                const EFI_GUID *VendorGuid);

// Reads Boot#### (BootOptionName) under the EFI global variable GUID into
// *Option; the statuses of ReadLoadOptionVariable.
[[nodiscard]] EFI_STATUS ReadBootOptionByNumber(UINT16 Number, LoadOption *Option);

// Writes Boot#### ("Boot%04x") or, for OptionType 1, Driver#### from
// *Option under the EFI global variable GUID with attributes NV+BS+RT,
// trailer included; a null Description is written as the empty string.
// Sets Option->Signature to LOAD_OPTION_SIGNATURE before writing.
//   EFI_INVALID_PARAMETER  Option or FilePath null, FilePath not a valid
//                          device path or larger than the 65,535 bytes
//                          FilePathListLength can hold, OptionType 2 or more,
//                          OptionNumber above 0xFFFF (no Boot#### name), a
//                          description above 1,000,000 characters, or
//                          OptionalDataSize without OptionalData. Nothing is
//                          written, *Option is unchanged.
//   EFI_OUT_OF_RESOURCES   no buffer; nothing is written
//   otherwise              the status of SetVariable
[[nodiscard]] EFI_STATUS WriteLoadOptionVariable(LoadOption *Option);

// WriteLoadOptionVariable with the write through SetVariableOrReport: a
// refused write (a full store, among others) is reported as a status code.
[[nodiscard]] EFI_STATUS WriteLoadOptionVariableOrReport(LoadOption *Option);

// Frees Description, FilePath and OptionalData and sets them to null (the
// size to 0). A null record is left alone.
VOID ReleaseLoadOption(LoadOption *Option);

// ReleaseLoadOption on each of the Count records, then frees the array. A
// null array is left alone.
VOID ReleaseLoadOptionArray(LoadOption *Array, UINTN Count);

// The owner of an array of records (one pool block) and its count: the
// records and the block are released when the owner goes out of scope.
// Count follows the records taken out of the array.
//
//   LoadOptionArray list;
//   list.Records = GetBootOptionList(&list.Count);
struct LoadOptionArray {
  LoadOption *Records = nullptr;
  UINTN Count = 0;

  LoadOptionArray() = default;
  ~LoadOptionArray() { ReleaseLoadOptionArray(Records, Count); }
  LoadOptionArray(const LoadOptionArray &) = delete;
  LoadOptionArray &operator=(const LoadOptionArray &) = delete;
};

// The owner of one record read or built in a scope: released when the owner
// goes out of scope.
//
//   ScopedLoadOption option;
//   if (EFI_ERROR(ReadBootOptionByNumber(number, &option.Value))) continue;
struct ScopedLoadOption {
  LoadOption Value{};

  ScopedLoadOption() = default;
  ~ScopedLoadOption() { ReleaseLoadOption(&Value); }
  ScopedLoadOption(const ScopedLoadOption &) = delete;
  ScopedLoadOption &operator=(const ScopedLoadOption &) = delete;
};

// '0'..'9' give 0..9, 'A'..'F' give 10..15, every other character 0.
UINT8 HexDigitValue(CHAR16 Character);

#endif
