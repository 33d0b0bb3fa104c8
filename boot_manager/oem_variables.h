// The setup program's own boot configuration: QV_UefiBootOrder,
// QV_LegacyBootOrder and QV_BootOptions (layouts in
// platform/amt/oem_variables.h), under gQvVendorGuid.
//
// The three variables are read for booting through one cache, loaded
// together; the copies count as loaded only when all three were read whole
// and each is at least as long as its layout (a shorter one would have
// fields past its end, so it counts as unreadable). The cache lives until
// the next reload; the copies are driver state, not pool memory. This
// system writes the two order variables only to take
// entries out of them (RemoveFromQvBootOrder).
#ifndef AMTBOOT_BOOT_MANAGER_OEM_VARIABLES_H
#define AMTBOOT_BOOT_MANAGER_OEM_VARIABLES_H

#include "platform/amt/oem_variables.h"
#include "platform/efi_types.h"

// With Reload, drops the cached copies first. Loads the three variables
// (QV_LegacyBootOrder, QV_UefiBootOrder, QV_BootOptions) when they are not
// loaded; TRUE when they are loaded afterwards. On a failed load nothing is
// kept and the next call tries again. Uses the pool while reading.
BOOLEAN LoadOemBootVariables(BOOLEAN Reload);

// The cached copies; null while the cache is not loaded. They stay valid
// until the next LoadOemBootVariables (TRUE).
const QvBootOrder *OemUefiBootOrder();
const QvBootOrder *OemLegacyBootOrder();
const QvBootOptions *OemBootOptions();

// The entries a walk may visit: EntryCount, but never more than the 25 the
// layout holds (a larger count is damage; the table has no further slots).
UINTN QvBootOrderEntryLimit(const QvBootOrder *Order);

// Takes the first entry whose option number is Number out of Order, as the
// setup program would: later entries move up, the position byte naming the
// entry goes, and the remaining position bytes are renumbered so that they
// stay 1-based entry indexes. TRUE when an entry was removed (Order then
// needs writing back); FALSE, with Order unchanged, when no entry matches,
// the count is 0, or the count is above 25 (a damaged table is left as it
// is rather than edited into another shape).
BOOLEAN RemoveFromQvBootOrder(QvBootOrder *Order, UINT16 Number);

// Takes the first entry of Number out of the order variable Name
// (QV_UefiBootOrder or QV_LegacyBootOrder under gQvVendorGuid) with
// RemoveFromQvBootOrder and writes it back, when the variable is the 104
// bytes of its layout and lists the number. The write's status is not
// returned: the setup program's list is a companion of the caller's own.
VOID RemoveFromQvOrderVariable(const CHAR16 *Name, UINT16 Number);

#endif
