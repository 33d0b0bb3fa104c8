// Strings of the HII database: package lists found by their GUID, their
// languages, a string in the language that fits "PlatformLang" best, and the
// language matching itself.
//
// Language lists are ASCII: RFC 4646 tags separated by ';' ("en-US;fr-FR"),
// or in ISO 639-2 form three-letter codes one after another ("engfra").
// Every result is a new pool block that the caller frees. The HII protocols
// are those located at start-up; without them every look-up gives null.
// Boot-services thread, at the caller's TPL (TPL_NOTIFY and below).
#ifndef AMTBOOT_BOOT_MANAGER_HII_STRINGS_H
#define AMTBOOT_BOOT_MANAGER_HII_STRINGS_H

#include "platform/efi_types.h"
#include "platform/hii.h"

// The handles of the package lists whose GUID is PackageListGuid, in the
// database's order, followed by a null handle; with a null GUID every list's
// handle. Null when the database lists none, none has that GUID, the
// database fails or the pool refuses.
EFI_HII_HANDLE *GetHiiHandlesByGuid(const EFI_GUID *PackageListGuid);

// The GUID of the package list behind Handle, from its exported header.
//   EFI_INVALID_PARAMETER  Guid null
//   EFI_NOT_FOUND          no HII database
//   EFI_OUT_OF_RESOURCES   the pool refused
//   EFI_BAD_BUFFER_SIZE    the export is shorter than a package list header
//   otherwise              the status of ExportPackageLists when it failed
//                          (EFI_NOT_FOUND for an unknown handle)
[[nodiscard]] EFI_STATUS GetPackageListGuid(EFI_HII_HANDLE Handle, EFI_GUID *Guid);

// The languages of the package list behind Handle, ';'-separated and
// NUL-terminated; null when the string protocol answers anything else.
CHAR8 *GetSupportedLanguages(EFI_HII_HANDLE Handle);

// String StringId of the package list behind Handle in the best of its
// languages: Language when given and supported (a prefix such as "fr"
// matches "fr-FR"), else the platform's "PlatformLang", else the list's first
// language. Null when the list has no languages or the string protocol does
// not give the string.
CHAR16 *GetHiiString(EFI_HII_HANDLE Handle, EFI_STRING_ID StringId, const CHAR8 *Language);

// The first of the candidate languages (const CHAR8 *, after Iso639Mode,
// ended by a null pointer) that SupportedLanguages holds, as a copy of the
// whole supported entry it matched. A candidate matches an entry that begins
// with it: in ISO 639-2 mode with its first three characters; in RFC 4646
// mode with its first tag, which is shortened tag by tag ("fr-CA" is next
// tried as "fr") until one matches. Empty candidates are skipped. Null when
// none matches, SupportedLanguages is null, or the pool refuses.
CHAR8 *GetBestLanguage(const CHAR8 *SupportedLanguages, UINTN Iso639Mode, ...);

#endif
