// EFI_LEGACY_REGION2_PROTOCOL: decoding and write protection of the legacy
// BIOS region (0xC0000 to 0xFFFFF).
#ifndef AMTBOOT_PLATFORM_PI_LEGACY_REGION_H
#define AMTBOOT_PLATFORM_PI_LEGACY_REGION_H

#include "platform/efi_types.h"

// Gives callers a typed view of a firmware protocol that switches decoding and write access for
// address ranges below 1 MB. A caller locates the protocol by this GUID, unlocks a range, writes
// to it, and locks it again. The functions take the protocol pointer first, and the assertions
// keep the slots where the firmware has them.
inline constexpr EFI_GUID gEfiLegacyRegion2ProtocolGuid =
    EFI_GUID_INIT(0x70101EAF, 0x0085, 0x440C, 0xB3, 0x56, 0x8E, 0xE3, 0x6F, 0xEF, 0x24, 0xF0);

typedef enum {
  LegacyRegionDecoded,
  LegacyRegionNotDecoded,
  LegacyRegionWriteEnabled,
  LegacyRegionWriteDisabled,
  LegacyRegionBootLocked,
  LegacyRegionNotLocked
} EFI_LEGACY_REGION_ATTRIBUTE;

// Holds a single attribute, so a range that is both decoded and write-disabled takes two
// descriptors.
typedef struct {
  UINT32 Start;
  UINT32 Length;
  EFI_LEGACY_REGION_ATTRIBUTE Attribute;
  UINT32 Granularity;
} EFI_LEGACY_REGION_DESCRIPTOR;
static_assert(sizeof(EFI_LEGACY_REGION_DESCRIPTOR) == 16, "layout");

struct EFI_LEGACY_REGION2_PROTOCOL;

// Granularity receives the size the hardware really switches, which can exceed Length: with 4 KB
// steps, a request for 0x85 bytes at 0xF8000 affects 0xF8000 to 0xF8FFF.
typedef EFI_STATUS(EFIAPI *EFI_LEGACY_REGION2_DECODE)(EFI_LEGACY_REGION2_PROTOCOL *This, UINT32 Start,
                                                      UINT32 Length, UINT32 *Granularity, BOOLEAN *On);
typedef EFI_STATUS(EFIAPI *EFI_LEGACY_REGION2_LOCK)(EFI_LEGACY_REGION2_PROTOCOL *This, UINT32 Start,
                                                    UINT32 Length, UINT32 *Granularity);
// Stronger than Lock: the range's attributes stay fixed until a reset, so a later UnLock has no
// effect.
typedef EFI_STATUS(EFIAPI *EFI_LEGACY_REGION2_BOOT_LOCK)(EFI_LEGACY_REGION2_PROTOCOL *This, UINT32 Start,
                                                         UINT32 Length, UINT32 *Granularity);
typedef EFI_STATUS(EFIAPI *EFI_LEGACY_REGION2_UNLOCK)(EFI_LEGACY_REGION2_PROTOCOL *This, UINT32 Start,
                                                      UINT32 Length, UINT32 *Granularity);
// The protocol supplies the array; the caller passes only a pointer variable.
typedef EFI_STATUS(EFIAPI *EFI_LEGACY_REGION_GET_INFO)(EFI_LEGACY_REGION2_PROTOCOL *This,
                                                       UINT32 *DescriptorCount,
                                                       EFI_LEGACY_REGION_DESCRIPTOR **Descriptor);

struct EFI_LEGACY_REGION2_PROTOCOL {
  EFI_LEGACY_REGION2_DECODE Decode;
  EFI_LEGACY_REGION2_LOCK Lock;
  EFI_LEGACY_REGION2_BOOT_LOCK BootLock;
  EFI_LEGACY_REGION2_UNLOCK UnLock;
  EFI_LEGACY_REGION_GET_INFO GetInfo;
};
// Decode fills slot 0, so Lock follows at 8 and UnLock, as slot 3, at 0x18.
static_assert(__builtin_offsetof(EFI_LEGACY_REGION2_PROTOCOL, Lock) == 0x08, "slot");
static_assert(__builtin_offsetof(EFI_LEGACY_REGION2_PROTOCOL, UnLock) == 0x18, "slot");
static_assert(sizeof(EFI_LEGACY_REGION2_PROTOCOL) == 0x28, "layout");

#endif
