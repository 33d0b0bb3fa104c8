// HII package formats: package lists, package headers and the string
// package with its string blocks, as the HII database stores and exports
// them. All of these are byte streams: packed, little-endian, unaligned.
#ifndef AMTBOOT_PLATFORM_HII_H
#define AMTBOOT_PLATFORM_HII_H

#include "platform/efi_types.h"
#include "platform/unaligned.h"

typedef VOID *EFI_HII_HANDLE;
typedef UINT16 EFI_STRING_ID;
typedef CHAR16 *EFI_STRING;
typedef UINT32 EFI_HII_FONT_STYLE;

#pragma pack(push, 1)

// A package list: this header, then packages back to back, the last one an
// end package. PackageLength counts the header and every package.
typedef struct {
  EFI_GUID PackageListGuid;
  UINT32 PackageLength;
} EFI_HII_PACKAGE_LIST_HEADER;
static_assert(sizeof(EFI_HII_PACKAGE_LIST_HEADER) == 20, "package list header");

// Length (24 bits, header included) and Type (8 bits) share one 32-bit word.
typedef struct {
  UINT32 Length : 24;
  UINT32 Type : 8;
} EFI_HII_PACKAGE_HEADER;
static_assert(sizeof(EFI_HII_PACKAGE_HEADER) == 4, "package header");

#pragma pack(pop)

// Package header fields from a byte stream.
inline UINT32 HiiPackageLength(const VOID *Header) { return ReadUnaligned32(Header) & 0x00FFFFFFu; }
inline UINT8 HiiPackageType(const VOID *Header) { return (UINT8)(ReadUnaligned32(Header) >> 24); }
inline VOID HiiSetPackageHeader(VOID *Header, UINT32 Length, UINT8 Type) {
  WriteUnaligned32(Header, (Length & 0x00FFFFFFu) | ((UINT32)Type << 24));
}

// Package types.
#define EFI_HII_PACKAGE_TYPE_ALL 0x00
#define EFI_HII_PACKAGE_TYPE_GUID 0x01
#define EFI_HII_PACKAGE_FORMS 0x02
#define EFI_HII_PACKAGE_STRINGS 0x04
#define EFI_HII_PACKAGE_FONTS 0x05
#define EFI_HII_PACKAGE_IMAGES 0x06
#define EFI_HII_PACKAGE_SIMPLE_FONTS 0x07
#define EFI_HII_PACKAGE_DEVICE_PATH 0x08
#define EFI_HII_PACKAGE_KEYBOARD_LAYOUT 0x09
#define EFI_HII_PACKAGE_ANIMATIONS 0x0A
#define EFI_HII_PACKAGE_END 0xDF
#define EFI_HII_PACKAGE_TYPE_SYSTEM_BEGIN 0xE0
#define EFI_HII_PACKAGE_TYPE_SYSTEM_END 0xFF

#define EFI_HII_PACKAGE_END_LENGTH 4u

#pragma pack(push, 1)

// A string package: this header (HdrSize bytes, the language tag included),
// then string blocks from StringInfoOffset, ended by an EFI_HII_SIBT_END
// block. Language is the NUL-terminated RFC 4646 tag; LanguageName is the
// string ID (usually 1) of the language's own name.
typedef struct {
  EFI_HII_PACKAGE_HEADER Header;
  UINT32 HdrSize;
  UINT32 StringInfoOffset;
  CHAR16 LanguageWindow[16];
  EFI_STRING_ID LanguageName;
  CHAR8 Language[1];
} EFI_HII_STRING_PACKAGE_HDR;
static_assert(__builtin_offsetof(EFI_HII_STRING_PACKAGE_HDR, HdrSize) == 4, "layout");
static_assert(__builtin_offsetof(EFI_HII_STRING_PACKAGE_HDR, StringInfoOffset) == 8, "layout");
static_assert(__builtin_offsetof(EFI_HII_STRING_PACKAGE_HDR, LanguageName) == 44, "layout");
static_assert(__builtin_offsetof(EFI_HII_STRING_PACKAGE_HDR, Language) == 46, "layout");

