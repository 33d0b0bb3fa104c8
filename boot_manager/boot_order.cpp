#include "boot_manager/boot_order.h"

#include "boot_manager/oem_variables.h"
#include "boot_manager/option_index.h"
#include "platform/firmware.h"
#include "platform/global_variable.h"
#include "platform/unaligned.h"
#include "services/debug.h"
#include "services/variables.h"
#include "support/device_path_lib.h"
#include "support/format.h"
#include "support/memory.h"
#include "support/pool.h"
#include "support/pool_ptr.h"
#include "support/status.h"
#include "support/utility.h"
#include "support/wide_string.h"

namespace {

constexpr UINTN kOptionNumbers = 0x10000;

// An order variable as read: its 16-bit entries (a trailing odd byte is not
// an entry).
struct OrderList {
  PoolPtr<UINT8> Data;
  UINTN Count = 0;

  UINT16 At(UINTN Index) const { return ReadUnaligned16(Data.Get() + 2 * Index); }
  BOOLEAN Find(UINTN Number, UINTN *Index) const {
    for (UINTN i = 0; i < Count; ++i) {
      if (At(i) == Number) {
        if (Index != nullptr) *Index = i;
        return TRUE;
      }
    }
    return FALSE;
  }
};

// Reads the order variable; a missing one is an empty list. Any other
// failure (the pool refusing included) is returned, so that a caller never
// rewrites an order it could not read.
[[nodiscard]] EFI_STATUS ReadOrder(const CHAR16 *Name, OrderList *List) {
  UINTN size = 0;
  EFI_STATUS status = GetVariableWithStatus(Name, &gEfiGlobalVariableGuid, (VOID **)List->Data.Out(), &size);
  if (status == EFI_NOT_FOUND) {
    List->Count = 0;
    return EFI_SUCCESS;
  }
  RETURN_IF_ERROR(status);
  List->Count = List->Data ? size / 2 : 0;
  return EFI_SUCCESS;
}

// BootNext, when it exists with at least 16 bits: EFI_SUCCESS and *Value.
// EFI_NOT_FOUND when it is missing or too short, else the read's failure.
[[nodiscard]] EFI_STATUS ReadBootNext(UINT16 *Value) {
  PoolPtr<UINT8> data;
  UINTN size = 0;
  RETURN_IF_ERROR(GetVariableWithStatus(EFI_BOOT_NEXT_VARIABLE_NAME, &gEfiGlobalVariableGuid,
                                        (VOID **)data.Out(), &size));
  RETURN_STATUS_IF(!data || size < sizeof(UINT16), EFI_NOT_FOUND);
  *Value = ReadUnaligned16(data.Get());
  return EFI_SUCCESS;
}

// TRUE unless the option variable of Number is known to be absent: a
// variable that exists belongs to someone even when no order lists it
// (BootNext, a Key#### hot key, an operating system's tool), and one that
// cannot be read may exist as well.
BOOLEAN OptionVariableExists(UINT32 OptionType, UINT16 Number) {
  LoadOptionName name = LoadOptionVariableName(OptionType, Number);
  UINTN size = 0;
  return RS()->GetVariable(name.Text, &gEfiGlobalVariableGuid, nullptr, &size, nullptr) != EFI_NOT_FOUND;
}

BOOLEAN SameDescription(const CHAR16 *A, const CHAR16 *B) {
  return WideStrCompareBounded(A, B, WIDE_STRING_MAX_LENGTH + 1) == 0;
}

// The same description, path and optional data.
BOOLEAN SameContent(const LoadOption &A, const LoadOption &B) {
  return SameDescription(A.Description, B.Description) && DevicePathsEqual(A.FilePath, B.FilePath) &&
         BuffersEqual(A.OptionalData, A.OptionalDataSize, B.OptionalData, B.OptionalDataSize);
}

}  // namespace

