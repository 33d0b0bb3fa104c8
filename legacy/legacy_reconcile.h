// The stored legacy options brought in line with this boot's BBS table
// before the legacy refresh adds new candidates: options whose device moved
// to another BBS index follow it, persistent options whose device has gone
// are restored from their backups (or removed when inactive), and options
// that no longer describe their BBS entry are deleted. Every removal takes
// the number out of BootOrder and out of the setup program's
// QV_LegacyBootOrder as well. The removals of a pass are gathered
// (LegacyRemovals): QV_LegacyBootOrder is written once, BootOrder once by
// the pass's owner.
//
// Candidates are the records the refresh built from the table (index order);
// they are only read. Boot services phase, inside the legacy refresh.
#ifndef AMTBOOT_LEGACY_LEGACY_RECONCILE_H
#define AMTBOOT_LEGACY_LEGACY_RECONCILE_H

#include "boot_manager/boot_order.h"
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

// The legacy options one pass takes away, over the pass's BootOrder. Each
// removal takes the number out of the order and out of QV_LegacyBootOrder
// in memory and queues the deletion of its Boot####; Finish writes
// QV_LegacyBootOrder once, then deletes the queued variables. The setup
// program's list goes first: should the power go before a variable is
// deleted, the option is still listed in BootOrder and the next pass removes
// it again. The other way round the list would keep a number whose option
// is gone, and nothing takes it out of this list later (a number without
// its variable leaves BootOrder and the UEFI list only). BootOrder itself is
// written by the order's owner after Finish. Uses the pool.
class LegacyRemovals {
 public:
  explicit LegacyRemovals(PendingOrder &Order) : order_(Order) {}
  LegacyRemovals(const LegacyRemovals &) = delete;
  LegacyRemovals &operator=(const LegacyRemovals &) = delete;

  PendingOrder &Order() { return order_; }

  // Takes Number's first entry out of the order (when it lists it) and out
  // of QV_LegacyBootOrder, and queues its Boot#### for deletion. A number
  // that cannot be queued (no memory) stays in the order and in the list,
  // for the next pass.
  VOID Remove(UINT16 Number);

  // Writes QV_LegacyBootOrder when an entry left it, then deletes the
  // queued Boot#### variables; the queue is empty afterwards.
  VOID Finish();

 private:
  PendingOrder &order_;
  PoolPtr<UINT16> numbers_;
  UINTN count_ = 0;
  UINTN capacity_ = 0;
};

// Add-in options (BBS indexes 21 to 28) whose device is now found at
// another index take that index; persistent, unfrozen legacy options that
// no candidate is identical to are restored from their backup when active,
// removed (LegacyRemovals) when inactive. Walks the options Removals' order
// lists. Nothing without candidates.
VOID ReconcilePersistentLegacyOptions(const LoadOption *Candidates, UINTN Count, LegacyRemovals &Removals);

// Non-persistent legacy options of the fixed disks (BBS indexes 1 to 8)
// that Removals' order lists: one identical to a candidate stays, one whose
// disk moved takes the candidate's index, any other is removed
// (LegacyRemovals). Nothing without candidates.
VOID ReconcileStorageLegacyOptions(const LoadOption *Candidates, UINTN Count, LegacyRemovals &Removals);

// ReconcileStorageLegacyOptions, then the walk of the order: a legacy
// option that is not persistent is removed when its variable is gone, its
// index is past the table, its entry is switched off (BBS_IGNORE_ENTRY,
// BBS_DO_NOT_BOOT_FROM) or of another device type, its description is not
// the entry's (network entries match whatever their text), or its path is
// not the entry's present one. The removals are gathered in Removals; the
// caller finishes them and writes the order (which changes only when an
// option was removed). A table that cannot be read changes nothing: an
// unreadable table is not an empty one.
//   the status of the LocateProtocol or GetBbsInfo failure (nothing done)
//   otherwise EFI_SUCCESS
[[nodiscard]] EFI_STATUS ReconcileLegacyBootOrder(const LoadOption *Candidates, UINTN Count, LegacyRemovals &Removals);

#endif
