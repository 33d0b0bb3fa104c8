/*
 * Brings the stored legacy options and BootOrder into line with the BBS table. The persistent pass
 * runs first and works from the candidates alone, correcting moved add-in indexes and dealing with
 * options whose device is gone. ReconcileLegacyBootOrder then runs the storage pass and checks the
 * remaining options against the table entry that their index names. CompareLegacyOptions decides
 * between identical and moved in the first two passes, while BootOrderList holds each pass's
 * private copy of the order, which reaches the variable only through Write.
 */
#include "legacy/legacy_reconcile.h"

#include "boot_manager/boot_order.h"
#include "boot_manager/oem_variables.h"
#include "boot_manager/refresh.h"
#include "legacy/legacy_options.h"
#include "platform/firmware.h"
#include "platform/global_variable.h"
#include "platform/unaligned.h"
#include "services/variables.h"
#include "support/device_path_lib.h"
#include "support/memory.h"
#include "support/pool_ptr.h"
#include "support/status.h"
#include "support/wide_string.h"

namespace {

// BootOrder as read, with its size in bytes (a trailing odd byte is not an
// entry). A missing BootOrder is an empty list; any other failure of the
// read is returned, so that an order that could not be read is never
// written back as an empty one.
struct BootOrderList {
  PoolPtr<UINT16> Numbers;
  // In bytes, not entries. RemoveLegacyOption lowers it as numbers are taken out, while the block
  // in Numbers keeps its length.
  UINTN Size = 0;

  [[nodiscard]] EFI_STATUS Read() {
    Numbers.Reset();
    Size = 0;
    const EFI_STATUS status = GetVariableWithStatus(EFI_BOOT_ORDER_VARIABLE_NAME, &gEfiGlobalVariableGuid,
                                                    (VOID **)Numbers.Out(), &Size);
    if (EFI_ERROR(status) || !Numbers) {
      Numbers.Reset();
      Size = 0;
      return status == EFI_NOT_FOUND ? EFI_SUCCESS : status;
    }
    // Clearing the lowest bit rounds down to whole entries: 7 bytes become 6, which is three
    // numbers.
    Size &= ~(UINTN)1;
    return EFI_SUCCESS;
  }
  UINTN Count() const { return Size / sizeof(UINT16); }
  // Index must be below Count; it is not checked here.
  UINT16 At(UINTN Index) const { return ReadUnaligned16((const UINT8 *)Numbers.Get() + 2 * Index); }

  // An empty list is passed as size 0 with a null pointer, which in UEFI terms asks for the
  // variable to be deleted.
  [[nodiscard]] EFI_STATUS Write() const {
    return SetVariableOrReport(EFI_BOOT_ORDER_VARIABLE_NAME, &gEfiGlobalVariableGuid,
                               AMTBOOT_VARIABLE_ATTRIBUTES_NV_BS_RT, Size, Size != 0 ? Numbers.Get() : nullptr);
  }
};

BOOLEAN SameDescription(const LoadOption *A, const LoadOption *B) {
  // Two missing descriptions are equal, and a missing one differs from any text, so the compare
  // below gets no null pointer.
  if (A->Description == nullptr || B->Description == nullptr) return A->Description == B->Description;
  return WideStrCompareBounded(A->Description, B->Description, WIDE_STRING_MAX_LENGTH + 1) == 0;
}

EFI_STATUS DeleteBootVariable(UINT16 Number) {
  return RS()->SetVariable(BootOptionName(Number).Text, &gEfiGlobalVariableGuid, AMTBOOT_VARIABLE_ATTRIBUTES_NV_BS_RT,
                           0, nullptr);
}

// Only EFI_NOT_FOUND counts as missing. After any other read failure the variable may still exist,
// so its number is kept in BootOrder.
BOOLEAN BootVariableIsMissing(UINT16 Number) {
  PoolPtr<UINT8> data;
  UINTN size = 0;
  return GetVariableWithStatus(BootOptionName(Number).Text, &gEfiGlobalVariableGuid, (VOID **)data.Out(), &size) ==
         EFI_NOT_FOUND;
}

BOOLEAN IsPersistent(const LoadOption *Option) { return (Option->OptionFlags & OPTION_FLAG_PERSISTENT) != 0; }

// Whether the walk of ReconcileLegacyBootOrder keeps the stored option R
// (read from Boot#### of Number) against the table.
BOOLEAN StaysAgainstTable(const LoadOption *R, const BbsInfo &Info) {
  UINT16 index = 0;
  // The bound must be checked before the table is indexed: the stored index may come from a boot
  // with a longer table.
  if (!BbsTableIndex(R, &index) || index >= Info.Count) return FALSE;
  const BBS_TABLE *entry = &Info.Table[index];
  // Requires both the stored option and the entry to be network devices. Such an option may differ
  // in its description, and its path may match from the second node on.
  const BOOLEAN network = IsBbsOptionOfDeviceType(R, BBS_EMBED_NETWORK) && entry->DeviceType == BBS_EMBED_NETWORK;
  CHAR16 description[LEGACY_DESCRIPTION_SIZE / sizeof(CHAR16)];
  DescribeBbsEntry(entry, sizeof description, description);
  const BOOLEAN described =
      network || (R->Description != nullptr &&
                  WideStrCompareBounded(description, R->Description, WIDE_STRING_MAX_LENGTH + 1) == 0);
  // BBS_LOWEST_PRIORITY is not listed, so an entry that yields no new candidate can still keep its
  // stored option.
  if (entry->BootPriority == BBS_IGNORE_ENTRY || entry->BootPriority == BBS_DO_NOT_BOOT_FROM) return FALSE;
  if (!IsBbsOptionOfDeviceType(R, entry->DeviceType)) return FALSE;
  if (!described) return FALSE;

  ScopedLoadOption present;
  const EFI_STATUS built = BuildLegacyBootOption(&present.Value, entry, index);
  // Memory running out says nothing about the device: the option stays.
  if (built == EFI_OUT_OF_RESOURCES) return TRUE;
  if (EFI_ERROR(built)) return FALSE;
  if (network && BbsPathTailsEqual(R->FilePath, present.Value.FilePath)) return TRUE;
  // For other devices the BBS node counts too, so a changed StatusFlag or name string also makes
  // the option go; the refresh can then add it anew from its candidate.
  return PathBytesEqual(R->FilePath, present.Value.FilePath, DevicePathSize(R->FilePath));
}

}  // namespace

