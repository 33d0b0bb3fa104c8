// The memory type information for the next boot: the pages of each memory
// type reserved for this boot (GUID HOB) against the pages this boot used
// (configuration table), written as the variable "MemoryTypeInformation"
// (NV+BS) that the next boot reserves from.
#ifndef AMTBOOT_BOOT_MANAGER_MEMORY_TYPE_INFO_H
#define AMTBOOT_BOOT_MANAGER_MEMORY_TYPE_INFO_H

#include "platform/efi_types.h"

// The reservation for the next boot of one memory type that had Previous
// pages reserved and used Used pages: with room to spare (Used + Used/2 at
// least Previous) the larger of Previous and Used + Used/4; with much less
// used, Previous, unless DefaultSettings (boot with default settings), where
// it shrinks to Used + Used/4. A result of 1 to 3 becomes 4.
UINT32 NextMemoryTypeReservation(UINT32 Previous, UINT32 Used, BOOLEAN DefaultSettings);

// Updates the HOB's entries with NextMemoryTypeReservation and writes the
// HOB data as "MemoryTypeInformation" when an entry changed or the variable
// did not exist. Resets the machine (cold) after a successful write over an
// existing variable when the platform's reset token allows it. Does nothing
// in a recovery boot, or when the HOB or the configuration table is missing.
VOID UpdateMemoryTypeInformation();

#endif
