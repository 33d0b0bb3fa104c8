// Device enumeration for the boot option refresh: one candidate LoadOption
// per bootable device present now.
//
// The devices come in a fixed order: removable whole block devices, fixed
// whole block devices (partitions are never listed), file systems without a
// block device, and, when LoadFileBootEnabled says so, load-file (network)
// devices; each group in the platform's handle order. Each device is
// described (DescribeBootDevice; the file systems and load-file devices get
// fixed texts) and offered to the platform's BootDeviceFilterProtocol when
// one is installed.
//
// Boot services phase, at TPL_CALLBACK or below; no state is kept.
#ifndef AMTBOOT_BOOT_MANAGER_ENUMERATION_H
#define AMTBOOT_BOOT_MANAGER_ENUMERATION_H

#include "boot_manager/load_option.h"
#include "platform/efi_types.h"

// The description of a file system that has no block device under it.
#define NON_BLOCK_BOOT_DEVICE_DESCRIPTION u"UEFI Non-Block Boot Device"

// The fixed-size buffer the file system and load-file descriptions are
// formatted into: at most 99 characters and a NUL.
#define ENUMERATION_DESCRIPTION_BUFFER_SIZE 200u

// The candidates as a new pool array of *Count records, or null with
// *Count 0 when no device qualified (or Count is null). Each record has
// OptionNumber LOAD_OPTION_NUMBER_UNASSIGNED, OptionType boot, Attributes
// LOAD_OPTION_ACTIVE, its own copies of the description and of the device's
// whole device path, no optional data, Signature LOAD_OPTION_SIGNATURE,
// OptionFlags OPTION_CLASS_REMOVABLE or OPTION_CLASS_FIXED for block devices
// and 0 for the rest, every other field zero. The caller owns the array and
// what the records point to (ReleaseLoadOptionArray).
//
// The filter: a device is left out when the filter call succeeds and the
// include flag is FALSE afterwards. One flag serves every call: it is TRUE
// before the first and is not set again, as the platform's filters expect.
// A device that cannot be described, has no device path, or whose copies
// cannot be made is left out; nothing is reported.
LoadOption *EnumerateBootDevices(UINTN *Count);

#endif
