// EFI_BLOCK_IO_PROTOCOL: block-granular access to a medium or to one
// partition of it, with the description of the medium it serves.
#ifndef AMTBOOT_PLATFORM_PROTOCOLS_BLOCK_IO_H
#define AMTBOOT_PLATFORM_PROTOCOLS_BLOCK_IO_H

#include "platform/efi_types.h"

// Lays out the table through which callers read and write a medium in whole blocks. A caller finds
// the table by its GUID, takes the block size, last block and current media ID from Media, and
// hands that ID back with each transfer. The static_asserts pin the layout, since the firmware and
// this program share these structures as raw memory.
inline constexpr EFI_GUID gEfiBlockIoProtocolGuid =
    EFI_GUID_INIT(0x964E5B21, 0x6459, 0x11D2, 0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B);

#define EFI_BLOCK_IO_PROTOCOL_REVISION 0x00010000ULL
#define EFI_BLOCK_IO_PROTOCOL_REVISION2 0x00020001ULL
// Works out to 0x2001F, above revision 2's 0x20001, so a plain numeric comparison orders the three
// revisions.
#define EFI_BLOCK_IO_PROTOCOL_REVISION3 ((2ULL << 16) | 31ULL)

// The last three members exist from revision 2 on (LowestAlignedLba,
// LogicalBlocksPerPhysicalBlock) and revision 3 (OptimalTransferLength...).
struct EFI_BLOCK_IO_MEDIA {
  UINT32 MediaId;
  BOOLEAN RemovableMedia;
  BOOLEAN MediaPresent;
  BOOLEAN LogicalPartition;
  BOOLEAN ReadOnly;
  BOOLEAN WriteCaching;
  UINT32 BlockSize;
  UINT32 IoAlign;
  // This is the address of the last block, not a count: the medium holds LastBlock + 1 blocks.
  EFI_LBA LastBlock;
  EFI_LBA LowestAlignedLba;
  UINT32 LogicalBlocksPerPhysicalBlock;
  UINT32 OptimalTransferLengthGranularity;
};
// The five one-byte flags fill offsets 4 to 8, and three padding bytes bring BlockSize to 12.
static_assert(__builtin_offsetof(EFI_BLOCK_IO_MEDIA, BlockSize) == 12, "layout");
static_assert(__builtin_offsetof(EFI_BLOCK_IO_MEDIA, LastBlock) == 24, "layout");
static_assert(sizeof(EFI_BLOCK_IO_MEDIA) == 48, "layout");

struct EFI_BLOCK_IO_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_BLOCK_RESET)(EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN ExtendedVerification);
typedef EFI_STATUS(EFIAPI *EFI_BLOCK_READ)(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba,
                                          UINTN BufferSize, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_BLOCK_WRITE)(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba,
                                           UINTN BufferSize, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_BLOCK_FLUSH)(EFI_BLOCK_IO_PROTOCOL *This);

struct EFI_BLOCK_IO_PROTOCOL {
  UINT64 Revision;
  EFI_BLOCK_IO_MEDIA *Media;
  EFI_BLOCK_RESET Reset;
  EFI_BLOCK_READ ReadBlocks;
  EFI_BLOCK_WRITE WriteBlocks;
  EFI_BLOCK_FLUSH FlushBlocks;
};
static_assert(__builtin_offsetof(EFI_BLOCK_IO_PROTOCOL, ReadBlocks) == 24, "slot");
static_assert(sizeof(EFI_BLOCK_IO_PROTOCOL) == 48, "layout");

#endif
