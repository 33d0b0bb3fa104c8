// What a load option boots: its boot target, worked out once from the file
// path, the optional data, the flags and the attributes of the option, and
// read by every step of the boot that needs it.
//
// A BBS option is one whose FilePath is a valid path beginning with a BBS
// node (type 5, subtype 1); its BBS index is the 16-bit value at the start
// of its optional data, and its BBS node carries a device type at offset 4
// (a node shorter than 6 bytes carries none). A network option ends (before
// the end node) with an IPv4 or IPv6 messaging node. A BBS option is a USB
// option exactly when its BBS index is 18, 19 or 20 (its path is not looked
// at); any other option when its FilePath holds a USB (3, 5) or USB class
// (3, 15) node before the end of the entire path. A non-USB removable option
// is one of device class OPTION_CLASS_REMOVABLE that is not a USB option,
// not a BBS option of device type 6 (embedded network) and not a network
// option.
//
// The single-question predicates below answer the same as the target for
// callers that hold no target (the refresh, the legacy code, the ASF boot);
// the boot path classifies its option once. Nothing is kept between calls.
#ifndef AMTBOOT_BOOT_MANAGER_BOOT_TARGET_H
#define AMTBOOT_BOOT_MANAGER_BOOT_TARGET_H

#include "boot_manager/load_option.h"
#include "platform/efi_types.h"

struct BootTarget {
  BOOLEAN ValidPath = FALSE;         // FilePath is there and a valid device path
  BOOLEAN BiosPath = FALSE;          // ... whose first node is a BIOS boot specification node
  BOOLEAN Bbs = FALSE;               // a BBS option
  BOOLEAN HasBbsIndex = FALSE;       // optional data of at least 2 bytes
  UINT16 BbsIndex = 0;               // valid with HasBbsIndex
  BOOLEAN HasBbsDeviceType = FALSE;  // a BBS option whose node carries a device type
  UINT16 BbsDeviceType = 0;          // valid with HasBbsDeviceType
  BOOLEAN Network = FALSE;
  BOOLEAN Usb = FALSE;
  BOOLEAN NonUsbRemovable = FALSE;
  BOOLEAN Application = FALSE;  // the application category (Attributes bit 8)

  // TRUE for a BBS option whose node carries DeviceType.
  BOOLEAN IsBbsOfDeviceType(UINT16 DeviceType) const {
    return HasBbsDeviceType && BbsDeviceType == DeviceType ? TRUE : FALSE;
  }
};

// The target of Option; all FALSE for a null record.
BootTarget ClassifyBootTarget(const LoadOption *Option);

// TRUE for a BBS option. FALSE for a null record or path.
BOOLEAN IsBbsOption(const LoadOption *Option);

// TRUE for a BBS option whose BBS node carries DeviceType.
BOOLEAN IsBbsOptionOfDeviceType(const LoadOption *Option, UINT16 DeviceType);

// The BBS table index of a BBS option. FALSE (and *Index unchanged) when
// the option carries fewer than two bytes of optional data.
BOOLEAN BbsTableIndex(const LoadOption *Option, UINT16 *Index);

// TRUE for a network option. FALSE for a null record, a null or invalid
// path.
BOOLEAN IsNetworkOption(const LoadOption *Option);

// TRUE for a USB option. FALSE for a null record.
BOOLEAN IsUsbOption(const LoadOption *Option);

// TRUE for a non-USB removable option. FALSE for a null record.
BOOLEAN IsNonUsbRemovableOption(const LoadOption *Option);

#if defined(AMTBOOT_HOST)
// How many times an option was classified (ClassifyBootTarget or one of the
// predicates above) since the driver state was last reset; the host build's
// tests read it.
UINT64 BootTargetClassifications();
#endif

#endif