EFI_STATUS FindFreeOptionNumber(const CHAR16 *OrderName, UINTN *Number) {
  RETURN_STATUS_IF(OrderName == nullptr || Number == nullptr, EFI_INVALID_PARAMETER);
  OrderList order;
  RETURN_IF_ERROR(ReadOrder(OrderName, &order));
  const BOOLEAN boot = OrderName[0] == u'B';
  UINT16 next = 0;
  BOOLEAN has_next = FALSE;
  if (boot) {
    EFI_STATUS status = ReadBootNext(&next);
    RETURN_STATUS_IF(EFI_ERROR(status) && status != EFI_NOT_FOUND, status);
    has_next = !EFI_ERROR(status);
  }

  // The numbers are searched in windows of one more number than the order
  // and BootNext hold, so the first window holds a number they leave free
  // and the marks cost as much as the order, not the whole number range.
  const UINTN window = order.Count + (has_next ? 1 : 0) + 1;
  const UINTN bytes = (window + 7) / 8;
  PoolPtr<UINT8> taken((UINT8 *)PoolAlloc(bytes));
  RETURN_STATUS_IF(!taken, EFI_OUT_OF_RESOURCES);
  const UINT32 type = boot ? LOAD_OPTION_TYPE_BOOT : LOAD_OPTION_TYPE_DRIVER;
  const UINT8 *entries = order.Data.Get();
  for (UINTN base = 0; base < kOptionNumbers; base += window) {
    MemZero(taken.Get(), bytes);
    // A number below the window wraps round to far above it.
    auto mark = [&](UINTN Number) {
      const UINTN k = Number - base;
      if (k < window) taken[k / 8] |= (UINT8)(1u << (k % 8));
    };
    for (UINTN i = 0; i < order.Count; ++i) mark(ReadUnaligned16(entries + 2 * i));
    if (has_next) mark(next);
    for (UINTN byte = 0; byte < bytes; ++byte) {
      if (taken[byte] == 0xFF) continue;
      for (UINTN bit = 0; bit < 8; ++bit) {
        const UINTN k = byte * 8 + bit;
        if (k >= window || base + k >= kOptionNumbers) break;
        if ((taken[byte] & (1u << bit)) != 0 || OptionVariableExists(type, (UINT16)(base + k))) continue;
        *Number = base + k;
        return EFI_SUCCESS;
      }
    }
  }
  return EFI_OUT_OF_RESOURCES;
}

EFI_STATUS AppendToOrderVariable(const CHAR16 *OrderName, UINTN Number) {
  RETURN_STATUS_IF(OrderName == nullptr || Number > LOAD_OPTION_NUMBER_MAX, EFI_INVALID_PARAMETER);
  OrderList order;
  RETURN_IF_ERROR(ReadOrder(OrderName, &order));
  RETURN_STATUS_IF(order.Find(Number, nullptr), EFI_ALREADY_STARTED);

  const UINTN size = (order.Count + 1) * sizeof(UINT16);
  PoolPtr<UINT8> list((UINT8 *)PoolAlloc(size));
  RETURN_STATUS_IF(!list, EFI_OUT_OF_RESOURCES);
  if (order.Count != 0) MemCopy(list.Get(), order.Data.Get(), order.Count * sizeof(UINT16));
  WriteUnaligned16(list.Get() + order.Count * sizeof(UINT16), (UINT16)Number);
  return RS()->SetVariable(OrderName, &gEfiGlobalVariableGuid, AMTBOOT_VARIABLE_ATTRIBUTES_NV_BS_RT, size,
                           list.Get());
}

EFI_STATUS AddLoadOptionVariable(LoadOption *Option) {
  RETURN_STATUS_IF(Option == nullptr, EFI_INVALID_PARAMETER);
  RETURN_STATUS_IF(Option->OptionType != LOAD_OPTION_TYPE_BOOT && Option->OptionType != LOAD_OPTION_TYPE_DRIVER,
                   EFI_INVALID_PARAMETER);
  const CHAR16 *order_name =
      Option->OptionType == LOAD_OPTION_TYPE_BOOT ? EFI_BOOT_ORDER_VARIABLE_NAME : EFI_DRIVER_ORDER_VARIABLE_NAME;
  if (Option->OptionNumber == LOAD_OPTION_NUMBER_UNASSIGNED) {
    UINTN number = 0;
    RETURN_IF_ERROR(FindFreeOptionNumber(order_name, &number));
    Option->OptionNumber = number;
  }
  RETURN_STATUS_IF(Option->OptionNumber > LOAD_OPTION_NUMBER_MAX, EFI_INVALID_PARAMETER);
  RETURN_IF_ERROR(AppendToOrderVariable(order_name, (UINTN)Option->OptionNumber));
  EFI_STATUS status = WriteLoadOptionVariable(Option);
  if (EFI_ERROR(status)) IgnoreStatus(RemoveOptionNumber(Option->OptionNumber, Option->OptionType));
  return status;
}

