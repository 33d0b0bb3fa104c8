// The AMT configuration block and the table of configuration blocks that
// carries it.
//
// The protocol's interface is the table itself: a 36-byte header, then
// blocks back to back, each beginning with its own header. The table is
// written by another component; a walk over it checks every block against
// the table's total length before reading it.
#ifndef AMTBOOT_PLATFORM_AMT_AMT_CONFIG_BLOCK_H
#define AMTBOOT_PLATFORM_AMT_AMT_CONFIG_BLOCK_H

#include "platform/efi_types.h"

inline constexpr EFI_GUID gAmtConfigBlockTableProtocolGuid =
    EFI_GUID_INIT(0x6725E645, 0x4A7F, 0x9969, 0x82, 0xEC, 0xD1, 0x87, 0x21, 0xDE, 0x5A, 0x57);

// Name of the AMT block in the table.
inline constexpr EFI_GUID gAmtConfigBlockGuid =
    EFI_GUID_INIT(0x3F12AB6B, 0xB04D, 0x4824, 0xBF, 0xB6, 0x3E, 0xE7, 0x5D, 0x02, 0x0B, 0x84);

#pragma pack(push, 1)

struct ConfigBlockTableHeader {
  UINT8 Reserved0[2];
  UINT16 TotalLength;  // bytes, this header included
  UINT8 Reserved4[26];
  UINT16 NumberOfBlocks;
  UINT8 Reserved32[4];
};

struct ConfigBlockHeader {
  UINT8 Reserved0[2];
  UINT16 Size;  // bytes, this header included
  UINT8 Reserved4[4];
  EFI_GUID Guid;
};

// The AMT block as far as this system reads and writes it.
struct AmtConfigBlock {
  ConfigBlockHeader Header;
  UINT8 Reserved24[4];
  UINT32 Flags;
};

#pragma pack(pop)

static_assert(sizeof(ConfigBlockTableHeader) == 36, "blocks start at offset 36");
static_assert(__builtin_offsetof(ConfigBlockTableHeader, TotalLength) == 2, "layout");
static_assert(__builtin_offsetof(ConfigBlockTableHeader, NumberOfBlocks) == 30, "layout");
static_assert(sizeof(ConfigBlockHeader) == 24, "block header");
static_assert(__builtin_offsetof(ConfigBlockHeader, Size) == 2, "layout");
static_assert(__builtin_offsetof(ConfigBlockHeader, Guid) == 8, "layout");
static_assert(__builtin_offsetof(AmtConfigBlock, Flags) == 28, "layout");
static_assert(sizeof(AmtConfigBlock) == 32, "layout");

#define CONFIG_BLOCK_TABLE_HEADER_SIZE 36u

// AmtConfigBlock Flags bits. This system writes bits 3 and 11 and reads
// bits 4 and 12; it leaves every other bit as it finds it.
#define AMT_CONFIG_REMOTE_ASSISTANCE_REQUEST 0x00000008u  // the user asked for CIRA
#define AMT_CONFIG_WATCHDOG_ALLOWED 0x00000010u
#define AMT_CONFIG_MEBX_LAUNCHED 0x00000800u  // the MEBx launch call succeeded
#define AMT_CONFIG_F4_PROMPT_WITHHELD 0x00001000u

#endif
