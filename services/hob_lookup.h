// Look-up of GUID hand-off blocks in the HOB list captured at start-up.
//
// The list is another component's data. Its extent is taken from the
// hand-off information table (PHIT) that begins every HOB list: from the
// list's start up to and including the end block at EfiEndOfHobList. Each
// step of the walk advances by the block's HobLength; a block whose length
// is shorter than its header (0 included), that runs past the end, or a
// GUID block too short to hold its name ends the walk with nothing found.
#ifndef AMTBOOT_SERVICES_HOB_LOOKUP_H
#define AMTBOOT_SERVICES_HOB_LOOKUP_H

#include "platform/efi_types.h"

// The first GUID extension block named Guid in the start-up HOB list, or null
// (no list, no such block, or a malformed list before it).
VOID *FindGuidHob(const EFI_GUID *Guid);

// The same walk over the list at List: null when List is null or does not
// begin with a PHIT whose EfiEndOfHobList lies at or after the PHIT's end.
VOID *FindGuidHobInList(const VOID *List, const EFI_GUID *Guid);

// The walk over Size bytes at List, the first block at List (used when the
// extent is known another way). Blocks must lie entirely inside the Size bytes.
VOID *FindGuidHobInRange(const VOID *List, UINTN Size, const EFI_GUID *Guid);

// The number of data bytes of a GUID block that FindGuidHob returned (its
// HobLength less the 24-byte header).
UINTN GuidHobDataSize(const VOID *Hob);

// The data of that block, 24 bytes after its start.
VOID *GuidHobData(VOID *Hob);

#endif
