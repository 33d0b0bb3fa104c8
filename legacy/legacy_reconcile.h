// The stored legacy options brought in line with this boot's BBS table
// before the legacy refresh adds new candidates: options whose device moved
// to another BBS index follow it, persistent options whose device has gone
// are restored from their backups (or removed when inactive), and options
// that no longer describe their BBS entry are deleted. Every removal takes
// the number out of BootOrder and out of the setup program's
// QV_LegacyBootOrder as well.
//
// Candidates are the records the refresh built from the table (index order);
// they are only read. Boot services phase, inside the legacy refresh.
#ifndef AMTBOOT_LEGACY_LEGACY_RECONCILE_H
#define AMTBOOT_LEGACY_LEGACY_RECONCILE_H

#include "boot_manager/load_option.h"
#include "platform/efi_types.h"

// CompareLegacyOptions modes.
#define LEGACY_COMPARE_MOVED 0u
#define LEGACY_COMPARE_IDENTICAL 1u

// Mode LEGACY_COMPARE_MOVED: the descriptions are equal, the file paths are
// byte-equal over the size of Stored's path, the optional data sizes are
// equal and the optional data differ (options without optional data never
// differ). LEGACY_COMPARE_IDENTICAL: the same with equal optional data (or
// both absent). Any other mode: FALSE.
BOOLEAN CompareLegacyOptions(const LoadOption *Stored, const LoadOption *Candidate, UINT32 Mode);

// Takes Number out of QV_LegacyBootOrder (RemoveFromQvOrderVariable), then
// deletes Boot#### of Number and takes the number's first occurrence out of
// the order list in memory (*Size lowered by 2; a number not in the list
// changes nothing there). The result is the status of the deletion; the
// list and QV_LegacyBootOrder are edited whatever it is.
[[nodiscard]] EFI_STATUS RemoveLegacyOption(UINT16 Number, UINT16 *Order, UINTN *Size);

// Add-in options (BBS indexes 21 to 28) whose device is now found at
// another index take that index; persistent, unfrozen legacy options that
// no candidate is identical to are restored from their backup when active,
// removed (BootOrder rewritten) when inactive. Nothing without candidates.
VOID ReconcilePersistentLegacyOptions(const LoadOption *Candidates, UINTN Count);

// Non-persistent legacy options of the fixed disks (BBS indexes 1 to 8):
// one identical to a candidate stays, one whose disk moved takes the
// candidate's index, any other is taken out of BootOrder and deleted.
// Nothing without candidates or without a readable BootOrder.
VOID ReconcileStorageLegacyOptions(const LoadOption *Candidates, UINTN Count);

// ReconcileStorageLegacyOptions, then the walk of BootOrder: a legacy
// option that is not persistent is removed when its variable is gone, its
// index is past the table, its entry is switched off (BBS_IGNORE_ENTRY,
// BBS_DO_NOT_BOOT_FROM) or of another device type, its description is not
// the entry's (network entries match whatever their text), or its path is
// not the entry's present one. BootOrder is written whether it changed or
// not. A table that cannot be read changes nothing: an unreadable table is
// not an empty one.
//   the status of the LocateProtocol or GetBbsInfo failure (nothing done)
//   otherwise the status of the BootOrder write
[[nodiscard]] EFI_STATUS ReconcileLegacyBootOrder(const LoadOption *Candidates, UINTN Count);

#endif
