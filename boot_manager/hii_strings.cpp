#include "boot_manager/hii_strings.h"

#include "platform/global_variable.h"
#include "services/guid_compare.h"
#include "services/startup_state.h"
#include "services/variables.h"
#include "support/firmware_access.h"
#include "support/memory.h"
#include "support/pool.h"
#include "support/pool_ptr.h"
#include "support/status.h"

namespace {

// No language list or tag is measured beyond this many characters.
constexpr UINTN kMaxLanguageChars = 1000000;

UINTN AsciiLength(const CHAR8 *Text) {
  UINTN length = 0;
  while (length < kMaxLanguageChars && Text[length] != '\0') ++length;
  return length;
}

// A new NUL-terminated copy of Length characters at Text.
CHAR8 *AsciiCopy(const CHAR8 *Text, UINTN Length) {
  CHAR8 *copy = (CHAR8 *)PoolAllocZeroed(Length + 1);
  if (copy != nullptr) MemCopy(copy, Text, Length);
  return copy;
}

// The supported entry that begins with the first Length characters of
// Candidate, or null. ISO 639-2 entries are three characters each (a shorter
// last one included); RFC 4646 entries run between ';' separators.
const CHAR8 *FindEntry(const CHAR8 *Supported, BOOLEAN Iso639Mode, const CHAR8 *Candidate, UINTN Length,
                       UINTN *EntryLength) {
  const CHAR8 *at = Supported;
  const CHAR8 *const end = Supported + AsciiLength(Supported);
  while (at < end) {
    if (!Iso639Mode && *at == ';') {
      ++at;
      continue;
    }
    UINTN entry = 0;
    if (Iso639Mode) {
      while (entry < 3 && at + entry < end) ++entry;
    } else {
      while (at + entry < end && at[entry] != ';') ++entry;
    }
    if (entry >= Length && MemCompare(at, Candidate, Length) == 0) {
      *EntryLength = entry;
      return at;
    }
    at += entry;
  }
  return nullptr;
}

// A package list's string, probe then read. The buffer has room for one
// more NUL than the protocol asked for, so the result is terminated even
// when the protocol's answer is not.
CHAR16 *ReadHiiString(EFI_HII_STRING_PROTOCOL *Strings, const CHAR8 *Language, EFI_HII_HANDLE Handle,
                      EFI_STRING_ID StringId) {
  PoolPtr<CHAR16> text;
  UINTN size = 0;
  const auto ask = [&](UINTN *Size, VOID *Buffer) {
    return Strings->GetString(Strings, Language, Handle, StringId, (CHAR16 *)Buffer, Size, nullptr);
  };
  return EFI_ERROR(ProbeThenRead(ask, {.Extra = sizeof(CHAR16)}, &text, &size)) ? nullptr : text.Release();
}

}  // namespace

EFI_HII_HANDLE *GetHiiHandlesByGuid(const EFI_GUID *PackageListGuid) {
  EFI_HII_DATABASE_PROTOCOL *database = HiiDatabase();
  if (database == nullptr) return nullptr;
  // One handle more than listed stays null as the terminator.
  PoolPtr<EFI_HII_HANDLE> handles;
  UINTN size = 0;
  const auto ask = [&](UINTN *Size, VOID *Buffer) {
    return database->ListPackageLists(database, EFI_HII_PACKAGE_TYPE_ALL, nullptr, Size, (EFI_HII_HANDLE *)Buffer);
  };
  if (EFI_ERROR(ProbeThenRead(ask, {.Extra = sizeof(EFI_HII_HANDLE)}, &handles, &size)) || !handles) return nullptr;
  const UINTN count = size / sizeof(EFI_HII_HANDLE);
  handles[count] = nullptr;
  if (PackageListGuid == nullptr) return handles.Release();

  UINTN kept = 0;
  for (UINTN i = 0; i < count; ++i) {
    EFI_GUID guid;
    if (!EFI_ERROR(GetPackageListGuid(handles[i], &guid)) && GuidEquals(&guid, PackageListGuid)) {
      handles[kept++] = handles[i];
    }
  }
  if (kept == 0) return nullptr;
  handles[kept] = nullptr;
  return handles.Release();
}