EFI_STATUS RemoveFromOrderVariable(const CHAR16 *OrderName, UINTN Number) {
  RETURN_STATUS_IF(OrderName == nullptr || Number > LOAD_OPTION_NUMBER_MAX, EFI_INVALID_PARAMETER);
  OrderList order;
  RETURN_IF_ERROR(ReadOrder(OrderName, &order));
  UINTN index = 0;
  RETURN_STATUS_IF(!order.Find(Number, &index), EFI_NOT_FOUND);

  UINT8 *bytes = order.Data.Get();
  MemCopy(bytes + index * 2, bytes + (index + 1) * 2, (order.Count - index - 1) * 2);
  const UINTN size = (order.Count - 1) * 2;
  // The setup program's list goes first: should the power go between the
  // two writes, the order still holds the number and the next removal of it
  // (a refresh, the boot option list) finishes the job. The other way round
  // the setup program's list would keep a number the order has lost.
  RemoveFromQvOrderVariable(QV_UEFI_BOOT_ORDER_VARIABLE_NAME, (UINT16)Number);
  return RS()->SetVariable(OrderName, &gEfiGlobalVariableGuid, AMTBOOT_VARIABLE_ATTRIBUTES_NV_BS_RT, size,
                           size != 0 ? bytes : nullptr);
}

EFI_STATUS RemoveOptionNumber(UINT64 Number, UINT32 OptionType) {
  RETURN_STATUS_IF(Number >= LOAD_OPTION_NUMBER_UNASSIGNED, EFI_INVALID_PARAMETER);
  return RemoveFromOrderVariable(
      OptionType == LOAD_OPTION_TYPE_BOOT ? EFI_BOOT_ORDER_VARIABLE_NAME : EFI_DRIVER_ORDER_VARIABLE_NAME,
      (UINTN)Number);
}

LoadOption *GetBootOptionListFrom(PendingOrder &Order, UINTN *Count) {
  if (Count == nullptr) return nullptr;
  *Count = 0;
  UINT16 next = 0;
  const EFI_STATUS next_status = ReadBootNext(&next);
  if (EFI_ERROR(next_status) && next_status != EFI_NOT_FOUND) return nullptr;
  const BOOLEAN has_next = !EFI_ERROR(next_status);

  UINTN listed = 0;
  for (UINTN k = 0; k < Order.Slots(); ++k) listed += Order.Listed(k) ? 1 : 0;
  const UINTN slots = listed + (has_next ? 1 : 0);
  if (slots == 0) return nullptr;
  PoolPtr<LoadOption> list((LoadOption *)PoolAllocZeroed(slots * sizeof(LoadOption)));
  if (!list) return nullptr;

  UINTN filled = 0;
  const UINTN order_slots = Order.Slots();
  for (UINTN k = has_next ? 0 : 1; k <= order_slots; ++k) {
    if (k != 0 && !Order.Listed(k - 1)) continue;
    const UINT16 number = k == 0 ? next : Order.At(k - 1);
    LoadOption *slot = &list[filled];
    EFI_STATUS status = ReadBootOptionByNumber(number, slot);
    if (EFI_ERROR(status)) {
      // A missing or damaged option is as good as deleted; a refusal of the
      // pool is not the variable's fault and changes nothing. The slot is
      // clean either way (a failed read leaves no pointers in it).
      if (status == EFI_NOT_FOUND || status == EFI_INVALID_PARAMETER) (VOID)Order.Remove(number);
      continue;
    }
    if (has_next && slot->OptionNumber == next) slot->BootNext = TRUE;
    ++filled;
  }

  if (filled == 0) return nullptr;
  if (filled < slots) {
    LoadOption *shrunk = (LoadOption *)PoolAllocCopy(filled * sizeof(LoadOption), list.Get());
    // Without a smaller block the larger one serves; its tail is unused.
    if (shrunk != nullptr) {
      list.Reset(shrunk);
    }
  }
  *Count = filled;
  return list.Release();
}

