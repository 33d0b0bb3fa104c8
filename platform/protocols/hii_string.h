// EFI_HII_STRING_PROTOCOL: strings of the registered string packages, by
// package list, string ID and language.
#ifndef AMTBOOT_PLATFORM_PROTOCOLS_HII_STRING_H
#define AMTBOOT_PLATFORM_PROTOCOLS_HII_STRING_H

#include "platform/efi_types.h"
#include "platform/hii.h"

// Lets a caller add, read and replace the strings of a registered package list and ask which
// languages it has. A string is found by package list handle, string ID and language together, so
// one ID stands for the same text in several languages. NewString hands out the ID that GetString
// and SetString take later.
inline constexpr EFI_GUID gEfiHiiStringProtocolGuid =
    EFI_GUID_INIT(0x0FD96974, 0x23AA, 0x4CDC, 0xB9, 0xCB, 0x98, 0xD1, 0x77, 0x50, 0x32, 0x2A);

struct EFI_HII_STRING_PROTOCOL;

// StringId is an output here. The const on String protects the pointer and not the characters,
// because EFI_STRING is itself a pointer type.
typedef EFI_STATUS(EFIAPI *EFI_HII_NEW_STRING)(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                               EFI_STRING_ID *StringId, const CHAR8 *Language,
                                               const CHAR16 *LanguageName, const EFI_STRING String,
                                               const EFI_FONT_INFO *StringFontInfo);
// StringSize is in bytes, the NUL included; EFI_BUFFER_TOO_SMALL reports the
// size needed.
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_STRING)(const EFI_HII_STRING_PROTOCOL *This, const CHAR8 *Language,
                                               EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId,
                                               EFI_STRING String, UINTN *StringSize,
                                               EFI_FONT_INFO **StringFontInfo);
// Replaces the text of an ID that already exists. PackageList comes before the language here,
// while GetString takes them the other way round.
typedef EFI_STATUS(EFIAPI *EFI_HII_SET_STRING)(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                               EFI_STRING_ID StringId, const CHAR8 *Language,
                                               const EFI_STRING String, const EFI_FONT_INFO *StringFontInfo);
// Languages: the package list's language tags, ';'-separated and
// NUL-terminated; LanguagesSize is in bytes, EFI_BUFFER_TOO_SMALL reports the
// size needed.
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_LANGUAGES)(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                                  CHAR8 *Languages, UINTN *LanguagesSize);
// Works like GetLanguages, with the size in bytes going in and out, but lists the secondary
// languages tied to one primary language.
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_2ND_LANGUAGES)(const EFI_HII_STRING_PROTOCOL *This,
                                                      EFI_HII_HANDLE PackageList, const CHAR8 *PrimaryLanguage,
                                                      CHAR8 *SecondaryLanguages, UINTN *SecondaryLanguagesSize);

struct EFI_HII_STRING_PROTOCOL {
  EFI_HII_NEW_STRING NewString;
  // A caller that doesn't know the length can call twice: first with *StringSize 0 to learn the
  // size, then with a buffer of that many bytes.
  EFI_HII_GET_STRING GetString;
  EFI_HII_SET_STRING SetString;
  EFI_HII_GET_LANGUAGES GetLanguages;
  EFI_HII_GET_2ND_LANGUAGES GetSecondaryLanguages;
};
// The function pointers are called by position, so the order of the members must not change.
static_assert(__builtin_offsetof(EFI_HII_STRING_PROTOCOL, GetString) == 0x08, "slot");
static_assert(__builtin_offsetof(EFI_HII_STRING_PROTOCOL, GetLanguages) == 0x18, "slot");
static_assert(sizeof(EFI_HII_STRING_PROTOCOL) == 0x28, "layout");

#endif
