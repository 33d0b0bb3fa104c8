// PCI configuration space registers, class codes, the option ROM image
// headers, and the memory-mapped configuration window of this platform.
#ifndef AMTBOOT_PLATFORM_PCI_H
#define AMTBOOT_PLATFORM_PCI_H

#include "platform/efi_types.h"

// ---- Configuration space ---------------------------------------------------------

#define PCI_VENDOR_ID_OFFSET 0x00
#define PCI_DEVICE_ID_OFFSET 0x02
#define PCI_COMMAND_OFFSET 0x04
#define PCI_PRIMARY_STATUS_OFFSET 0x06
#define PCI_REVISION_ID_OFFSET 0x08
#define PCI_CLASSCODE_OFFSET 0x09  // programming interface, subclass, base class
#define PCI_HEADER_TYPE_OFFSET 0x0E

#define PCI_INVALID_VENDOR_ID 0xFFFF

// Base classes and the subclasses this system tests.
#define PCI_CLASS_OLD 0x00
#define PCI_CLASS_OLD_VGA 0x01
#define PCI_CLASS_MASS_STORAGE 0x01
#define PCI_CLASS_MASS_STORAGE_SATADPA 0x06
#define PCI_CLASS_MASS_STORAGE_SOLID_STATE 0x08  // NVMe
#define PCI_CLASS_NETWORK 0x02
#define PCI_CLASS_NETWORK_ETHERNET 0x00
#define PCI_CLASS_DISPLAY 0x03
#define PCI_CLASS_DISPLAY_VGA 0x00
#define PCI_CLASS_DISPLAY_3D 0x02
#define PCI_CLASS_DISPLAY_OTHER 0x80
#define PCI_CLASS_SERIAL 0x0C
#define PCI_CLASS_SERIAL_USB 0x03
#define PCI_CLASS_INTELLIGENT_IO 0x0E

// ---- Option ROM images ---------------------------------------------------------

#define PCI_EXPANSION_ROM_HEADER_SIGNATURE 0xAA55
#define PCI_DATA_STRUCTURE_SIGNATURE 0x52494350u  // "PCIR"

// Code types.
#define PCI_CODE_TYPE_PCAT_IMAGE 0x00
#define PCI_CODE_TYPE_EFI_IMAGE 0x03

#pragma pack(push, 1)

typedef struct {
  UINT16 Signature;  // PCI_EXPANSION_ROM_HEADER_SIGNATURE
  UINT8 Reserved[0x16];
  UINT16 PcirOffset;  // offset of the PCI data structure
} PCI_EXPANSION_ROM_HEADER;
static_assert(sizeof(PCI_EXPANSION_ROM_HEADER) == 0x1A, "layout");
static_assert(__builtin_offsetof(PCI_EXPANSION_ROM_HEADER, PcirOffset) == 0x18, "layout");

// PCI firmware 3.0 data structure. From revision 3 on, DeviceListOffset
// (relative to the structure) leads to a zero-terminated list of 16-bit
// device IDs the image also serves.
typedef struct {
  UINT32 Signature;  // PCI_DATA_STRUCTURE_SIGNATURE
  UINT16 VendorId;
  UINT16 DeviceId;
  UINT16 DeviceListOffset;
  UINT16 Length;
  UINT8 Revision;
  UINT8 ClassCode[3];
  UINT16 ImageLength;  // in 512-byte units
  UINT16 CodeRevision;
  UINT8 CodeType;
  UINT8 Indicator;
  UINT16 MaxRuntimeImageLength;
  UINT16 ConfigUtilityCodeHeaderOffset;
  UINT16 DMTFCLPEntryPointOffset;
} PCI_3_0_DATA_STRUCTURE;
static_assert(sizeof(PCI_3_0_DATA_STRUCTURE) == 28, "layout");
static_assert(__builtin_offsetof(PCI_3_0_DATA_STRUCTURE, VendorId) == 4, "layout");
static_assert(__builtin_offsetof(PCI_3_0_DATA_STRUCTURE, DeviceId) == 6, "layout");
static_assert(__builtin_offsetof(PCI_3_0_DATA_STRUCTURE, DeviceListOffset) == 8, "layout");
static_assert(__builtin_offsetof(PCI_3_0_DATA_STRUCTURE, Revision) == 0x0C, "layout");
static_assert(__builtin_offsetof(PCI_3_0_DATA_STRUCTURE, CodeType) == 0x14, "layout");

#pragma pack(pop)

#define PCI_DATA_STRUCTURE_REVISION_3_0 3

// ---- Memory-mapped configuration window ------------------------------------------

// This platform decodes PCI configuration space of every bus, device and
// function at a fixed physical window.
#define PCI_EXPRESS_BASE_ADDRESS 0xF8000000ULL
#define PCI_EXPRESS_ADDRESS(bus, dev, func, reg)                                             \
  (PCI_EXPRESS_BASE_ADDRESS + (((UINT64)(bus)) << 20) + (((UINT64)(dev)) << 15) + \
   (((UINT64)(func)) << 12) + ((UINT64)(reg)))

static_assert(PCI_EXPRESS_ADDRESS(0, 0x16, 0, 0x02) == 0xF80B0002ULL, "ME device ID");
static_assert(PCI_EXPRESS_ADDRESS(0, 0x16, 0, 0x40) == 0xF80B0040ULL, "ME firmware status");
static_assert(PCI_EXPRESS_ADDRESS(0, 0x1F, 0, 0x02) == 0xF80F8002ULL, "LPC device ID");

#endif
