// BootOrder, DriverOrder and BootNext kept consistent with the Boot####
// and Driver#### variables, and the list of bootable options.
//
// Order variables are arrays of 16-bit option numbers under the EFI global
// variable GUID, written with NV+BS+RT; an order whose last number goes is
// deleted. BootNext counts when it holds at least 16 bits; only those are
// used. Whenever a number leaves an order variable it also leaves the
// setup program's QV_UefiBootOrder, so the two lists never disagree.
//
// Reads fail quietly: a missing order is an empty order, a missing BootNext
// is no BootNext. Single boot-services thread, TPL_NOTIFY or below; the
// read-modify-write of an order variable is not guarded against other
// writers.
#ifndef AMTBOOT_BOOT_MANAGER_BOOT_ORDER_H
#define AMTBOOT_BOOT_MANAGER_BOOT_ORDER_H

#include "boot_manager/load_option.h"
#include "platform/efi_types.h"

// The lowest number from 0 to 0xFFFF that the order variable does not hold,
// whose option variable (Boot#### for an order whose name begins with 'B',
// else Driver####) does not exist and, for a boot order, that BootNext does
// not hold. An option variable that no order lists still belongs to someone
// (BootNext, a Key#### hot key, an operating system's tool that keeps it
// out of the order), so its number is never given away.
//   EFI_INVALID_PARAMETER  OrderName or Number null
//   EFI_OUT_OF_RESOURCES   every number is taken, or no working memory
[[nodiscard]] EFI_STATUS FindFreeOptionNumber(const CHAR16 *OrderName, UINTN *Number);

// Writes the order variable with Number at its end (a missing order becomes
// a one-entry list).
//   EFI_INVALID_PARAMETER  OrderName null or Number above 0xFFFF
//   EFI_ALREADY_STARTED    the order already holds Number; nothing written
//   EFI_OUT_OF_RESOURCES   no buffer; nothing written
//   otherwise              the status of SetVariable
[[nodiscard]] EFI_STATUS AppendToOrderVariable(const CHAR16 *OrderName, UINTN Number);

// Gives *Option the lowest free number when it has none
// (LOAD_OPTION_NUMBER_UNASSIGNED; the number stays in the record), appends
// the number to BootOrder (boot options) or DriverOrder (driver options) and
// writes the option's variable. When that write fails the number is taken
// out of the order again, so the order never lists a number whose variable
// was not written here.
//   EFI_INVALID_PARAMETER  Option null, OptionType not 0 or 1, OptionNumber
//                          above 0xFFFF and assigned; nothing written
//   otherwise              the first failure of FindFreeOptionNumber,
//                          AppendToOrderVariable (EFI_ALREADY_STARTED
//                          included: the option variable is then not
//                          written) or WriteLoadOptionVariable
[[nodiscard]] EFI_STATUS AddLoadOptionVariable(LoadOption *Option);

// Takes the number's first entry out of QV_UefiBootOrder, when that
// variable can be read and lists it (RemoveFromQvBootOrder; that write's
// status is not returned), then the first occurrence of Number out of the
// order variable, and writes the order back. The setup program's list goes
// first so that an interrupted removal leaves the number in the order, where
// the next removal finds it again. Runs for either order variable.
//   EFI_INVALID_PARAMETER  OrderName null or Number above 0xFFFF
//   EFI_NOT_FOUND          the order does not hold Number; nothing written
//   EFI_OUT_OF_RESOURCES   no buffer; nothing written
//   otherwise              the status of the order variable's write
[[nodiscard]] EFI_STATUS RemoveFromOrderVariable(const CHAR16 *OrderName, UINTN Number);

// RemoveFromOrderVariable on "BootOrder" for OptionType 0, on "DriverOrder"
// for any other type. EFI_INVALID_PARAMETER for a Number of 0x10000 or more.
[[nodiscard]] EFI_STATUS RemoveOptionNumber(UINT64 Number, UINT32 OptionType);

// The bootable options: the BootNext option first (when BootNext exists),
// then every BootOrder entry in order, each read from its Boot####. A number
// whose Boot#### is missing or damaged is taken out of BootOrder and
// QV_UefiBootOrder (the variable itself stays) and leaves no record. Records
// whose number equals BootNext carry BootNext = TRUE, so a BootNext number
// that is also in BootOrder stands twice. The array is the caller's
// (ReleaseLoadOptionArray). Null with *Count 0 when neither BootNext nor
// BootOrder exists, when no entry could be read, when Count is null, or when
// the array cannot be allocated (nothing is changed then).
LoadOption *GetBootOptionList(UINTN *Count);

// The index of the first record of Array that holds the same option as Key:
// the same OptionType and Description, byte-identical FilePath, the same
// optional data; Attributes only when CompareAttributes. OptionNumber,
// OptionFlags and BootNext are never compared. (UINTN)-1 when none matches
// or Key or Array is null.
UINTN FindLoadOptionInArray(const LoadOption *Key, const LoadOption *Array, UINTN Count, BOOLEAN CompareAttributes);

// The number of an existing Boot#### holding the same option as *Option:
// first the option's own number, when assigned and its Boot#### has the same
// description, path and optional data (type and attributes not compared);
// else the first match in GetBootOptionList (attributes not compared; the
// list's clean-up of BootOrder happens). LOAD_OPTION_NUMBER_UNASSIGNED when
// none matches or Option is null.
UINT64 FindBootOptionNumber(const LoadOption *Option);

// TRUE when Boot#### of Number can be read and has the same description,
// path and optional data as *Option (type and attributes not compared).
BOOLEAN BootOptionVariableHolds(UINT16 Number, const LoadOption *Option);

// Releases the record at Index and moves every later record down one place;
// the caller lowers its count.
//   EFI_INVALID_PARAMETER  Array null or Index not below Count; nothing done
[[nodiscard]] EFI_STATUS RemoveLoadOptionFromArray(LoadOption *Array, UINTN Count, UINTN Index);

#endif