// Both modes need equal descriptions, paths and data sizes. Against stored data 05 00, a candidate
// with 05 00 is identical and one with 07 00 has moved. Options without data can be identical but
// never moved.
BOOLEAN CompareLegacyOptions(const LoadOption *Stored, const LoadOption *Candidate, UINT32 Mode) {
  if (Stored == nullptr || Candidate == nullptr) return FALSE;
  if (Mode != LEGACY_COMPARE_MOVED && Mode != LEGACY_COMPARE_IDENTICAL) return FALSE;
  if (!SameDescription(Stored, Candidate) ||
      !PathBytesEqual(Stored->FilePath, Candidate->FilePath, DevicePathSize(Stored->FilePath)) ||
      Stored->OptionalDataSize != Candidate->OptionalDataSize)
    return FALSE;
  const BOOLEAN same_data = BuffersEqual(Stored->OptionalData, Stored->OptionalDataSize, Candidate->OptionalData,
                                         Candidate->OptionalDataSize);
  if (Mode == LEGACY_COMPARE_IDENTICAL) return same_data;
  return Stored->OptionalDataSize != 0 && !same_data;
}

EFI_STATUS RemoveLegacyOption(UINT16 Number, UINT16 *Order, UINTN *Size) {
  // The setup program's list goes first: should the power go before the
  // variable is deleted, the option is still there and the next
  // reconciliation removes it again. The other way round the list would keep
  // a number whose option is gone, and nothing takes it out of this list
  // later (a number without its variable leaves BootOrder and the UEFI list
  // only).
  RemoveFromQvOrderVariable(QV_LEGACY_BOOT_ORDER_VARIABLE_NAME, Number);
  const EFI_STATUS status = DeleteBootVariable(Number);
  // Only the caller's copy in memory is edited; the caller has to write BootOrder itself.
  if (Order != nullptr && Size != nullptr) {
    const UINTN count = *Size / sizeof(UINT16);
    for (UINTN i = 0; i < count; ++i) {
      if (ReadUnaligned16((const UINT8 *)&Order[i]) != Number) continue;
      // Closes the gap: removing 7 from 3, 7, 9 moves 9 down one place and Size drops from 6 to 4.
      // For the last entry the length is 0.
      MemCopy(&Order[i], &Order[i + 1], (count - i - 1) * sizeof(UINT16));
      *Size -= sizeof(UINT16);
      break;
    }
  }
  return status;
}

