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
#include "services/debug.h"
#include "services/variables.h"
#include "support/device_path_lib.h"
#include "support/firmware_access.h"
#include "support/pool.h"
#include "support/pool_ptr.h"
#include "support/status.h"

namespace {

// TRUE when the option's block I/O handle serves a medium whose
// RemovableMedia equals Removable.
BOOLEAN BlockMediaRemovableIs(const LoadOption *Option, BOOLEAN Removable) {
  EFI_HANDLE handle = FindBlockIoHandleForOption(Option);
  if (handle == nullptr) return FALSE;
  const auto *block_io = ProtocolOn<EFI_BLOCK_IO_PROTOCOL>(handle, gEfiBlockIoProtocolGuid);
  if (block_io == nullptr) return FALSE;
  const EFI_BLOCK_IO_MEDIA *media = block_io->Media;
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
  EFI_HANDLE handle = nullptr;
  if (!EFI_ERROR(HandleAlong(Option->FilePath, gEfiBlockIoProtocolGuid, &handle))) return handle;
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> expanded(ExpandHardDrivePath(Option->FilePath));
  if (!expanded) return nullptr;
  if (EFI_ERROR(HandleAlong(expanded.Get(), gEfiBlockIoProtocolGuid, &handle))) return nullptr;
  return handle;
}

VOID BootNetworkByOemOrder() {
  // The walk reads the setup variables afresh, whatever was cached.
  LoadOemBootVariables(TRUE);
  if (!LoadOemBootVariables(FALSE)) {
    DEBUG_WARN(u"forced PXE boot not done: the setup tables (QV_UefiBootOrder, QV_LegacyBootOrder, "
               u"QV_BootOptions) are missing");
    return;
  }
  UINTN tried = 0;
  WalkOrder(OemUefiBootOrder(), [&tried](LoadOption *Option) {
    if (!IsNetworkOption(Option)) {
      DEBUG_VERBOSE(u"forced PXE boot: Boot%04x \"%s\" refused: not a network boot option",
                    (UINT32)Option->OptionNumber, Option->Description);
      return;
    }
    ++tried;
    DEBUG_INFO(u"forced PXE boot: Boot%04x \"%s\" chosen from the setup order", (UINT32)Option->OptionNumber,
               Option->Description);
    AsfClearScreen();
    BootOptionAndDropExitData(Option);
  });
  WalkOrder(OemLegacyBootOrder(), [&tried](LoadOption *Option) {
    if (!IsBbsOptionOfDeviceType(Option, BBS_TYPE_EMBEDDED_NETWORK)) return;
    ++tried;
    DEBUG_INFO(u"forced PXE boot: legacy Boot%04x \"%s\" chosen from the setup order",
               (UINT32)Option->OptionNumber, Option->Description);
    AsfClearScreen();
    BootOptionAndDropExitData(Option);
  });
  if (tried == 0) {
    DEBUG_WARN(u"forced PXE boot not done: no network card, no network boot option in the setup order");
  }
}

VOID BootFixedDiskByOemOrder() {
  // The walk reads the setup variables afresh, whatever was cached.
  LoadOemBootVariables(TRUE);
  if (!LoadOemBootVariables(FALSE)) {
    DEBUG_WARN(u"forced disk boot not done: the setup tables (QV_UefiBootOrder, QV_LegacyBootOrder, "
               u"QV_BootOptions) are missing");
    return;
  }
  UINTN tried = 0;
  WalkOrder(OemUefiBootOrder(), [&tried](LoadOption *Option) {
    if (IsUsbOption(Option) || !BlockMediaRemovableIs(Option, FALSE)) {
      DEBUG_VERBOSE(u"forced disk boot: Boot%04x \"%s\" refused: %s", (UINT32)Option->OptionNumber,
                    Option->Description, IsUsbOption(Option) ? u"a USB device" : u"not a fixed disk present now");
      return;
    }
    ++tried;
    DEBUG_INFO(u"forced disk boot: Boot%04x \"%s\" chosen from the setup order", (UINT32)Option->OptionNumber,
               Option->Description);
    BootOptionAndDropExitData(Option);
  });
  WalkOrder(OemLegacyBootOrder(), [&tried](LoadOption *Option) {
    UINT16 index = 0;
    if (IsUsbOption(Option) || !BbsTableIndex(Option, &index)) return;
    const BOOLEAN fixed_disk = index >= ASF_FIXED_DISK_BBS_INDEX_FIRST && index <= ASF_FIXED_DISK_BBS_INDEX_LAST &&
                               IsBbsOptionOfDeviceType(Option, BBS_TYPE_HARDDRIVE);
    const BOOLEAN add_in = index >= BBS_INDEX_ADD_IN_FIRST && index <= BBS_INDEX_ADD_IN_LAST &&
                           !IsBbsOptionOfDeviceType(Option, BBS_TYPE_EMBEDDED_NETWORK);
    if (!fixed_disk && !add_in) return;
    ++tried;
    DEBUG_INFO(u"forced disk boot: legacy Boot%04x \"%s\" (BBS index %u) chosen from the setup order",
               (UINT32)Option->OptionNumber, Option->Description, (UINT32)index);
    BootOptionAndDropExitData(Option);
  });
  if (tried == 0) DEBUG_WARN(u"forced disk boot not done: no fixed disk option in the setup order");
}

VOID BootRemovableByOemOrder() {
  UINTN tried = 0;
  {
    PoolPtr<QvBootOrder> uefi(ReadOrderVariable(QV_UEFI_BOOT_ORDER_VARIABLE_NAME));
    if (!uefi) DEBUG_INFO(u"forced CD/DVD boot: QV_UefiBootOrder is missing, no UEFI candidates");
    WalkOrder(uefi.Get(), [&tried](LoadOption *Option) {
      if (!BlockMediaRemovableIs(Option, TRUE)) {
        DEBUG_VERBOSE(u"forced CD/DVD boot: Boot%04x \"%s\" refused: not removable media present now",
                      (UINT32)Option->OptionNumber, Option->Description);
        return;
      }
      ++tried;
      DEBUG_INFO(u"forced CD/DVD boot: Boot%04x \"%s\" chosen from the setup order", (UINT32)Option->OptionNumber,
                 Option->Description);
      IgnoreStatus(InjectSpaceKey());
      BootOptionAndDropExitData(Option);
    });
  }
  PoolPtr<QvBootOrder> legacy(ReadOrderVariable(QV_LEGACY_BOOT_ORDER_VARIABLE_NAME));
  WalkOrder(legacy.Get(), [&tried](LoadOption *Option) {
    if (!IsBbsOptionOfDeviceType(Option, BBS_TYPE_CDROM)) return;
    ++tried;
    DEBUG_INFO(u"forced CD/DVD boot: legacy Boot%04x \"%s\" chosen from the setup order",
               (UINT32)Option->OptionNumber, Option->Description);
    IgnoreStatus(InjectSpaceKey());
    BootOptionAndDropExitData(Option);
  });
  if (tried == 0) DEBUG_WARN(u"forced CD/DVD boot not done: no removable media option in the setup order");
}
