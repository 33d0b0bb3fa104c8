// Whether the disk a load option boots from holds a BitLocker volume: the
// BitLocker boot sector at the start of one of the disk's MBR partitions,
// or at sector 0 of a disk without a partition table.
//
// Disk contents are outside data: partition starting blocks are checked
// against the medium's last block before they are read, and a block size
// other than 512 bytes is read whole into a buffer of that size.
#ifndef AMTBOOT_BOOT_MANAGER_BITLOCKER_H
#define AMTBOOT_BOOT_MANAGER_BITLOCKER_H

#include "boot_manager/boot_target.h"
#include "boot_manager/load_option.h"
#include "platform/efi_types.h"
#include "platform/protocols/block_io.h"

// The size of a sector as these tests read it.
#define BITLOCKER_SECTOR_SIZE 512u

// TRUE when the 512 bytes at Sector are a BitLocker volume's boot sector:
// "-FVE-FS-" at byte 3, bytes 14 to 20 zero, the 16-bit value at 22 and the
// 32-bit value at 32 zero. FALSE for null.
BOOLEAN IsBitLockerBootSector(const UINT8 *Sector);

// TRUE when a partition of the MBR at block 0 starts with a BitLocker boot
// sector, or, when no partition entry has starting block 0, block 0 itself
// is one. A failed read of block 0 gives FALSE; a failed read of a partition
// (a starting block past the medium's end included) passes over that
// entry. FALSE for null, for media not present and for blocks smaller than
// 512 bytes.
BOOLEAN PartitionTableHasBitLocker(EFI_BLOCK_IO_PROTOCOL *BlockIo);

// TRUE when a fixed (not removable) disk that Option's FilePath leads to has
// a BitLocker volume (PartitionTableHasBitLocker). A legacy option matches
// the disk through the path after its BBS node; any other option through
// its path, short-form hard-drive paths expanded first, against the disk
// part of each block device's path. Target is Option's (ClassifyBootTarget).
// FALSE for a null record or path.
BOOLEAN TargetDiskHasBitLocker(const LoadOption *Option, const BootTarget &Target);

#endif
