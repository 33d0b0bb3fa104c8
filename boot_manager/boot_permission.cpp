#include "boot_manager/boot_permission.h"

#include "boot_manager/oem_variables.h"
#include "platform/driver_state.h"
#include "platform/global_variable.h"
#include "platform/hardware_io.h"
#include "platform/unaligned.h"
#include "support/device_path_lib.h"
#include "support/format.h"

// 0 until PlatformType found type 1 or 2.
DRIVER_STATE UINTN gPlatformType = 0;

namespace {

// Device identifier register of bus 0, device 0x1F, function 0 in the
// memory-mapped configuration window at 0xF8000000.
constexpr UINT64 kLpcDeviceIdAddress = 0xF8000000ull + (0x1Full << 15) + 2;

// Both ends belong to the range, so a single identifier is written with First equal to Last.
struct IdRange {
  UINT16 First;
  UINT16 Last;
};

// The gaps matter: 0xA14C lies between the first two ranges, matches nothing in either table and
// so gives type 3.
constexpr IdRange kType1Ids[] = {{0xA141, 0xA14B}, {0xA14D, 0xA14E}, {0xA150, 0xA154}, {0xA156, 0xA156},
                                 {0xA2C0, 0xA2C1}, {0xA2C3, 0xA2CA}, {0xA2CC, 0xA2CC}, {0xA2CE, 0xA2D4}};
constexpr IdRange kType2Ids[] = {{0x9D41, 0x9D43}, {0x9D46, 0x9D46}, {0x9D48, 0x9D48}, {0x9D4B, 0x9D4B},
                                 {0x9D4E, 0x9D4E}, {0x9D50, 0x9D53}, {0x9D56, 0x9D56}, {0x9D58, 0x9D58}};

template <UINTN N>
BOOLEAN InRanges(UINT16 Id, const IdRange (&Ranges)[N]) {
  for (const IdRange &range : Ranges) {
    if (Id >= range.First && Id <= range.Last) return TRUE;
  }
  return FALSE;
}

// The setup table's entry for the option (QV_LegacyBootOrder for a BBS
// option) is disabled.
BOOLEAN DisabledByOemOrder(const LoadOption *Option, BOOLEAN Bbs) {
  if (!LoadOemBootVariables(FALSE)) return FALSE;
  const QvBootOrder *order = Bbs ? OemLegacyBootOrder() : OemUefiBootOrder();
  const UINTN entries = QvBootOrderEntryLimit(order);
  for (UINTN i = 0; i < entries; ++i) {
    if (order->OptionNumbers[i] == Option->OptionNumber) return order->EntryEnabled[i] == 0;
  }
  return FALSE;
}

}  // namespace

BOOLEAN IsOptionDisabledByOemOrder(const LoadOption *Option) {
  return Option != nullptr && DisabledByOemOrder(Option, IsBbsOption(Option));
}

BootRefusal BootRefusalOf(const LoadOption *Option, const BootTarget &Target) {
  if (Option == nullptr) return BOOT_REFUSED_NO_OPTION;
  if (!Target.Application) {
    if (!LoadOemBootVariables(FALSE)) return BOOT_REFUSED_NO_SETUP_TABLES;
    const QvBootOrder *order = Target.Bbs ? OemLegacyBootOrder() : OemUefiBootOrder();
    if (order->TableEnabled == 0) return BOOT_REFUSED_SETUP_TABLE_OFF;
  }
  if (DisabledByOemOrder(Option, Target.Bbs)) return BOOT_REFUSED_ENTRY_DISABLED;

  const QvBootOptions *switches = OemBootOptions();  // null while not loaded
  if (Target.Usb) {
    const BOOLEAN permitted = (switches != nullptr && switches->UsbBoot != 0) || Target.Network ||
                              Target.IsBbsOfDeviceType(BBS_TYPE_EMBEDDED_NETWORK);
    if (!permitted) return BOOT_REFUSED_USB_BOOT_OFF;
  } else if (Target.NonUsbRemovable) {
    if (switches == nullptr || switches->RemovableBoot == 0) return BOOT_REFUSED_REMOVABLE_BOOT_OFF;
  }
  if (Option->Signature == LOAD_OPTION_SIGNATURE && (Option->OptionFlags & OPTION_FLAG_BOOT_DENIED) != 0) {
    return BOOT_REFUSED_BOOT_DENIED;
  }
  return BOOT_ALLOWED;
}

BootRefusal BootRefusalOf(const LoadOption *Option) {
  return Option != nullptr ? BootRefusalOf(Option, ClassifyBootTarget(Option)) : BOOT_REFUSED_NO_OPTION;
}

BOOLEAN BootPermitted(const LoadOption *Option, const BootTarget &Target) {
  return BootRefusalOf(Option, Target) == BOOT_ALLOWED ? TRUE : FALSE;
}

BOOLEAN BootPermitted(const LoadOption *Option) { return BootRefusalOf(Option) == BOOT_ALLOWED ? TRUE : FALSE; }

UINTN PlatformType() {
  if (gPlatformType != 0) return gPlatformType;
  // The address works out as 0xF8000000 + 0xF8000 + 2 = 0xF80F8002.
  const UINT16 id = MmioRead16(kLpcDeviceIdAddress);
  if (InRanges(id, kType1Ids)) {
    gPlatformType = 1;
  } else if (InRanges(id, kType2Ids)) {
    gPlatformType = 2;
  } else {
    return 3;
  }
  return gPlatformType;
}
