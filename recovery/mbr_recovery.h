// The MBR recovery disk: a disk whose MBR partition table lists an NTFS
// (0x07) or Linux (0x83) partition whose volume record carries the label
// "QV_RECOVERY", booted through the CSM with the partition's start block in
// the recovery mailbox.
#ifndef AMTBOOT_RECOVERY_MBR_RECOVERY_H
#define AMTBOOT_RECOVERY_MBR_RECOVERY_H

#include "platform/device_path.h"
#include "platform/efi_types.h"
#include "platform/protocols/block_io.h"

// The label text as the volume record holds it: "QV_RECOVERY" in UCS-2
// followed by a NUL character.
#define RECOVERY_LABEL_SIZE 24u

// The block and byte size of the volume record (record 3 of the master file
// table) of the NTFS volume whose boot sector BootSector (at least 0x42
// bytes) was read from block PartitionStart of BlockIo's medium.
//
// The master file table starts at block PartitionStart + cluster number x
// sectors per cluster. The record size comes from the value v at byte 0x40
// (read as 16 bits): from 0x80 to 0xFF it is 2^(0x100 - v) bytes and a
// record takes that many bytes divided by bytes per sector blocks; below
// 0x80 it counts clusters per record, so a record is v x sectors per
// cluster blocks and v x sectors per cluster x bytes per sector bytes (the
// way NTFS reads the value). Every product and sum is checked for 64-bit
// overflow; an overflow means no block of the medium.
//   EFI_INVALID_PARAMETER  BlockIo, BootSector or an output null; 0 sectors
//                          per cluster; 0 bytes per sector
//   EFI_NOT_FOUND          v above 0xFF or 0; a record of 0 bytes or over
//                          4 MiB; a record block past Media->LastBlock or
//                          one that does not fit 64 bits
// The outputs are zeroed first.
[[nodiscard]] EFI_STATUS LocateNtfsVolumeRecord(EFI_BLOCK_IO_PROTOCOL *BlockIo, const UINT8 *BootSector,
                                                EFI_LBA PartitionStart, EFI_LBA *RecordBlock, UINTN *RecordSize);

// TRUE when the label text (RECOVERY_LABEL_SIZE bytes) lies at some byte
// offset of the Size bytes at Buffer; a label that would reach past the end
// does not count.
BOOLEAN ContainsRecoveryLabel(const UINT8 *Buffer, UINTN Size);

// Resets the mailbox, then walks the Block I/O handles in the platform's
// order: the first disk with a labelled 0x07 or 0x83 partition sets the
// mailbox to the partition's start and is written to
// "Mbr_OS_Recovery_Handle". Without one, the first non-GPT handle with the
// storage security commands is written there (the mailbox stays reset).
// TRUE when a disk was written.
BOOLEAN FindMbrRecoveryDisk();

// Boots, through the CSM, every legacy option of the boot option list whose
// BBS index is that of the disk on Handle: the BBS entry of its SATA port,
// of its NVMe controller, or the first add-in entry for a vendor-defined
// hardware node. Nothing when there is no CSM, no such entry or no path.
VOID BootMbrRecoveryDisk(EFI_HANDLE Handle);

#endif
