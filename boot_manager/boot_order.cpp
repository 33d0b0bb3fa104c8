#include "boot_manager/boot_order.h"

#include "boot_manager/oem_variables.h"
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

LoadOption *GetBootOptionList(UINTN *Count) {
  if (Count == nullptr) return nullptr;
  *Count = 0;
  UINT16 next = 0;
  const EFI_STATUS next_status = ReadBootNext(&next);
  if (EFI_ERROR(next_status) && next_status != EFI_NOT_FOUND) return nullptr;
  const BOOLEAN has_next = !EFI_ERROR(next_status);
  OrderList order;
  if (EFI_ERROR(ReadOrder(EFI_BOOT_ORDER_VARIABLE_NAME, &order))) return nullptr;

  const UINTN slots = order.Count + (has_next ? 1 : 0);
  if (slots == 0) return nullptr;
  PoolPtr<LoadOption> list((LoadOption *)PoolAllocZeroed(slots * sizeof(LoadOption)));
  if (!list) return nullptr;

  UINTN filled = 0;
  for (UINTN k = 0; k < slots; ++k) {
    const UINT16 number = has_next ? (k == 0 ? next : order.At(k - 1)) : order.At(k);
    LoadOption *slot = &list[filled];
    EFI_STATUS status = ReadBootOptionByNumber(number, slot);
    if (EFI_ERROR(status)) {
      // A missing or damaged option is as good as deleted; a refusal of the
      // pool is not the variable's fault and changes nothing. The slot is
      // clean either way (a failed read leaves no pointers in it).
      if (status == EFI_NOT_FOUND || status == EFI_INVALID_PARAMETER) {
        IgnoreStatus(RemoveFromOrderVariable(EFI_BOOT_ORDER_VARIABLE_NAME, number));
      }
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