EFI_STATUS GetPackageListGuid(EFI_HII_HANDLE Handle, EFI_GUID *Guid) {
  RETURN_STATUS_IF(Guid == nullptr, EFI_INVALID_PARAMETER);
  EFI_HII_DATABASE_PROTOCOL *database = HiiDatabase();
  RETURN_STATUS_IF(database == nullptr, EFI_NOT_FOUND);
  PoolPtr<EFI_HII_PACKAGE_LIST_HEADER> list;
  UINTN size = 0;
  const auto ask = [&](UINTN *Size, VOID *Buffer) {
    return database->ExportPackageLists(database, Handle, Size, (EFI_HII_PACKAGE_LIST_HEADER *)Buffer);
  };
  RETURN_IF_ERROR(
      ProbeThenRead(ask, {.Zeroed = TRUE, .Least = sizeof(EFI_HII_PACKAGE_LIST_HEADER)}, &list, &size));
  RETURN_STATUS_IF(!list, EFI_BAD_BUFFER_SIZE);
  MemCopy(Guid, list.Get(), sizeof(EFI_GUID));
  return EFI_SUCCESS;
}

CHAR8 *GetSupportedLanguages(EFI_HII_HANDLE Handle) {
  EFI_HII_STRING_PROTOCOL *strings = HiiString();
  if (strings == nullptr) return nullptr;
  // One byte more than asked for keeps the list terminated whatever the
  // protocol writes.
  PoolPtr<CHAR8> languages;
  UINTN size = 0;
  const auto ask = [&](UINTN *Size, VOID *Buffer) {
    return strings->GetLanguages(strings, Handle, (CHAR8 *)Buffer, Size);
  };
  return EFI_ERROR(ProbeThenRead(ask, {.Extra = 1}, &languages, &size)) ? nullptr : languages.Release();
}

CHAR16 *GetHiiString(EFI_HII_HANDLE Handle, EFI_STRING_ID StringId, const CHAR8 *Language) {
  EFI_HII_STRING_PROTOCOL *strings = HiiString();
  if (strings == nullptr) return nullptr;
  PoolPtr<CHAR8> supported(GetSupportedLanguages(Handle));
  if (!supported) return nullptr;

  // PlatformLang is another component's variable: it is read into a block
  // one byte longer than its data, so a value without its NUL still ends.
  PoolPtr<CHAR8> platform_lang;
  VOID *data = nullptr;
  UINTN size = 0;
  if (!EFI_ERROR(GetVariableWithStatus(EFI_PLATFORM_LANG_VARIABLE_NAME, &gEfiGlobalVariableGuid, &data, &size))) {
    VOID *terminated = PoolGrow(size, size + 1, data);
    if (terminated == nullptr) PoolFree(data);
    platform_lang.Reset((CHAR8 *)terminated);
  }

  // The supported list is the last candidate: its first tag is taken when
  // nothing else matches.
  PoolPtr<CHAR8> best(GetBestLanguage(supported.Get(), FALSE, Language != nullptr ? Language : "",
                                      platform_lang ? platform_lang.Get() : "", supported.Get(), nullptr));
  if (!best) return nullptr;
  return ReadHiiString(strings, best.Get(), Handle, StringId);
}

CHAR8 *GetBestLanguage(const CHAR8 *SupportedLanguages, UINTN Iso639Mode, ...) {
  if (SupportedLanguages == nullptr) return nullptr;
  __builtin_va_list arguments;
  __builtin_va_start(arguments, Iso639Mode);
  const CHAR8 *entry = nullptr;
  UINTN entry_length = 0;
  for (const CHAR8 *candidate = __builtin_va_arg(arguments, const CHAR8 *); candidate != nullptr && entry == nullptr;
       candidate = __builtin_va_arg(arguments, const CHAR8 *)) {
    UINTN length = 0;
    if (Iso639Mode != 0) {
      while (length < 3 && candidate[length] != '\0') ++length;
    } else {
      while (length < kMaxLanguageChars && candidate[length] != '\0' && candidate[length] != ';') ++length;
    }
    while (length > 0) {
      entry = FindEntry(SupportedLanguages, Iso639Mode != 0 ? TRUE : FALSE, candidate, length, &entry_length);
      if (entry != nullptr || Iso639Mode != 0) break;
      // Drop the last subtag: "en-US" is next tried as "en".
      for (--length; length > 0 && candidate[length] != '-'; --length) {
      }
    }
  }
  __builtin_va_end(arguments);
  return entry != nullptr ? AsciiCopy(entry, entry_length) : nullptr;
}
