// The boots that the ASF special commands ask for: every option of one
// device class (network, fixed disk, removable medium), in the order of the
// setup program's QV_UefiBootOrder and then QV_LegacyBootOrder.
//
// Each walk goes through entries 0 to EntryCount - 1 (never more than the 25
// a table holds) in entry order, not in display order, and hands every
// option that belongs to the class to BootLoadOption; a boot that returns
// lets the walk go on with the next entry. EntryEnabled is not looked at
// here: BootLoadOption's permission check applies it. A successful boot does
// not return. Runs at TPL_APPLICATION (the boots need it).
#ifndef AMTBOOT_AMT_BOOT_BOOT_BY_CLASS_H
#define AMTBOOT_AMT_BOOT_BOOT_BY_CLASS_H

#include "boot_manager/load_option.h"
#include "platform/csm/legacy_bios.h"
#include "platform/efi_types.h"

// BBS table indexes of the fixed disks that special commands 2 and 3 boot
// (BBS device type 2 only); add-in devices with their own option ROM
// (BBS_INDEX_ADD_IN_FIRST to _LAST) are booted unless they are networks.
#define ASF_FIXED_DISK_BBS_INDEX_FIRST BBS_INDEX_FIXED_DISK_FIRST
#define ASF_FIXED_DISK_BBS_INDEX_LAST BBS_INDEX_FIXED_DISK_LAST

// Special command 0x01 (force PXE). Reloads the OEM variables cache; when it
// loads, boots from each enabled table (TableEnabled non-zero) the UEFI
// network options (IsNetworkOption), then the legacy BBS options of device
// type BBS_TYPE_EMBEDDED_NETWORK, clearing the screen before each boot.
VOID BootNetworkByOemOrder();

// Special commands 0x02 and 0x03 (force hard drive, also in safe mode).
// Reloads the cache; boots the UEFI options that are not USB options and
// whose block I/O handle (FindBlockIoHandleForOption) serves a medium that
// is not removable; then the legacy options that are not USB options, with a
// BBS index from ASF_FIXED_DISK_BBS_INDEX_FIRST to _LAST and device type
// BBS_TYPE_HARDDRIVE, or with an add-in index and any device type but
// BBS_TYPE_EMBEDDED_NETWORK.
VOID BootFixedDiskByOemOrder();

// Special command 0x05 (force CD/DVD). Reads the two order variables itself,
// not through the cache (a variable shorter than its 104-byte layout counts
// as unreadable), and ignores QV_BootOptions. Boots the UEFI options whose
// block I/O handle serves a removable medium (RemovableMedia 1), then the
// legacy BBS options of device type BBS_TYPE_CDROM, injecting the space key
// (InjectSpaceKey) before each boot.
VOID BootRemovableByOemOrder();

// The block I/O handle along Option's FilePath (LocateDevicePath), else
// along its expansion when the path is a hard-drive short form
// (ExpandHardDrivePath, which may connect every controller). Null for a BBS
// option, a null or invalid record path, or when neither finds one.
EFI_HANDLE FindBlockIoHandleForOption(const LoadOption *Option);

// Boots Option with BootLoadOption and frees the exit data the image left
// in the record (this system never reads it); the record itself stays the
// caller's.
VOID BootOptionAndDropExitData(LoadOption *Option);

// ConOut ClearScreen; a platform without console output, or a failure, is
// ignored.
VOID AsfClearScreen();

#endif
