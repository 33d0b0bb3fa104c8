// The boot option refresh: Boot#### variables and BootOrder reconciled with
// the bootable devices present at this boot.
//
// The enumeration offers one candidate option per device. The refresh
// restores platform-managed (persistent) options whose devices have gone
// from their backups, carries options over to devices that now sit at
// another path (keeping a backup of what was replaced), takes stale
// firmware-created options out of BootOrder, lets the descriptions of
// persistent options follow their devices and appends options for new
// devices to BootOrder. Options the operating system or the user created
// for devices that are present, and the order they put them in, are left
// alone.
//
// Firmware-created options carry the 16 bytes of
// FIRMWARE_CREATED_OPTION_GUID as their optional data. Backups are
// "Boot%08x" variables under the vendor GUID, in the Boot#### format.
//
// Boot services phase, at TPL_CALLBACK or below, single-threaded. Nothing
// survives between refreshes but the variables, the cached platform hook
// table pointer and the registered post-refresh routine.
#ifndef AMTBOOT_BOOT_MANAGER_REFRESH_H
#define AMTBOOT_BOOT_MANAGER_REFRESH_H

#include "boot_manager/load_option.h"
#include "platform/efi_types.h"

// The optional data of every option the refresh creates.
inline constexpr EFI_GUID FIRMWARE_CREATED_OPTION_GUID =
    EFI_GUID_INIT(0x8108AC4E, 0x9F11, 0x4D59, 0x85, 0x0E, 0xE2, 0x1A, 0x52, 0x2C, 0x59, 0xB2);

// Runs after every refresh that passed the gate (start-up registers the
// legacy option refresh as the PostRefresh member of the boot hooks,
// boot_manager/boot_hooks.h); its status becomes the refresh's.
typedef EFI_STATUS (*POST_REFRESH_ROUTINE)();

// The refresh. Does nothing while the request marker protocol is not
// installed.
//   the LocateProtocol status  the marker is absent; nothing changed
//   the post-refresh routine's status, when one is registered
//   EFI_SUCCESS                otherwise (failures of single steps are not
//                              retried; the next refresh sees what was reached)
[[nodiscard]] EFI_STATUS RefreshBootOptions();

// Restores the persistent, active options of BootOrder whose device no
// enumerated option names (same type, description and path) from their
// backups, and takes inactive ones out of BootOrder. An option carried over
// (OPTION_FLAG_RELINKED) names its device by its own path: it stays while
// the file its short form leads to can be read (or, for a full path, while
// its device is present), and its backup waits. Enumerated is only read.
VOID RestoreVanishedOptions(const LoadOption *Enumerated, UINTN Count);

// Deals with Existing[Index] when its device is gone or sits at another
// path: the option is restored, deleted or carried over, and the enumerated
// option that stood for its device is taken out of Enumerated (*Count is
// lowered). TRUE when the option was dealt with. The writes are ordered so
// that a power loss at any of them leaves a state the next refresh brings
// to the same end: a copy (backup) before the new content, the new content
// before the old option's variable is deleted, the variable before its
// BootOrder entry.
BOOLEAN ReconcileMovedOption(LoadOption *Existing, UINTN ExistingCount, UINTN Index, LoadOption *Enumerated,
                             UINTN *Count);

// Writes the backup of Number ("Boot%08x" under the vendor GUID) as its
// Boot#### unchanged and, when that write succeeded, deletes the backup.
//   EFI_INVALID_PARAMETER  the backup is not a whole load option
//                          (IsWholeLoadOptionData): nothing is written, the
//                          backup stays
//   otherwise              the status of the backup's read, or of the
//                          Boot#### write (the backup then stays)
[[nodiscard]] EFI_STATUS RestoreBootOptionFromBackup(UINT16 Number);

// Copies Boot####(Source)'s data unchanged into the backup for BackupNumber.
//   EFI_INVALID_PARAMETER  a number above 0xFFFF
//   otherwise              the status of the read, or of the write
[[nodiscard]] EFI_STATUS BackupBootOption(UINT64 Source, UINT64 BackupNumber);

// Removes the first record of Array with Key's description and a
// byte-identical path and lowers *Count. FALSE when none is found (or an
// argument is null).
BOOLEAN TakeMatchingNewOption(const LoadOption *Key, LoadOption *Array, UINTN *Count);

// TRUE when Option's description is one of the platform's exclusion list
// strings; never for a legacy option, a missing hook table or list, or an
// empty list. Null strings in the list are passed over.
BOOLEAN IsExcludedOption(const LoadOption *Option);

// TRUE when a block device that can be opened, a file system without a
// block device, or a load-file device has a path that, without its end
// node, is a prefix of Option's path.
BOOLEAN OptionDeviceIsPresent(const LoadOption *Option);

#endif