VOID ReconcilePersistentLegacyOptions(const LoadOption *Candidates, UINTN Count) {
  if (Candidates == nullptr || Count == 0) return;

  // Add-in devices whose index moved.
  BootOrderList order;
  if (!EFI_ERROR(order.Read())) {
    for (UINTN k = 0; k < order.Count(); ++k) {
      ScopedLoadOption r;
      if (EFI_ERROR(ReadBootOptionByNumber(order.At(k), &r.Value))) continue;
      UINT16 index = 0;
      if (!IsBbsOption(&r.Value) || !BbsTableIndex(&r.Value, &index) || index < BBS_INDEX_ADD_IN_FIRST ||
          index > BBS_INDEX_ADD_IN_LAST)
        continue;
      for (UINTN j = 0; j < Count; ++j) {
        if (!CompareLegacyOptions(&r.Value, &Candidates[j], LEGACY_COMPARE_MOVED)) continue;
        // Only the leading index is replaced; data after the first two bytes stays as stored.
        MemCopy(r.Value.OptionalData, Candidates[j].OptionalData, sizeof(UINT16));
        if (r.Value.OptionNumber <= LOAD_OPTION_NUMBER_MAX) IgnoreStatus(WriteLoadOptionVariable(&r.Value));
        break;
      }
    }
  }

  // Persistent options whose device has gone.
  BootOrderList walked;
  // Two copies are needed: removals shift the entries of working, while walked keeps its positions
  // so that the loop skips no number.
  BootOrderList working;
  if (EFI_ERROR(walked.Read()) || EFI_ERROR(working.Read())) return;
  BOOLEAN changed = FALSE;
  for (UINTN k = 0; k < walked.Count(); ++k) {
    const UINT16 number = walked.At(k);
    ScopedLoadOption r;
    if (EFI_ERROR(ReadBootOptionByNumber(number, &r.Value))) continue;
    if (!IsBbsOption(&r.Value) || !IsPersistent(&r.Value) || (r.Value.OptionFlags & OPTION_FLAG_FROZEN) != 0)
      continue;
    BOOLEAN present = FALSE;
    for (UINTN j = 0; j < Count && !present; ++j)
      present = CompareLegacyOptions(&r.Value, &Candidates[j], LEGACY_COMPARE_IDENTICAL);
    if (present) continue;
    // An inactive option whose device is gone is deleted, while an active one is kept and restored
    // from its backup.
    if ((r.Value.Attributes & LOAD_OPTION_ACTIVE) == 0) {
      if (!EFI_ERROR(RemoveLegacyOption(number, working.Numbers.Get(), &working.Size))) changed = TRUE;
    } else {
      IgnoreStatus(RestoreBootOptionFromBackup(number));
    }
  }
  if (changed) IgnoreStatus(working.Write());
}

VOID ReconcileStorageLegacyOptions(const LoadOption *Candidates, UINTN Count) {
  if (Candidates == nullptr || Count == 0) return;
  BootOrderList order;
  if (EFI_ERROR(order.Read()) || order.Count() == 0) return;
  for (UINTN k = 0; k < order.Count(); ++k) {
    const UINT16 number = order.At(k);
    ScopedLoadOption r;
    if (EFI_ERROR(ReadBootOptionByNumber(number, &r.Value))) continue;
    UINT16 index = 0;
    if (IsPersistent(&r.Value) || !IsBbsOption(&r.Value) || !BbsTableIndex(&r.Value, &index) ||
        index < BBS_INDEX_FIXED_DISK_FIRST || index > BBS_INDEX_FIXED_DISK_LAST)
      continue;
    BOOLEAN matched = FALSE;
    for (UINTN j = 0; j < Count && !matched; ++j) {
      if (CompareLegacyOptions(&r.Value, &Candidates[j], LEGACY_COMPARE_IDENTICAL)) {
        matched = TRUE;
      } else if (CompareLegacyOptions(&r.Value, &Candidates[j], LEGACY_COMPARE_MOVED)) {
        // The moved comparison has established equal data sizes, so the copy fits the stored block
        // exactly.
        MemCopy(r.Value.OptionalData, Candidates[j].OptionalData, r.Value.OptionalDataSize);
        if (r.Value.OptionNumber <= LOAD_OPTION_NUMBER_MAX) IgnoreStatus(WriteLoadOptionVariable(&r.Value));
        matched = TRUE;
      }
    }
    if (matched || r.Value.OptionType > LOAD_OPTION_TYPE_DRIVER) continue;
    // The number leaves its order list first, and the variable is deleted only if that worked, so
    // a failure here does not leave a listed number without its option.
    if (!EFI_ERROR(RemoveOptionNumber(number, r.Value.OptionType))) IgnoreStatus(DeleteBootVariable(number));
  }
}

EFI_STATUS ReconcileLegacyBootOrder(const LoadOption *Candidates, UINTN Count) {
  BbsInfo info;
  // Both reads come before any change, so a failure of either leaves the stored options alone.
  RETURN_IF_ERROR(ReadBbsTable(&info));
  BootOrderList order;
  RETURN_IF_ERROR(order.Read());
  // Runs after order was read, so that copy may still list options deleted here; the loop below
  // finds their variables missing and drops the numbers.
  ReconcileStorageLegacyOptions(Candidates, Count);

  UINTN i = 0;
  while (i < order.Count()) {
    const UINT16 number = order.At(i);
    ScopedLoadOption r;
    const EFI_STATUS read = ReadBootOptionByNumber(number, &r.Value);
    BOOLEAN stays;
    if (!EFI_ERROR(read)) {
      // Persistent options and those without a BBS node stay without a look at the table.
      stays = IsPersistent(&r.Value) || !IsBbsOption(&r.Value) || StaysAgainstTable(&r.Value, info);
    } else {
      stays = !BootVariableIsMissing(number);
    }
    if (stays) {
      ++i;
      continue;
    }
    // The index i is not advanced, because the next number has moved into this slot.
    IgnoreStatus(RemoveLegacyOption(number, order.Numbers.Get(), &order.Size));
  }
  return order.Write();
}
