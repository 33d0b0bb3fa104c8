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
#include "boot_manager/option_index.h"
#include "platform/amt/oem_variables.h"
#include "platform/efi_types.h"
#include "support/pool_ptr.h"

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

// An order variable read once, changed in memory by a whole pass (entries
// taken out, numbers appended) and written once at its end, so that a pass
// that changes k entries of an order of n costs one write of the order, not
// k. The entries taken out of a boot order also leave QV_UefiBootOrder,
// which is written once as well, and before the order: should the power go
// between the two, the order still lists the numbers and the next pass takes
// them out again.
//
// Options are added with their variable first: a number is appended only
// once its Boot#### (or Driver####) is written, so an option that does not
// fit the store is left out of the order, and the next pass tries again
// without writing the order. Such a pass cut short by a power loss leaves
// options that no order lists; the next pass finds each one again (the same
// content, AddOption) and lists it under its own number instead of writing
// another copy.
//
// Boot services phase, TPL_NOTIFY or below; uses the pool.
class PendingOrder {
 public:
  PendingOrder() = default;
  PendingOrder(const PendingOrder &) = delete;
  PendingOrder &operator=(const PendingOrder &) = delete;
  ~PendingOrder();

  // Reads the order variable OrderName (a missing one is an empty order).
  //   EFI_INVALID_PARAMETER  OrderName null
  //   EFI_OUT_OF_RESOURCES   no memory for the copy
  //   otherwise              the read's failure; nothing is to be written
  [[nodiscard]] EFI_STATUS Read(const CHAR16 *OrderName);

  // The entries as read and appended so far, those taken out included
  // (Listed tells them apart): indexes stay valid through a pass.
  UINTN Slots() const { return count_; }
  UINT16 At(UINTN Slot) const { return entries_[Slot]; }
  BOOLEAN Listed(UINTN Slot) const { return gone_[Slot] == 0; }
  // TRUE when some entry still lists Number.
  BOOLEAN Lists(UINT16 Number) const;

  // Calls Visit(Number, Option) for each entry listed when the walk reaches
  // it, in order, with the option its number names read
  // (ReadBootOptionByNumber; an entry whose variable cannot be read is
  // passed over). Visit may take entries out; entries it appends are not
  // visited.
  template <class Visitor>
  VOID ForEachListedBootOption(Visitor Visit) {
    const UINTN slots = count_;
    for (UINTN k = 0; k < slots; ++k) {
      if (!Listed(k)) continue;
      ScopedLoadOption option;
      if (EFI_ERROR(ReadBootOptionByNumber(At(k), &option.Value))) continue;
      Visit(At(k), option.Value);
    }
  }

  // Takes the first entry that lists Number out (and its entry out of
  // QV_UefiBootOrder, for a boot order). FALSE when none lists it.
  BOOLEAN Remove(UINT16 Number);

  // Takes Number's first entry out of QV_LegacyBootOrder (read on the first
  // call; a variable of another size than its layout is left as it is).
  // FALSE when it does not list the number.
  BOOLEAN RemoveFromQvLegacyBootOrder(UINT16 Number);

  // Writes QV_LegacyBootOrder when an entry left it since the last write: a
  // pass that deletes legacy options does so before the first deletion.
  VOID WriteQvLegacyBootOrder();

  // Appends Number.
  //   EFI_ALREADY_STARTED   an entry lists it; nothing changes
  //   EFI_OUT_OF_RESOURCES  no memory
  [[nodiscard]] EFI_STATUS Append(UINT16 Number);

  // Lists *Option (type boot for a boot order, driver for a driver order):
  // when it has no number, an option variable that no entry lists and that
  // holds the same option (FindLoadOptionInArray, attributes compared; the
  // lowest such number) is listed under its own number without writing it;
  // otherwise *Option gets the lowest free number (FindFreeOptionNumber's
  // rule, where every number the order listed during the pass counts as
  // taken: a number retired in this pass is not given away in it, so a pass
  // cut short never leaves a new option that looks like the old one), its
  // variable is written
  // (a failed write reported, WriteLoadOptionVariableOrReport) and the
  // number appended. On failure *Option has no number again and nothing is
  // listed.
  //   EFI_INVALID_PARAMETER  Option null or of the other type, or its
  //                          number assigned and above 0xFFFF
  //   otherwise              EFI_OUT_OF_RESOURCES (no free number, no
  //                          memory), the write's failure, or Append's
  [[nodiscard]] EFI_STATUS AddOption(LoadOption *Option);

  // Writes QV_LegacyBootOrder and QV_UefiBootOrder when an entry left
  // them, then the order when it changed (size 0 deletes it). EFI_SUCCESS when nothing changed, else the
  // order write's status (QV_UefiBootOrder's is not returned). The pass may
  // go on and write again.
  [[nodiscard]] EFI_STATUS Write();

 private:
  BOOLEAN Boot() const { return name_ != nullptr && name_[0] == u'B'; }
  BOOLEAN Grow(UINTN Capacity);
  [[nodiscard]] EFI_STATUS FreeNumber(UINT16 *Number);
  UINT64 FindUnlisted(const LoadOption *Option);
  // TRUE when an entry listed Number at any time in the pass.
  BOOLEAN WasListed(UINT16 Number) const;

  const CHAR16 *name_ = nullptr;
  PoolPtr<UINT16> entries_;
  PoolPtr<UINT8> gone_;  // per slot: 1 once the entry was taken out
  UINTN count_ = 0;
  UINTN capacity_ = 0;
  PoolPtr<UINT8> marks_;  // one bit per number that an entry lists; null: scan instead
  PoolPtr<UINT8> seen_;   // one bit per number an entry listed at any time in the pass
  BOOLEAN changed_ = FALSE;
  // One of the setup program's lists, read on its first removal.
  struct QvList {
    const CHAR16 *Name;
    QvBootOrder Table{};
    BOOLEAN Read = FALSE;
    BOOLEAN Valid = FALSE;
    BOOLEAN Changed = FALSE;
    BOOLEAN Remove(UINT16 Number);
    VOID Write();
  };
  QvList qv_uefi_{QV_UEFI_BOOT_ORDER_VARIABLE_NAME};
  QvList qv_legacy_{QV_LEGACY_BOOT_ORDER_VARIABLE_NAME};
  // The numbers below free_from_ were found taken.
  UINTN free_from_ = 0;
  BOOLEAN next_read_ = FALSE;
  BOOLEAN has_next_ = FALSE;
  UINT16 next_ = 0;
  // The option variables no entry listed, read on the first addition.
  BOOLEAN unlisted_read_ = FALSE;
  LoadOption *unlisted_ = nullptr;
  UINTN unlisted_count_ = 0;
  OptionIndex unlisted_by_path_;
};

// GetBootOptionList over an order already read (BootNext is read here): a
// number whose Boot#### is missing or damaged is taken out of Order, which
// the caller writes. Null with *Count 0 as GetBootOptionList.
LoadOption *GetBootOptionListFrom(PendingOrder &Order, UINTN *Count);

// Releases the record at Index and moves every later record down one place;
// the caller lowers its count.
//   EFI_INVALID_PARAMETER  Array null or Index not below Count; nothing done
[[nodiscard]] EFI_STATUS RemoveLoadOptionFromArray(LoadOption *Array, UINTN Count, UINTN Index);

#endif
