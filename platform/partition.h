// On-disk partition tables: the master boot record with its four primary
// partition records, and the GUID partition table header and entries.
// On-media layouts: packed, little-endian, unaligned.
#ifndef AMTBOOT_PLATFORM_PARTITION_H
#define AMTBOOT_PLATFORM_PARTITION_H

#include "platform/efi_types.h"

#pragma pack(push, 1)

// Block addresses and sizes are stored as bytes: the records sit at offsets
// that are not multiples of four.
typedef struct {
  UINT8 BootIndicator;
  UINT8 StartHead;
  // In the usual cylinder/head/sector packing, the low six bits hold the sector and the top two
  // extend the track byte, so this is not a plain sector number. EndSector works the same way.
  UINT8 StartSector;
  UINT8 StartTrack;
  UINT8 OSIndicator;
  UINT8 EndHead;
  UINT8 EndSector;
  UINT8 EndTrack;
  // Least significant byte first: 00 08 00 00 is block 0x800, or 2048. A byte array has no
  // alignment need, so the record can be overlaid on a raw sector buffer.
  UINT8 StartingLBA[4];
  UINT8 SizeInLBA[4];
} MBR_PARTITION_RECORD;
static_assert(sizeof(MBR_PARTITION_RECORD) == 16, "MBR partition record");
static_assert(__builtin_offsetof(MBR_PARTITION_RECORD, OSIndicator) == 4, "layout");
static_assert(__builtin_offsetof(MBR_PARTITION_RECORD, StartingLBA) == 8, "layout");

typedef struct {
  UINT8 BootStrapCode[440];
  UINT8 UniqueMbrSignature[4];
  UINT8 Unknown[2];
  MBR_PARTITION_RECORD Partition[4];
  // On the medium the bytes are 55 then AA, which a little-endian read turns into MBR_SIGNATURE.
  UINT16 Signature;
} MASTER_BOOT_RECORD;
static_assert(sizeof(MASTER_BOOT_RECORD) == 512, "MBR");
static_assert(__builtin_offsetof(MASTER_BOOT_RECORD, UniqueMbrSignature) == 440, "layout");
static_assert(__builtin_offsetof(MASTER_BOOT_RECORD, Partition) == 0x1BE, "layout");
static_assert(__builtin_offsetof(MASTER_BOOT_RECORD, Signature) == 510, "layout");

#pragma pack(pop)

#define MBR_SIGNATURE 0xAA55
#define MAX_MBR_PARTITIONS 4
// 440 + 4 + 2 = 446 bytes precede the table. Record n is at 0x1BE + 16 * n, so the fourth starts
// at 0x1EE and ends at 510, where the signature begins.
#define MBR_PARTITION_TABLE_OFFSET 0x1BEu

// Partition types (OSIndicator).
#define MBR_TYPE_NTFS 0x07  // NTFS, exFAT, HPFS
#define MBR_TYPE_LINUX 0x83
#define PMBR_GPT_PARTITION 0xEE
#define EFI_PARTITION 0xEF

// ---- GUID partition table ---------------------------------------------------------

#define EFI_PTAB_HEADER_ID 0x5452415020494645ULL  // "EFI PART"
#define PRIMARY_PART_HEADER_LBA 1

#pragma pack(push, 1)

typedef struct {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  // Computed over HeaderSize bytes with this field taken as zero, so a check has to clear it in a
  // copy first.
  UINT32 CRC32;
  UINT32 Reserved;
} EFI_GPT_TABLE_HEADER;
static_assert(sizeof(EFI_GPT_TABLE_HEADER) == 24, "table header");

typedef struct {
  EFI_GPT_TABLE_HEADER Header;
  EFI_LBA MyLBA;
  EFI_LBA AlternateLBA;
  EFI_LBA FirstUsableLBA;
  EFI_LBA LastUsableLBA;
  EFI_GUID DiskGUID;
  EFI_LBA PartitionEntryLBA;
  UINT32 NumberOfPartitionEntries;
  // The stride between entries, which may exceed the 128 bytes of EFI_PARTITION_ENTRY. Stepping
  // through the array by sizeof would then land inside an entry.
  UINT32 SizeOfPartitionEntry;
  UINT32 PartitionEntryArrayCRC32;
} EFI_PARTITION_TABLE_HEADER;
static_assert(sizeof(EFI_PARTITION_TABLE_HEADER) == 92, "GPT header");
static_assert(__builtin_offsetof(EFI_PARTITION_TABLE_HEADER, DiskGUID) == 56, "layout");
static_assert(__builtin_offsetof(EFI_PARTITION_TABLE_HEADER, PartitionEntryLBA) == 72, "layout");

typedef struct {
  EFI_GUID PartitionTypeGUID;
  EFI_GUID UniquePartitionGUID;
  EFI_LBA StartingLBA;
  // Inclusive: a partition from 2048 to 4095 has 4095 - 2048 + 1 = 2048 blocks.
  EFI_LBA EndingLBA;
  UINT64 Attributes;
  // A name that fills all 36 units leaves no room for a NUL, so bound reads by the array size.
  CHAR16 PartitionName[36];
} EFI_PARTITION_ENTRY;
static_assert(sizeof(EFI_PARTITION_ENTRY) == 128, "GPT entry");
static_assert(__builtin_offsetof(EFI_PARTITION_ENTRY, StartingLBA) == 32, "layout");

#pragma pack(pop)

inline constexpr EFI_GUID gEfiPartTypeUnusedGuid = EFI_GUID_INIT(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
inline constexpr EFI_GUID gEfiPartTypeSystemPartGuid =
    EFI_GUID_INIT(0xC12A7328, 0xF81F, 0x11D2, 0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B);
inline constexpr EFI_GUID gEfiPartTypeLegacyMbrGuid =
    EFI_GUID_INIT(0x024DEE41, 0x33E7, 0x11D3, 0x9D, 0x69, 0x00, 0x08, 0xC7, 0x81, 0xF3, 0x9F);

#endif
