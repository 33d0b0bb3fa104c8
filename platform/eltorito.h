// El Torito bootable CD-ROM structures: the boot record volume descriptor
// and the first entries of the boot catalog. On-media layouts: packed,
// little-endian.
#ifndef AMTBOOT_PLATFORM_ELTORITO_H
#define AMTBOOT_PLATFORM_ELTORITO_H

#include "platform/efi_types.h"

// Block (2048-byte sector) of the boot record volume descriptor.
#define CD_BOOT_RECORD_BLOCK 17u

#define CD_VOLUME_DESCRIPTOR_ID "CD001"
#define CD_VOLUME_DESCRIPTOR_ID_LENGTH 5u
#define EL_TORITO_SYSTEM_ID "EL TORITO SPECIFICATION"
#define EL_TORITO_SYSTEM_ID_LENGTH 23u

#pragma pack(push, 1)

typedef struct {
  UINT8 Type;  // 0: boot record
  CHAR8 Id[5];  // "CD001"
  UINT8 Version;
  CHAR8 SystemId[32];  // "EL TORITO SPECIFICATION", zero-padded
  UINT8 Unused[32];
  UINT8 BootCatalog[4];  // block of the boot catalog, little-endian
} CDROM_BOOT_RECORD_VOLUME_DESCRIPTOR;
static_assert(__builtin_offsetof(CDROM_BOOT_RECORD_VOLUME_DESCRIPTOR, Id) == 1, "layout");
static_assert(__builtin_offsetof(CDROM_BOOT_RECORD_VOLUME_DESCRIPTOR, SystemId) == 7, "layout");
static_assert(__builtin_offsetof(CDROM_BOOT_RECORD_VOLUME_DESCRIPTOR, BootCatalog) == 0x47, "layout");

// The catalog's first entry.
typedef struct {
  UINT8 HeaderId;  // CDROM_VALIDATION_HEADER_ID
  UINT8 PlatformId;
  UINT16 Reserved;
  CHAR8 ManufacturerId[24];
  UINT16 Checksum;
  UINT8 Key55;
  UINT8 KeyAA;
} CDROM_CATALOG_VALIDATION_ENTRY;
static_assert(sizeof(CDROM_CATALOG_VALIDATION_ENTRY) == 32, "layout");
static_assert(__builtin_offsetof(CDROM_CATALOG_VALIDATION_ENTRY, Key55) == 0x1E, "layout");

// The initial/default entry, right after the validation entry.
typedef struct {
  UINT8 BootIndicator;  // CDROM_BOOTABLE when bootable
  UINT8 MediaType;
  UINT16 LoadSegment;
  UINT8 SystemType;
  UINT8 Reserved;
  UINT16 SectorCount;
  UINT32 LoadRba;
  UINT8 Unused[20];
} CDROM_CATALOG_DEFAULT_ENTRY;
static_assert(sizeof(CDROM_CATALOG_DEFAULT_ENTRY) == 32, "layout");

typedef struct {
  CDROM_CATALOG_VALIDATION_ENTRY Validation;
  CDROM_CATALOG_DEFAULT_ENTRY Default;
} CDROM_BOOT_CATALOG_HEAD;
static_assert(sizeof(CDROM_BOOT_CATALOG_HEAD) == 64, "the first 64 bytes of the catalog");
static_assert(__builtin_offsetof(CDROM_BOOT_CATALOG_HEAD, Default.BootIndicator) == 0x20, "layout");

#pragma pack(pop)

#define CDROM_VALIDATION_HEADER_ID 0x01
#define CDROM_VALIDATION_KEY_55 0x55
#define CDROM_VALIDATION_KEY_AA 0xAA
#define CDROM_BOOTABLE 0x88

#endif