LoadOption *GetBootOptionList(UINTN *Count) {
  if (Count == nullptr) return nullptr;
  *Count = 0;
  PendingOrder order;
  if (EFI_ERROR(order.Read(EFI_BOOT_ORDER_VARIABLE_NAME))) return nullptr;
  LoadOption *list = GetBootOptionListFrom(order, Count);
  // The numbers whose options could not be read leave the order in one write.
  IgnoreStatus(order.Write());
  return list;
}

UINTN FindLoadOptionInArray(const LoadOption *Key, const LoadOption *Array, UINTN Count, BOOLEAN CompareAttributes) {
  if (Key == nullptr || Array == nullptr) return (UINTN)-1;
  for (UINTN i = 0; i < Count; ++i) {
    const LoadOption &candidate = Array[i];
    if (candidate.OptionType != Key->OptionType) continue;
    if (CompareAttributes && candidate.Attributes != Key->Attributes) continue;
    if (SameContent(candidate, *Key)) return i;
  }
  return (UINTN)-1;
}

BOOLEAN BootOptionVariableHolds(UINT16 Number, const LoadOption *Option) {
  if (Option == nullptr) return FALSE;
  LoadOption stored;
  MemZero(&stored, sizeof stored);
  const BOOLEAN same = !EFI_ERROR(ReadBootOptionByNumber(Number, &stored)) && SameContent(stored, *Option);
  ReleaseLoadOption(&stored);
  return same;
}

UINT64 FindBootOptionNumber(const LoadOption *Option) {
  if (Option == nullptr) return LOAD_OPTION_NUMBER_UNASSIGNED;
  if (Option->OptionNumber <= LOAD_OPTION_NUMBER_MAX && BootOptionVariableHolds((UINT16)Option->OptionNumber, Option))
    return Option->OptionNumber;

  LoadOptionArray list;
  list.Records = GetBootOptionList(&list.Count);
  const UINTN index = FindLoadOptionInArray(Option, list.Records, list.Count, FALSE);
  return index != (UINTN)-1 ? list.Records[index].OptionNumber : LOAD_OPTION_NUMBER_UNASSIGNED;
}

EFI_STATUS RemoveLoadOptionFromArray(LoadOption *Array, UINTN Count, UINTN Index) {
  RETURN_STATUS_IF(Array == nullptr || Index >= Count, EFI_INVALID_PARAMETER);
  ReleaseLoadOption(&Array[Index]);
  MemCopy(&Array[Index], &Array[Index + 1], (Count - Index - 1) * sizeof(LoadOption));
  // The vacated last slot holds no pointers, so releasing it as well is safe.
  MemZero(&Array[Count - 1], sizeof(LoadOption));
  return EFI_SUCCESS;
}

// ---- PendingOrder -----------------------------------------------------------------

namespace {

// The decision record of an option the pass could not add.
VOID ReportLeftOut(const LoadOption *Option, EFI_STATUS Status) {
  if (Status == EFI_OUT_OF_RESOURCES) {
    DEBUG_WARN(u"\"%s\" left out of the boot options: the variable store is full (EFI_OUT_OF_RESOURCES)",
               Option->Description);
  } else {
    DEBUG_WARN(u"\"%s\" left out of the boot options: its Boot#### could not be written (status 0x%lx)",
               Option->Description, (UINT64)Status);
  }
}

constexpr UINTN kMarkBytes = kOptionNumbers / 8;

BOOLEAN IsUpperHexDigit(CHAR16 C) { return (C >= u'0' && C <= u'9') || (C >= u'A' && C <= u'F'); }

// TRUE when Name is Prefix followed by exactly four upper-case hexadecimal
// digits: a name LoadOptionVariableName makes.
BOOLEAN IsOptionVariableName(const CHAR16 *Name, const CHAR16 *Prefix) {
  UINTN i = 0;
  for (; Prefix[i] != 0; ++i) {
    if (Name[i] != Prefix[i]) return FALSE;
  }
  for (UINTN d = 0; d < 4; ++d) {
    if (!IsUpperHexDigit(Name[i + d])) return FALSE;
  }
  return Name[i + 4] == 0;
}

}  // namespace

PendingOrder::~PendingOrder() { ReleaseLoadOptionArray(unlisted_, unlisted_count_); }