typedef struct {
  UINT8 BlockType;
} EFI_HII_STRING_BLOCK;

// One UCS-2 string (the next string ID), NUL-terminated.
typedef struct {
  EFI_HII_STRING_BLOCK Header;
  CHAR16 StringText[1];
} EFI_HII_SIBT_STRING_UCS2_BLOCK;

typedef struct {
  EFI_HII_STRING_BLOCK Header;
  UINT8 FontIdentifier;
  CHAR16 StringText[1];
} EFI_HII_SIBT_STRING_UCS2_FONT_BLOCK;

typedef struct {
  EFI_HII_STRING_BLOCK Header;
  UINT16 StringCount;
  CHAR16 StringText[1];
} EFI_HII_SIBT_STRINGS_UCS2_BLOCK;

typedef struct {
  EFI_HII_STRING_BLOCK Header;
  UINT8 SkipCount;
} EFI_HII_SIBT_SKIP1_BLOCK;
static_assert(sizeof(EFI_HII_SIBT_SKIP1_BLOCK) == 2, "layout");

typedef struct {
  EFI_HII_STRING_BLOCK Header;
  UINT16 SkipCount;
} EFI_HII_SIBT_SKIP2_BLOCK;
static_assert(sizeof(EFI_HII_SIBT_SKIP2_BLOCK) == 3, "layout");

typedef struct {
  EFI_HII_STRING_BLOCK Header;
  EFI_STRING_ID StringId;
} EFI_HII_SIBT_DUPLICATE_BLOCK;
static_assert(sizeof(EFI_HII_SIBT_DUPLICATE_BLOCK) == 3, "layout");

typedef struct {
  EFI_HII_STRING_BLOCK Header;
  UINT8 BlockType2;
  UINT8 Length;
} EFI_HII_SIBT_EXT1_BLOCK;
static_assert(sizeof(EFI_HII_SIBT_EXT1_BLOCK) == 3, "layout");

typedef struct {
  EFI_HII_STRING_BLOCK Header;
  UINT8 BlockType2;
  UINT16 Length;
} EFI_HII_SIBT_EXT2_BLOCK;
static_assert(sizeof(EFI_HII_SIBT_EXT2_BLOCK) == 4, "layout");

typedef struct {
  EFI_HII_STRING_BLOCK Header;
  UINT8 BlockType2;
  UINT32 Length;
} EFI_HII_SIBT_EXT4_BLOCK;
static_assert(sizeof(EFI_HII_SIBT_EXT4_BLOCK) == 6, "layout");

#pragma pack(pop)

// String block types.
#define EFI_HII_SIBT_END 0x00
#define EFI_HII_SIBT_STRING_SCSU 0x10
#define EFI_HII_SIBT_STRING_SCSU_FONT 0x11
#define EFI_HII_SIBT_STRINGS_SCSU 0x12
#define EFI_HII_SIBT_STRINGS_SCSU_FONT 0x13
#define EFI_HII_SIBT_STRING_UCS2 0x14
#define EFI_HII_SIBT_STRING_UCS2_FONT 0x15
#define EFI_HII_SIBT_STRINGS_UCS2 0x16
#define EFI_HII_SIBT_STRINGS_UCS2_FONT 0x17
#define EFI_HII_SIBT_DUPLICATE 0x20
#define EFI_HII_SIBT_SKIP2 0x21
#define EFI_HII_SIBT_SKIP1 0x22
#define EFI_HII_SIBT_EXT1 0x30
#define EFI_HII_SIBT_EXT2 0x31
#define EFI_HII_SIBT_EXT4 0x32
#define EFI_HII_SIBT_FONT 0x40

// Font description handed to and returned by the string protocol.
typedef struct {
  EFI_HII_FONT_STYLE FontStyle;
  UINT16 FontSize;
  CHAR16 FontName[1];
} EFI_FONT_INFO;

#endif
