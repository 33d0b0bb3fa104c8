#include "boot_manager/oem_variables.h"

#include "platform/driver_state.h"
#include "platform/firmware.h"
#include "services/variables.h"
#include "support/memory.h"
#include "support/pool_ptr.h"
#include "support/status.h"

// The cache: copies of the three layouts, all valid or none. They are the
// driver's own data for the rest of the boot, so they live in driver state
// rather than in pool blocks nobody would free.
DRIVER_STATE QvBootOrder gOemLegacyBootOrder = {};
DRIVER_STATE QvBootOrder gOemUefiBootOrder = {};
DRIVER_STATE QvBootOptions gOemBootOptions = {};
DRIVER_STATE BOOLEAN gOemBootVariablesLoaded = FALSE;

namespace {

VOID DropOemBootVariables() {
  MemZero(&gOemLegacyBootOrder, sizeof gOemLegacyBootOrder);
  MemZero(&gOemUefiBootOrder, sizeof gOemUefiBootOrder);
  MemZero(&gOemBootOptions, sizeof gOemBootOptions);
  gOemBootVariablesLoaded = FALSE;
}

// Reads the variable whole and keeps the first sizeof(T) bytes in *Copy;
// FALSE when it cannot be read or is shorter than its layout.
template <class T>
BOOLEAN ReadCopy(const CHAR16 *Name, T *Copy) {
  PoolPtr<VOID> data;
  UINTN size = 0;
  if (EFI_ERROR(GetVariableWithStatus(Name, &gQvVendorGuid, data.Out(), &size)) || !data) return FALSE;
  if (size < sizeof(T)) return FALSE;
  MemCopy(Copy, data.Get(), sizeof(T));
  return TRUE;
}

}  // namespace

BOOLEAN LoadOemBootVariables(BOOLEAN Reload) {
  if (Reload) DropOemBootVariables();
  if (gOemBootVariablesLoaded) return TRUE;
  DropOemBootVariables();
  const BOOLEAN legacy = ReadCopy(QV_LEGACY_BOOT_ORDER_VARIABLE_NAME, &gOemLegacyBootOrder);
  const BOOLEAN uefi = ReadCopy(QV_UEFI_BOOT_ORDER_VARIABLE_NAME, &gOemUefiBootOrder);
  const BOOLEAN options = ReadCopy(QV_BOOT_OPTIONS_VARIABLE_NAME, &gOemBootOptions);
  if (legacy && uefi && options) {
    gOemBootVariablesLoaded = TRUE;
    return TRUE;
  }
  DropOemBootVariables();
  return FALSE;
}

const QvBootOrder *OemUefiBootOrder() { return gOemBootVariablesLoaded ? &gOemUefiBootOrder : nullptr; }
const QvBootOrder *OemLegacyBootOrder() { return gOemBootVariablesLoaded ? &gOemLegacyBootOrder : nullptr; }
const QvBootOptions *OemBootOptions() { return gOemBootVariablesLoaded ? &gOemBootOptions : nullptr; }

UINTN QvBootOrderEntryLimit(const QvBootOrder *Order) {
  if (Order == nullptr) return 0;
  const UINTN count = Order->EntryCount;
  return count < QV_BOOT_ORDER_MAX_ENTRIES ? count : QV_BOOT_ORDER_MAX_ENTRIES;
}

BOOLEAN RemoveFromQvBootOrder(QvBootOrder *Order, UINT16 Number) {
  if (Order == nullptr) return FALSE;
  const UINTN count = Order->EntryCount;
  if (count == 0 || count > QV_BOOT_ORDER_MAX_ENTRIES) return FALSE;
  UINTN j = 0;
  while (j < count && Order->OptionNumbers[j] != Number) ++j;
  if (j == count) return FALSE;

  for (UINTN i = j; i + 1 < count; ++i) {
    Order->OptionNumbers[i] = Order->OptionNumbers[i + 1];
    Order->EntryEnabled[i] = Order->EntryEnabled[i + 1];
  }
  // The position byte naming entry j (value j + 1) leaves; the last slot of
  // the old count becomes free.
  for (UINTN p = 0; p + 1 < count; ++p) {
    if (Order->Positions[p] != j + 1) continue;
    for (UINTN q = p; q + 1 < count; ++q) Order->Positions[q] = Order->Positions[q + 1];
    break;
  }
  Order->Positions[count - 1] = 0;
  Order->EntryCount = (UINT16)(count - 1);
  for (UINTN p = 0; p + 1 < count; ++p) {
    if (Order->Positions[p] > j) --Order->Positions[p];
  }
  return TRUE;
}

VOID RemoveFromQvOrderVariable(const CHAR16 *Name, UINT16 Number) {
  QvBootOrder order;
  MemZero(&order, sizeof order);
  UINTN size = sizeof order;
  UINT32 attributes = 0;
  EFI_STATUS status = RS()->GetVariable(Name, &gQvVendorGuid, &attributes, &size, &order);
  // A variable of another size is not this layout: writing 104 bytes back
  // would change it into something the setup program did not write.
  if (EFI_ERROR(status) || size != sizeof order || order.EntryCount == 0) return;
  if (!RemoveFromQvBootOrder(&order, Number)) return;
  IgnoreStatus(RS()->SetVariable(Name, &gQvVendorGuid, AMTBOOT_VARIABLE_ATTRIBUTES_NV_BS_RT,
                                 sizeof order, &order));
}