BOOLEAN PendingOrder::Grow(UINTN Capacity) {
  if (Capacity <= capacity_) return TRUE;
  UINTN wanted = capacity_ < 16 ? 16 : capacity_;
  while (wanted < Capacity) wanted *= 2;
  PoolPtr<UINT16> entries((UINT16 *)PoolAlloc(wanted * sizeof(UINT16)));
  PoolPtr<UINT8> gone((UINT8 *)PoolAllocZeroed(wanted));
  if (!entries || !gone) return FALSE;
  if (count_ != 0) {
    MemCopy(entries.Get(), entries_.Get(), count_ * sizeof(UINT16));
    MemCopy(gone.Get(), gone_.Get(), count_);
  }
  entries_ = Move(entries);
  gone_ = Move(gone);
  capacity_ = wanted;
  return TRUE;
}

EFI_STATUS PendingOrder::Read(const CHAR16 *OrderName) {
  RETURN_STATUS_IF(OrderName == nullptr, EFI_INVALID_PARAMETER);
  name_ = OrderName;
  OrderList order;
  RETURN_IF_ERROR(ReadOrder(OrderName, &order));
  RETURN_STATUS_IF(!Grow(order.Count), EFI_OUT_OF_RESOURCES);
  for (UINTN i = 0; i < order.Count; ++i) entries_[i] = order.At(i);
  count_ = order.Count;
  // Without the marks every question is answered by a walk over the entries.
  marks_.Reset((UINT8 *)PoolAllocZeroed(kMarkBytes));
  seen_.Reset((UINT8 *)PoolAllocZeroed(kMarkBytes));
  if (!marks_ || !seen_) {
    marks_.Reset();
    seen_.Reset();
  }
  if (marks_) {
    for (UINTN i = 0; i < count_; ++i) marks_[entries_[i] / 8] |= (UINT8)(1u << (entries_[i] % 8));
    MemCopy(seen_.Get(), marks_.Get(), kMarkBytes);
  }
  return EFI_SUCCESS;
}

BOOLEAN PendingOrder::Lists(UINT16 Number) const {
  if (marks_) return (marks_[Number / 8] & (1u << (Number % 8))) != 0;
  for (UINTN i = 0; i < count_; ++i) {
    if (gone_[i] == 0 && entries_[i] == Number) return TRUE;
  }
  return FALSE;
}

BOOLEAN PendingOrder::WasListed(UINT16 Number) const {
  if (seen_) return (seen_[Number / 8] & (1u << (Number % 8))) != 0;
  for (UINTN i = 0; i < count_; ++i) {
    if (entries_[i] == Number) return TRUE;
  }
  return FALSE;
}

BOOLEAN PendingOrder::Remove(UINT16 Number) {
  if (!Lists(Number)) return FALSE;
  UINTN i = 0;
  while (i < count_ && (gone_[i] != 0 || entries_[i] != Number)) ++i;
  if (i == count_) return FALSE;
  gone_[i] = 1;
  changed_ = TRUE;
  if (marks_) {
    // An order may list a number twice; it stays marked while it does.
    UINTN j = i + 1;
    while (j < count_ && (gone_[j] != 0 || entries_[j] != Number)) ++j;
    if (j == count_) marks_[Number / 8] &= (UINT8)~(1u << (Number % 8));
  }
  (VOID)qv_uefi_.Remove(Number);
  return TRUE;
}

BOOLEAN PendingOrder::QvList::Remove(UINT16 Number) {
  if (!Read) {
    Read = TRUE;
    UINTN size = sizeof Table;
    UINT32 attributes = 0;
    // A variable of another size is not this layout: it is left as it is.
    Valid = !EFI_ERROR(RS()->GetVariable(Name, &gQvVendorGuid, &attributes, &size, &Table)) && size == sizeof Table;
  }
  if (!Valid || !RemoveFromQvBootOrder(&Table, Number)) return FALSE;
  Changed = TRUE;
  return TRUE;
}

VOID PendingOrder::QvList::Write() {
  if (!Changed) return;
  Changed = FALSE;
  IgnoreStatus(RS()->SetVariable(Name, &gQvVendorGuid, AMTBOOT_VARIABLE_ATTRIBUTES_NV_BS_RT, sizeof Table, &Table));
}

BOOLEAN PendingOrder::RemoveFromQvLegacyBootOrder(UINT16 Number) { return qv_legacy_.Remove(Number); }

VOID PendingOrder::WriteQvLegacyBootOrder() { qv_legacy_.Write(); }

