// Whether an option may boot under the setup program's boot configuration,
// and the platform type that places the storage-redirection USB port.
//
// What kind of device an option names (BBS, USB, removable, network) is its
// boot target (boot_manager/boot_target.h).
#ifndef AMTBOOT_BOOT_MANAGER_BOOT_PERMISSION_H
#define AMTBOOT_BOOT_MANAGER_BOOT_PERMISSION_H

#include "boot_manager/boot_target.h"
#include "boot_manager/load_option.h"
#include "platform/efi_types.h"

// TRUE when the cached setup table for the option's kind (QV_LegacyBootOrder
// for a BBS option, QV_UefiBootOrder otherwise) has, as its first entry with
// the option's number, an entry whose EntryEnabled byte is 0. FALSE for a
// null record, when the cache cannot be loaded, or when no entry matches.
BOOLEAN IsOptionDisabledByOemOrder(const LoadOption *Option);

// The boot-permission check applied to every option before it boots.
// Application-category options (Attributes bit 8) skip the table check; any
// other option needs the cache loaded and its table's TableEnabled set.
// Then: refused when its entry is disabled; a USB option needs QV_BootOptions
// byte 5 (or is a network option, or a BBS option of device type 6); a
// non-USB removable option needs QV_BootOptions byte 4; and a record with
// LOAD_OPTION_SIGNATURE and OPTION_FLAG_BOOT_DENIED is refused. FALSE for a
// null record. Loads the cache on first use.
BOOLEAN BootPermitted(const LoadOption *Option);

// Why BootPermitted refuses an option, in the order it checks; BOOT_ALLOWED
// when it permits it.
enum BootRefusal : UINT8 {
  BOOT_ALLOWED,
  BOOT_REFUSED_NO_OPTION,
  BOOT_REFUSED_NO_SETUP_TABLES,
  BOOT_REFUSED_SETUP_TABLE_OFF,
  BOOT_REFUSED_ENTRY_DISABLED,
  BOOT_REFUSED_USB_BOOT_OFF,
  BOOT_REFUSED_REMOVABLE_BOOT_OFF,
  BOOT_REFUSED_BOOT_DENIED,
};
BootRefusal BootRefusalOf(const LoadOption *Option);
// The same two for an option whose target is classified already.
BootRefusal BootRefusalOf(const LoadOption *Option, const BootTarget &Target);
BOOLEAN BootPermitted(const LoadOption *Option, const BootTarget &Target);

// 1, 2 or 3 from the LPC/eSPI bridge's device identifier (bus 0, device
// 0x1F, function 0, offset 2 of PCI configuration space). 1 and 2 are
// remembered for the rest of the boot; 3 is looked up again on every call.
UINTN PlatformType();

#endif
