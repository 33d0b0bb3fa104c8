#include "legacy/legacy_reconcile.h"

#include "boot_manager/boot_order.h"
#include "boot_manager/boot_target.h"
#include "boot_manager/oem_variables.h"
#include "boot_manager/refresh.h"
#include "legacy/bbs_table.h"
#include "legacy/legacy_options.h"
#include "platform/firmware.h"
#include "platform/global_variable.h"
#include "platform/unaligned.h"
#include "services/debug.h"
#include "services/variables.h"
#include "support/device_path_lib.h"
#include "support/memory.h"
#include "support/pool.h"
#include "support/pool_ptr.h"
#include "support/status.h"
#include "support/utility.h"
#include "support/wide_string.h"

namespace {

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

VOID LegacyRemovals::Remove(UINT16 Number) {
  if (count_ == capacity_) {
    const UINTN wanted = capacity_ < 16 ? 16 : 2 * capacity_;
    PoolPtr<UINT16> grown((UINT16 *)PoolAlloc(wanted * sizeof(UINT16)));
    if (!grown) return;
    if (count_ != 0) MemCopy(grown.Get(), numbers_.Get(), count_ * sizeof(UINT16));
    numbers_ = Move(grown);
    capacity_ = wanted;
  }
  numbers_[count_++] = Number;
  (VOID)order_.Remove(Number);
  (VOID)order_.RemoveFromQvLegacyBootOrder(Number);
}

VOID LegacyRemovals::Finish() {
  order_.WriteQvLegacyBootOrder();
  for (UINTN i = 0; i < count_; ++i) IgnoreStatus(DeleteBootVariable(numbers_[i]));
  count_ = 0;
}

VOID ReconcilePersistentLegacyOptions(const LoadOption *Candidates, UINTN Count, LegacyRemovals &Removals) {
  if (Candidates == nullptr || Count == 0) return;
  PendingOrder &order = Removals.Order();

  // Add-in devices whose index moved.
  order.ForEachListedBootOption([&](UINT16, LoadOption &r) {
    UINT16 index = 0;
    if (!IsBbsOption(&r) || !BbsTableIndex(&r, &index) || index < BBS_INDEX_ADD_IN_FIRST ||
        index > BBS_INDEX_ADD_IN_LAST)
      return;
    for (UINTN j = 0; j < Count; ++j) {
      if (!CompareLegacyOptions(&r, &Candidates[j], LEGACY_COMPARE_MOVED)) continue;
      DEBUG_INFO(u"legacy refresh: Boot%04x \"%s\" follows its add-in card from BBS index %u to %u",
                 (UINT32)r.OptionNumber, r.Description, (UINT32)index,
                 (UINT32)ReadUnaligned16(Candidates[j].OptionalData));
      MemCopy(r.OptionalData, Candidates[j].OptionalData, sizeof(UINT16));
      if (r.OptionNumber <= LOAD_OPTION_NUMBER_MAX) IgnoreStatus(WriteLoadOptionVariable(&r));
      break;
    }
  });

  // Persistent options whose device has gone.
  order.ForEachListedBootOption([&](UINT16 Number, const LoadOption &r) {
    if (!IsBbsOption(&r) || !IsPersistent(&r) || (r.OptionFlags & OPTION_FLAG_FROZEN) != 0) return;
    BOOLEAN present = FALSE;
    for (UINTN j = 0; j < Count && !present; ++j)
      present = CompareLegacyOptions(&r, &Candidates[j], LEGACY_COMPARE_IDENTICAL);
    if (present) return;
    if ((r.Attributes & LOAD_OPTION_ACTIVE) == 0) {
      DEBUG_INFO(u"legacy refresh: Boot%04x \"%s\" removed: switched off and its device is absent", (UINT32)Number,
                 r.Description);
      Removals.Remove(Number);
    } else if (!EFI_ERROR(RestoreBootOptionFromBackup(Number))) {
      DEBUG_INFO(u"legacy refresh: Boot%04x \"%s\" restored from its backup: its device is absent this boot",
                 (UINT32)Number, r.Description);
    }
  });
}

VOID ReconcileStorageLegacyOptions(const LoadOption *Candidates, UINTN Count, LegacyRemovals &Removals) {
  if (Candidates == nullptr || Count == 0) return;
  Removals.Order().ForEachListedBootOption([&](UINT16 Number, LoadOption &r) {
    UINT16 index = 0;
    if (IsPersistent(&r) || !IsBbsOption(&r) || !BbsTableIndex(&r, &index) || index < BBS_INDEX_FIXED_DISK_FIRST ||
        index > BBS_INDEX_FIXED_DISK_LAST)
      return;
    BOOLEAN matched = FALSE;
    for (UINTN j = 0; j < Count && !matched; ++j) {
      if (CompareLegacyOptions(&r, &Candidates[j], LEGACY_COMPARE_IDENTICAL)) {
        matched = TRUE;
      } else if (CompareLegacyOptions(&r, &Candidates[j], LEGACY_COMPARE_MOVED)) {
        DEBUG_INFO(u"legacy refresh: Boot%04x \"%s\" follows its disk from BBS index %u to %u",
                   (UINT32)r.OptionNumber, r.Description, (UINT32)index,
                   (UINT32)ReadUnaligned16(Candidates[j].OptionalData));
        MemCopy(r.OptionalData, Candidates[j].OptionalData, r.OptionalDataSize);
        if (r.OptionNumber <= LOAD_OPTION_NUMBER_MAX) IgnoreStatus(WriteLoadOptionVariable(&r));
        matched = TRUE;
      }
    }
    if (matched || r.OptionType != LOAD_OPTION_TYPE_BOOT) return;
    DEBUG_INFO(u"legacy refresh: Boot%04x \"%s\" removed: its disk is absent this boot", (UINT32)Number,
               r.Description);
    Removals.Remove(Number);
  });
}

EFI_STATUS ReconcileLegacyBootOrder(const LoadOption *Candidates, UINTN Count, LegacyRemovals &Removals) {
  BbsInfo info;
  RETURN_IF_ERROR(ReadBbsTable(&info));
  ReconcileStorageLegacyOptions(Candidates, Count, Removals);

  // The removals above are taken out of the order already; the walk looks
  // at what is still listed.
  PendingOrder &order = Removals.Order();
  const UINTN slots = order.Slots();
  for (UINTN k = 0; k < slots; ++k) {
    if (!order.Listed(k)) continue;
    const UINT16 number = order.At(k);
    ScopedLoadOption r;
    const EFI_STATUS read = ReadBootOptionByNumber(number, &r.Value);
    if (!EFI_ERROR(read)) {
      if (IsPersistent(&r.Value) || !IsBbsOption(&r.Value) || StaysAgainstTable(&r.Value, info)) continue;
      DEBUG_INFO(u"legacy refresh: Boot%04x \"%s\" removed: the BBS table has no usable entry of its kind and "
                 u"name at its index",
                 (UINT32)number, r.Value.Description);
    } else {
      if (!BootVariableIsMissing(number)) continue;
      DEBUG_INFO(u"legacy refresh: Boot%04x removed from BootOrder: its variable is missing", (UINT32)number);
    }
    Removals.Remove(number);
  }
  return EFI_SUCCESS;
}
