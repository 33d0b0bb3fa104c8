#include "amt_boot/boot_by_class.h"

#include "amt_boot/space_key.h"
#include "boot_manager/boot_execution.h"
#include "boot_manager/boot_permission.h"
#include "boot_manager/boot_target.h"
#include "boot_manager/oem_variables.h"
#include "devices/path_expansion.h"
#include "platform/amt/oem_variables.h"
#include "platform/csm/legacy_bios.h"
#include "platform/firmware.h"
#include "platform/protocols/block_io.h"
#include "platform/protocols/simple_text_out.h"
#include "platform/unaligned.h"
#include "services/variables.h"
#include "support/device_path_lib.h"
#include "support/pool.h"
#include "support/pool_ptr.h"
#include "support/status.h"

namespace {

// TRUE when the option's block I/O handle serves a medium whose
// RemovableMedia equals Removable.
BOOLEAN BlockMediaRemovableIs(const LoadOption *Option, BOOLEAN Removable) {
  EFI_HANDLE handle = FindBlockIoHandleForOption(Option);
  if (handle == nullptr) return FALSE;
  VOID *interface = nullptr;
  if (EFI_ERROR(BS()->HandleProtocol(handle, (EFI_GUID *)&gEfiBlockIoProtocolGuid, &interface)) ||
      interface == nullptr) {
    return FALSE;
  }
  const EFI_BLOCK_IO_MEDIA *media = ((EFI_BLOCK_IO_PROTOCOL *)interface)->Media;
  return media != nullptr && media->RemovableMedia == Removable ? TRUE : FALSE;
}

// Calls Visit with each entry's Boot#### that reads, in entry order, and
// releases the record afterwards. A null or switched-off table visits
// nothing. The walk runs over its own copy of the table: the boots in
// between may reload the cache it came from.
template <class F>
VOID WalkOrder(const QvBootOrder *Order, F Visit) {
  if (Order == nullptr || Order->TableEnabled == 0) return;
  const QvBootOrder table = *Order;
  const UINTN entries = QvBootOrderEntryLimit(&table);
  for (UINTN i = 0; i < entries; ++i) {
    LoadOption option = {};
    if (EFI_ERROR(ReadBootOptionByNumber(table.OptionNumbers[i], &option))) continue;
    Visit(&option);
    ReleaseLoadOption(&option);
  }
}

// The whole of an order variable read past the cache; null when it is
// missing, unreadable or shorter than its layout.
QvBootOrder *ReadOrderVariable(const CHAR16 *Name) {
  VOID *data = nullptr;
  UINTN size = 0;
  if (EFI_ERROR(GetVariableWithStatus(Name, &gQvVendorGuid, &data, &size))) return nullptr;
  if (size < sizeof(QvBootOrder)) {
    PoolFree(data);
    return nullptr;
  }
  return (QvBootOrder *)data;
}

}  // namespace

VOID AsfClearScreen() {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = ST() != nullptr ? ST()->ConOut : nullptr;
  if (out == nullptr || out->ClearScreen == nullptr) return;
  IgnoreStatus(out->ClearScreen(out));
}

VOID BootOptionAndDropExitData(LoadOption *Option) {
  BootLoadOption(Option);
  PoolFree(Option->ExitData);
  Option->ExitData = nullptr;
  Option->ExitDataSize = 0;
}

EFI_HANDLE FindBlockIoHandleForOption(const LoadOption *Option) {
  if (Option == nullptr || IsBbsOption(Option) || DevicePathSize(Option->FilePath) == 0) return nullptr;
  // LocateDevicePath moves only the cursor; the record's path stays as it is.
  EFI_DEVICE_PATH_PROTOCOL *cursor = Option->FilePath;
  EFI_HANDLE handle = nullptr;
  if (!EFI_ERROR(BS()->LocateDevicePath((EFI_GUID *)&gEfiBlockIoProtocolGuid, &cursor, &handle))) return handle;
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> expanded(ExpandHardDrivePath(Option->FilePath));
  if (!expanded) return nullptr;
  cursor = expanded.Get();
  handle = nullptr;
  if (EFI_ERROR(BS()->LocateDevicePath((EFI_GUID *)&gEfiBlockIoProtocolGuid, &cursor, &handle))) return nullptr;
  return handle;
}

VOID BootNetworkByOemOrder() {
  // The walk reads the setup variables afresh, whatever was cached.
  LoadOemBootVariables(TRUE);
  if (!LoadOemBootVariables(FALSE)) return;
  WalkOrder(OemUefiBootOrder(), [](LoadOption *Option) {
    if (!IsNetworkOption(Option)) return;
    AsfClearScreen();
    BootOptionAndDropExitData(Option);
  });
  WalkOrder(OemLegacyBootOrder(), [](LoadOption *Option) {
    if (!IsBbsOptionOfDeviceType(Option, BBS_TYPE_EMBEDDED_NETWORK)) return;
    AsfClearScreen();
    BootOptionAndDropExitData(Option);
  });
}

VOID BootFixedDiskByOemOrder() {
  // The walk reads the setup variables afresh, whatever was cached.
  LoadOemBootVariables(TRUE);
  if (!LoadOemBootVariables(FALSE)) return;
  WalkOrder(OemUefiBootOrder(), [](LoadOption *Option) {
    if (IsUsbOption(Option) || !BlockMediaRemovableIs(Option, FALSE)) return;
    BootOptionAndDropExitData(Option);
  });
  WalkOrder(OemLegacyBootOrder(), [](LoadOption *Option) {
    UINT16 index = 0;
    if (IsUsbOption(Option) || !BbsTableIndex(Option, &index)) return;
    const BOOLEAN fixed_disk = index >= ASF_FIXED_DISK_BBS_INDEX_FIRST && index <= ASF_FIXED_DISK_BBS_INDEX_LAST &&
                               IsBbsOptionOfDeviceType(Option, BBS_TYPE_HARDDRIVE);
    const BOOLEAN add_in = index >= BBS_INDEX_ADD_IN_FIRST && index <= BBS_INDEX_ADD_IN_LAST &&
                           !IsBbsOptionOfDeviceType(Option, BBS_TYPE_EMBEDDED_NETWORK);
    if (!fixed_disk && !add_in) return;
    BootOptionAndDropExitData(Option);
  });
}

VOID BootRemovableByOemOrder() {
  {
    PoolPtr<QvBootOrder> uefi(ReadOrderVariable(QV_UEFI_BOOT_ORDER_VARIABLE_NAME));
    WalkOrder(uefi.Get(), [](LoadOption *Option) {
      if (!BlockMediaRemovableIs(Option, TRUE)) return;
      IgnoreStatus(InjectSpaceKey());
      BootOptionAndDropExitData(Option);
    });
  }
  PoolPtr<QvBootOrder> legacy(ReadOrderVariable(QV_LEGACY_BOOT_ORDER_VARIABLE_NAME));
  WalkOrder(legacy.Get(), [](LoadOption *Option) {
    if (!IsBbsOptionOfDeviceType(Option, BBS_TYPE_CDROM)) return;
    IgnoreStatus(InjectSpaceKey());
    BootOptionAndDropExitData(Option);
  });
}
