// The NTFS boot sector fields that locate the master file table and the
// size of its records, and the mark of a BitLocker volume's boot sector.
// On-media layout: packed, little-endian.
#ifndef AMTBOOT_PLATFORM_NTFS_H
#define AMTBOOT_PLATFORM_NTFS_H

#include "platform/efi_types.h"

#pragma pack(push, 1)

typedef struct {
  UINT8 Jump[3];
  CHAR8 OemId[8];  // "NTFS    "
  UINT16 BytesPerSector;
  UINT8 SectorsPerCluster;
  UINT8 Reserved0E[7];
  UINT8 MediaDescriptor;
  UINT8 Reserved16[18];
  UINT64 TotalSectors;
  UINT64 MftCluster;
  UINT64 MftMirrorCluster;
  // Signed: 0x80 and above mean a record of 2^(0x100 - value) bytes, values
  // below are a count of clusters.
  UINT8 ClustersPerMftRecord;
  UINT8 Reserved41[3];
  UINT8 ClustersPerIndexRecord;
  UINT8 Reserved45[3];
  UINT64 VolumeSerialNumber;
} NTFS_BOOT_SECTOR;

#pragma pack(pop)

static_assert(__builtin_offsetof(NTFS_BOOT_SECTOR, BytesPerSector) == 0x0B, "layout");
static_assert(__builtin_offsetof(NTFS_BOOT_SECTOR, SectorsPerCluster) == 0x0D, "layout");
static_assert(__builtin_offsetof(NTFS_BOOT_SECTOR, TotalSectors) == 0x28, "layout");
static_assert(__builtin_offsetof(NTFS_BOOT_SECTOR, MftCluster) == 0x30, "layout");
static_assert(__builtin_offsetof(NTFS_BOOT_SECTOR, ClustersPerMftRecord) == 0x40, "layout");
static_assert(sizeof(NTFS_BOOT_SECTOR) == 0x50, "layout");

// The master file table record that describes the volume (its label).
#define NTFS_VOLUME_RECORD_NUMBER 3u

// A BitLocker volume's boot sector: the NTFS layout with this OEM ID at
// byte 3.
#define BITLOCKER_OEM_ID "-FVE-FS-"
#define BITLOCKER_OEM_ID_LENGTH 8u

#endif