EFI_STATUS PendingOrder::Append(UINT16 Number) {
  RETURN_STATUS_IF(Lists(Number), EFI_ALREADY_STARTED);
  RETURN_STATUS_IF(!Grow(count_ + 1), EFI_OUT_OF_RESOURCES);
  entries_[count_] = Number;
  gone_[count_] = 0;
  ++count_;
  if (marks_) {
    marks_[Number / 8] |= (UINT8)(1u << (Number % 8));
    seen_[Number / 8] |= (UINT8)(1u << (Number % 8));
  }
  changed_ = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS PendingOrder::FreeNumber(UINT16 *Number) {
  if (Boot() && !next_read_) {
    const EFI_STATUS status = ReadBootNext(&next_);
    RETURN_STATUS_IF(EFI_ERROR(status) && status != EFI_NOT_FOUND, status);
    next_read_ = TRUE;
    has_next_ = !EFI_ERROR(status);
  }
  const UINT32 type = Boot() ? LOAD_OPTION_TYPE_BOOT : LOAD_OPTION_TYPE_DRIVER;
  for (UINTN n = free_from_; n < kOptionNumbers; ++n) {
    const UINT16 number = (UINT16)n;
    if (WasListed(number) || (has_next_ && number == next_) || OptionVariableExists(type, number)) continue;
    // Every number below is taken; this one is taken once its variable is
    // written, and looked at again otherwise.
    free_from_ = n;
    *Number = number;
    return EFI_SUCCESS;
  }
  free_from_ = kOptionNumbers;
  return EFI_OUT_OF_RESOURCES;
}

UINT64 PendingOrder::FindUnlisted(const LoadOption *Option) {
  if (!unlisted_read_) {
    unlisted_read_ = TRUE;
    const CHAR16 *prefix = Boot() ? u"Boot" : u"Driver";
    // One walk over the store's names. A name longer than an option
    // variable's is not one: the walk steps over it with a larger buffer.
    UINTN capacity = 64;
    PoolPtr<CHAR16> name((CHAR16 *)PoolAllocZeroed(capacity));
    UINTN count = 0, slots = 0;
    PoolPtr<LoadOption> records;
    EFI_GUID guid;
    MemZero(&guid, sizeof guid);
    while (name) {
      UINTN size = capacity;
      EFI_STATUS status = RS()->GetNextVariableName(&size, name.Get(), &guid);
      if (status == EFI_BUFFER_TOO_SMALL) {
        PoolPtr<CHAR16> larger((CHAR16 *)PoolAllocZeroed(size));
        if (!larger) break;
        MemCopy(larger.Get(), name.Get(), capacity);
        name = Move(larger);
        capacity = size;
        continue;
      }
      if (EFI_ERROR(status)) break;
      if (MemCompare(&guid, &gEfiGlobalVariableGuid, sizeof guid) != 0 || !IsOptionVariableName(name.Get(), prefix)) {
        continue;
      }
      LoadOption read{};
      if (EFI_ERROR(ReadLoadOptionVariable(name.Get(), &read, &gEfiGlobalVariableGuid))) continue;
      const UINT16 number = (UINT16)read.OptionNumber;
      if (Lists(number) || (has_next_ && number == next_)) {
        ReleaseLoadOption(&read);
        continue;
      }
      if (count == slots) {
        const UINTN more = slots < 8 ? 8 : 2 * slots;
        PoolPtr<LoadOption> grown((LoadOption *)PoolAllocZeroed(more * sizeof(LoadOption)));
        if (!grown) {
          ReleaseLoadOption(&read);
          break;
        }
        if (count != 0) MemCopy(grown.Get(), records.Get(), count * sizeof(LoadOption));
        records = Move(grown);
        slots = more;
      }
      records[count++] = read;
    }
    unlisted_ = records.Release();
    unlisted_count_ = count;
    unlisted_by_path_.Build(count, [this](UINTN i) { return PathKey(unlisted_[i].FilePath); });
  }
  UINT64 found = LOAD_OPTION_NUMBER_UNASSIGNED;
  const UINT64 key = PathKey(Option->FilePath);
  for (UINTN i = unlisted_by_path_.First(key); i < unlisted_count_; i = unlisted_by_path_.Next(i, key)) {
    const LoadOption &candidate = unlisted_[i];
    if (candidate.OptionNumber >= found || Lists((UINT16)candidate.OptionNumber)) continue;
    if (FindLoadOptionInArray(Option, &candidate, 1, TRUE) == 0) found = candidate.OptionNumber;
  }
  return found;
}

EFI_STATUS PendingOrder::AddOption(LoadOption *Option) {
  RETURN_STATUS_IF(Option == nullptr || name_ == nullptr, EFI_INVALID_PARAMETER);
  const UINT32 type = Boot() ? LOAD_OPTION_TYPE_BOOT : LOAD_OPTION_TYPE_DRIVER;
  RETURN_STATUS_IF(Option->OptionType != type, EFI_INVALID_PARAMETER);
  if (Option->OptionNumber == LOAD_OPTION_NUMBER_UNASSIGNED) {
    if (Boot() && !next_read_) {
      const EFI_STATUS status = ReadBootNext(&next_);
      RETURN_STATUS_IF(EFI_ERROR(status) && status != EFI_NOT_FOUND, status);
      next_read_ = TRUE;
      has_next_ = !EFI_ERROR(status);
    }
    const UINT64 kept = FindUnlisted(Option);
    if (kept != LOAD_OPTION_NUMBER_UNASSIGNED) {
      Option->OptionNumber = kept;
      const EFI_STATUS status = Append((UINT16)kept);
      if (EFI_ERROR(status)) {
        Option->OptionNumber = LOAD_OPTION_NUMBER_UNASSIGNED;
        return status;
      }
      DEBUG_INFO(u"Boot%04x \"%s\" listed again under its old number: its device is back", (UINT32)kept,
                 Option->Description);
      return EFI_SUCCESS;
    }
    UINT16 number = 0;
    const EFI_STATUS free_number = FreeNumber(&number);
    if (EFI_ERROR(free_number)) {
      DEBUG_WARN(u"\"%s\" left out of the boot options: every option number is taken", Option->Description);
      return free_number;
    }
    Option->OptionNumber = number;
    const EFI_STATUS written = WriteLoadOptionVariableOrReport(Option);
    if (EFI_ERROR(written)) {
      Option->OptionNumber = LOAD_OPTION_NUMBER_UNASSIGNED;
      ReportLeftOut(Option, written);
      return written;
    }
    const EFI_STATUS status = Append(number);
    if (EFI_ERROR(status)) {
      Option->OptionNumber = LOAD_OPTION_NUMBER_UNASSIGNED;
      return status;
    }
    DEBUG_INFO(u"Boot%04x \"%s\" added: a device with no boot option yet", (UINT32)number, Option->Description);
    return EFI_SUCCESS;
  }
  RETURN_STATUS_IF(Option->OptionNumber > LOAD_OPTION_NUMBER_MAX, EFI_INVALID_PARAMETER);
  RETURN_STATUS_IF(Lists((UINT16)Option->OptionNumber), EFI_ALREADY_STARTED);
  const EFI_STATUS written = WriteLoadOptionVariableOrReport(Option);
  if (EFI_ERROR(written)) {
    ReportLeftOut(Option, written);
    return written;
  }
  return Append((UINT16)Option->OptionNumber);
}

EFI_STATUS PendingOrder::Write() {
  qv_legacy_.Write();
  qv_uefi_.Write();
  if (!changed_ || name_ == nullptr) return EFI_SUCCESS;
  UINTN kept = 0;
  for (UINTN i = 0; i < count_; ++i) kept += gone_[i] == 0 ? 1 : 0;
  PoolPtr<UINT8> data;
  if (kept != 0) {
    data.Reset((UINT8 *)PoolAlloc(kept * sizeof(UINT16)));
    RETURN_STATUS_IF(!data, EFI_OUT_OF_RESOURCES);
    UINTN at = 0;
    for (UINTN i = 0; i < count_; ++i) {
      if (gone_[i] != 0) continue;
      WriteUnaligned16(data.Get() + 2 * at, entries_[i]);
      ++at;
    }
  }
  const EFI_STATUS status = RS()->SetVariable(name_, &gEfiGlobalVariableGuid, AMTBOOT_VARIABLE_ATTRIBUTES_NV_BS_RT,
                                              kept * sizeof(UINT16), data.Get());
  if (!EFI_ERROR(status)) changed_ = FALSE;
  return status;
}
