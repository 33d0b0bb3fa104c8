#include "hostsim/pi/hii_database.h"

#include <algorithm>
#include <cstring>

#include "hostsim/text/guid_names.h"
#include "hostsim/core/pool.h"
#include "hostsim/core/protocol_db.h"
#include "hostsim/config/build_context.h"
#include "hostsim/text/text_encoding.h"

namespace hostsim {

namespace {

// The protocol functions carry no context of their own, so the database is taken from the current
// platform; their This argument is at most checked for null.
HiiDatabase &Self() { return Platform::Current().Get<HiiDatabase>(); }

// Package fields can lie at odd addresses, so the bytes are copied out rather than read through a
// cast pointer. The value is taken in host byte order, which must be little-endian like the data.
uint16_t Read16(const uint8_t *p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
uint32_t Read32(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::string LowerAscii(std::string s) {
  for (char &c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Reads the string blocks of one string package: `p` .. `end` are the
// package's bytes after StringInfoOffset.
bool ParseStringBlocks(const uint8_t *p, const uint8_t *end, HiiStringPackage *out, std::string *why) {
  // IDs are not stored in the blocks: they follow from position, counting from 1, since 0 is no
  // valid string ID. The counter is wider than an ID so that passing 0xFFFF is noticed instead of
  // wrapping to 0.
  uint32_t next_id = 1;
  auto add = [&](HiiString s) -> bool {
    if (next_id > 0xFFFF) {
      *why = "string IDs run past 0xFFFF";
      return false;
    }
    // Overwrites whatever ID the string carried, which is what gives the copy made for a duplicate
    // block its own number.
    s.id = static_cast<EFI_STRING_ID>(next_id++);
    out->strings.push_back(std::move(s));
    return true;
  };
  // A NUL-terminated UCS-2 string at *q, inside the package.
  auto ucs2 = [&](const uint8_t **q, HiiString *s) -> bool {
    // Each round first makes sure a whole character is left, so a missing terminator or a single
    // odd byte at the end fails without reading past the package. On success *q is just behind the
    // terminator, which is not part of the text.
    for (const uint8_t *c = *q;; c += 2) {
      if (end - c < 2) {
        *why = "a UCS-2 string runs past its package";
        return false;
      }
      char16_t ch = static_cast<char16_t>(Read16(c));
      if (ch == 0) {
        *q = c + 2;
        return true;
      }
      s->text.push_back(ch);
    }
  };
  // A NUL-terminated SCSU string; decoded in its ASCII range only.
  auto scsu = [&](const uint8_t **q, HiiString *s) -> bool {
    // A byte outside the range marks the string but does not stop the scan: the end must still be
    // found so that the following blocks and their IDs stay right. The text is then incomplete,
    // and GetString refuses to return it.
    for (const uint8_t *c = *q;; ++c) {
      if (c >= end) {
        *why = "an SCSU string runs past its package";
        return false;
      }
      if (*c == 0) {
        *q = c + 1;
        return true;
      }
      bool ascii = *c == 0x09 || *c == 0x0A || *c == 0x0D || (*c >= 0x20 && *c < 0x80);
      if (ascii) s->text.push_back(static_cast<char16_t>(*c));
      else s->decodable = false;
    }
  };
  // Measures from the current p, which it captures by reference. Comparing the bytes left avoids
  // forming a pointer beyond the package.
  auto need = [&](size_t n) -> bool {
    if (static_cast<size_t>(end - p) < n) {
      *why = "a string block runs past its package";
      return false;
    }
    return true;
  };

  while (true) {
    // An end block is the only successful way out; a package whose bytes run out first fails here.
    // Bytes after the end block are not looked at.
    if (!need(1)) return false;
    uint8_t type = *p;
    switch (type) {
      case EFI_HII_SIBT_END:
        return true;
      case EFI_HII_SIBT_STRING_UCS2:
      case EFI_HII_SIBT_STRING_UCS2_FONT:
      case EFI_HII_SIBT_STRING_SCSU:
      case EFI_HII_SIBT_STRING_SCSU_FONT: {
        bool font = type == EFI_HII_SIBT_STRING_UCS2_FONT || type == EFI_HII_SIBT_STRING_SCSU_FONT;
        bool wide = type == EFI_HII_SIBT_STRING_UCS2 || type == EFI_HII_SIBT_STRING_UCS2_FONT;
        // The font forms have one more byte, a font identifier, between the block type and the
        // text. It is stepped over because no fonts are kept.
        if (!need(font ? 2 : 1)) return false;
        const uint8_t *q = p + (font ? 2 : 1);
        HiiString s{};
        if (!(wide ? ucs2(&q, &s) : scsu(&q, &s))) return false;
        if (!add(std::move(s))) return false;
        p = q;
        break;
      }
      case EFI_HII_SIBT_STRINGS_UCS2:
      case EFI_HII_SIBT_STRINGS_UCS2_FONT:
      case EFI_HII_SIBT_STRINGS_SCSU:
      case EFI_HII_SIBT_STRINGS_SCSU_FONT: {
        bool font = type == EFI_HII_SIBT_STRINGS_UCS2_FONT || type == EFI_HII_SIBT_STRINGS_SCSU_FONT;
        bool wide = type == EFI_HII_SIBT_STRINGS_UCS2 || type == EFI_HII_SIBT_STRINGS_UCS2_FONT;
        // The header is the type, the optional font byte and a 16-bit count, so 3 or 4 bytes. The
        // count is always its last two bytes, at offset 1 or 2, and the strings follow back to
        // back. A count of 0 uses up no IDs.
        size_t head = 1 + (font ? 1 : 0) + 2;
        if (!need(head)) return false;
        uint16_t count = Read16(p + head - 2);
        const uint8_t *q = p + head;
        for (uint16_t i = 0; i < count; ++i) {
          HiiString s{};
          if (!(wide ? ucs2(&q, &s) : scsu(&q, &s))) return false;
          if (!add(std::move(s))) return false;
        }
        p = q;
        break;
      }
      case EFI_HII_SIBT_DUPLICATE: {
        if (!need(3)) return false;
        EFI_STRING_ID original = Read16(p + 1);
        // Only strings already read can be found, so a forward reference fails here, while a
        // duplicate of a duplicate works.
        const HiiString *found = out->Find(original);
        if (found == nullptr) {
          *why = "a duplicate block names string " + std::to_string(original) + ", which comes later or not at all";
          return false;
        }
        // Copied first because found points into the vector that add extends; growing it could
        // move the strings and leave the pointer dangling.
        HiiString copy = *found;
        if (!add(std::move(copy))) return false;
        p += 3;
        break;
      }
      case EFI_HII_SIBT_SKIP1:
      case EFI_HII_SIBT_SKIP2: {
        size_t size = type == EFI_HII_SIBT_SKIP1 ? 2 : 3;
        if (!need(size)) return false;
        // Leaves a gap in the numbering: after strings 1 and 2, a skip of 5 makes the next string
        // 8, and Find returns null for 3 to 7. The 0xFFFF limit is tested when a string is added,
        // not here.
        next_id += type == EFI_HII_SIBT_SKIP1 ? p[1] : Read16(p + 1);
        p += size;
        break;
      }
      case EFI_HII_SIBT_EXT1:
      case EFI_HII_SIBT_EXT2:
      case EFI_HII_SIBT_EXT4: {
        // The three forms differ in the width of their length field, 1, 2 or 4 bytes, which
        // follows the block type and a second type byte: headers of 3, 4 and 6 bytes.
        size_t head = type == EFI_HII_SIBT_EXT1 ? 3 : type == EFI_HII_SIBT_EXT2 ? 4 : 6;
        if (!need(head)) return false;
        uint64_t length = type == EFI_HII_SIBT_EXT1 ? p[2] : type == EFI_HII_SIBT_EXT2 ? Read16(p + 2) : Read32(p + 2);
        // The length counts the header too. A smaller value would move p into the block's own
        // header, and 0 would not move it at all, repeating this block for ever.
        if (length < head) {
          *why = "an extended string block shorter than its header";
          return false;
        }
        if (!need(length)) return false;
        p += length;
        break;
      }
      // The length of an unknown block cannot be told, so there is no way to find the next one and
      // the package is refused.
      default:
        *why = "unknown string block type " + HexNumber(type);
        return false;
    }
  }
}

// Checks the header from the outside in: the fixed part, then the two offsets, then the language
// tag, and only then the blocks. Each check makes the reads after it stay inside the package. On
// failure *why is set and *out may be partly filled, so the caller must discard it.
bool ParseStringPackage(const uint8_t *pkg, size_t length, HiiStringPackage *out, std::string *why) {
  constexpr size_t kFixed = __builtin_offsetof(EFI_HII_STRING_PACKAGE_HDR, Language);
  // The extra byte is the least a language can take, its terminator. The fixed part is 46 bytes,
  // so a header for en-US needs 46 + 6 = 52.
  if (length < kFixed + 1) {
    *why = "a string package shorter than its header";
    return false;
  }
  uint32_t header_size = Read32(pkg + __builtin_offsetof(EFI_HII_STRING_PACKAGE_HDR, HdrSize));
  uint32_t info = Read32(pkg + __builtin_offsetof(EFI_HII_STRING_PACKAGE_HDR, StringInfoOffset));
  if (header_size < kFixed + 1 || header_size > length) {
    *why = "string package HdrSize " + std::to_string(header_size) + " outside its package";
    return false;
  }
  // The string blocks must start behind the header and leave at least one byte, enough for an end
  // block.
  if (info < header_size || info >= length) {
    *why = "string package StringInfoOffset " + std::to_string(info) + " outside its package";
    return false;
  }
  const char *tag = reinterpret_cast<const char *>(pkg + kFixed);
  // The search stops at HdrSize, so a missing terminator cannot pull bytes of the string blocks
  // into the language.
  const void *nul = std::memchr(tag, 0, header_size - kFixed);
  if (nul == nullptr) {
    *why = "string package language not terminated inside its header";
    return false;
  }
  out->language.assign(tag, static_cast<const char *>(nul));
  if (out->language.empty()) {
    *why = "string package with an empty language";
    return false;
  }
  out->language_name = Read16(pkg + __builtin_offsetof(EFI_HII_STRING_PACKAGE_HDR, LanguageName));
  if (!ParseStringBlocks(pkg + info, pkg + length, out, why)) {
    *why = out->language + ": " + *why;
    return false;
  }
  return true;
}

// ---- EFIAPI entry points ----------------------------------------------------------

EFI_STATUS EFIAPI DbNew(const EFI_HII_DATABASE_PROTOCOL *This, const EFI_HII_PACKAGE_LIST_HEADER *List,
                        EFI_HANDLE Driver, EFI_HII_HANDLE *Handle) {
  // These wrappers refuse a null This and leave the other argument checks to the method, so a rule
  // has one place to be changed.
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return Self().NewPackageList(List, Driver, Handle);
}
EFI_STATUS EFIAPI DbRemove(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return Self().RemovePackageList(Handle);
}
EFI_STATUS EFIAPI DbUpdate(const EFI_HII_DATABASE_PROTOCOL *, EFI_HII_HANDLE, const EFI_HII_PACKAGE_LIST_HEADER *) {
  // Members without a model look at no argument, not even This: each call is traced and gets the
  // same answer.
  return Self().NotModelled("UpdatePackageList");
}
EFI_STATUS EFIAPI DbList(const EFI_HII_DATABASE_PROTOCOL *This, UINT8 Type, const EFI_GUID *Guid, UINTN *Length,
                         EFI_HII_HANDLE *Handles) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return Self().ListPackageLists(Type, Guid, Length, Handles);
}
EFI_STATUS EFIAPI DbExport(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle, UINTN *Size,
                           EFI_HII_PACKAGE_LIST_HEADER *Buffer) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return Self().ExportPackageLists(Handle, Size, Buffer);
}
EFI_STATUS EFIAPI DbRegisterNotify(const EFI_HII_DATABASE_PROTOCOL *, UINT8, const EFI_GUID *,
                                   EFI_HII_DATABASE_NOTIFY, EFI_HII_DATABASE_NOTIFY_TYPE, EFI_HANDLE *) {
  return Self().NotModelled("RegisterPackageNotify");
}
EFI_STATUS EFIAPI DbUnregisterNotify(const EFI_HII_DATABASE_PROTOCOL *, EFI_HANDLE) {
  return Self().NotModelled("UnregisterPackageNotify");
}
EFI_STATUS EFIAPI DbFindKeyboardLayouts(const EFI_HII_DATABASE_PROTOCOL *, UINT16 *, EFI_GUID *) {
  return Self().NotModelled("FindKeyboardLayouts");
}
EFI_STATUS EFIAPI DbGetKeyboardLayout(const EFI_HII_DATABASE_PROTOCOL *, const EFI_GUID *, UINT16 *,
                                      EFI_HII_KEYBOARD_LAYOUT *) {
  return Self().NotModelled("GetKeyboardLayout");
}
EFI_STATUS EFIAPI DbSetKeyboardLayout(const EFI_HII_DATABASE_PROTOCOL *, const EFI_GUID *) {
  return Self().NotModelled("SetKeyboardLayout");
}
EFI_STATUS EFIAPI DbGetPackageListHandle(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle,
                                         EFI_HANDLE *Driver) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return Self().GetPackageListHandle(Handle, Driver);
}

EFI_STATUS EFIAPI StrNew(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE, EFI_STRING_ID *, const CHAR8 *,
                         const CHAR16 *, const EFI_STRING, const EFI_FONT_INFO *) {
  return Self().NotModelled("NewString");
}
EFI_STATUS EFIAPI StrGet(const EFI_HII_STRING_PROTOCOL *This, const CHAR8 *Language, EFI_HII_HANDLE Handle,
                         EFI_STRING_ID Id, EFI_STRING String, UINTN *Size, EFI_FONT_INFO **Font) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return Self().GetString(Language, Handle, Id, String, Size, Font);
}
EFI_STATUS EFIAPI StrSet(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE, EFI_STRING_ID, const CHAR8 *,
                         const EFI_STRING, const EFI_FONT_INFO *) {
  return Self().NotModelled("SetString");
}
EFI_STATUS EFIAPI StrGetLanguages(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE Handle, CHAR8 *Languages,
                                  UINTN *Size) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return Self().GetLanguages(Handle, Languages, Size);
}
EFI_STATUS EFIAPI StrGetSecondary(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE, const CHAR8 *, CHAR8 *,
                                  UINTN *) {
  return Self().NotModelled("GetSecondaryLanguages");
}

}  // namespace

// ---- Parsed lists -------------------------------------------------------------------

const HiiString *HiiStringPackage::Find(EFI_STRING_ID id) const {
  for (const HiiString &s : strings)
    if (s.id == id) return &s;
  return nullptr;
}

std::string HiiPackageList::Languages() const {
  std::string out;
  std::vector<std::string> seen;
  for (const HiiStringPackage &p : string_packages) {
    // Whole tags are compared in a separate list, since searching the joined text would find en
    // inside en-US. Packages en-US, fr-FR, en-US give en-US;fr-FR, in order of first appearance.
    if (std::find(seen.begin(), seen.end(), p.language) != seen.end()) continue;
    seen.push_back(p.language);
    if (!out.empty()) out += ';';
    out += p.language;
  }
  return out;
}

// Returns a list only if the complete structure holds; otherwise *why says what is wrong and
// nothing of the list is kept. `available` is how many bytes may be read, and the list's own
// PackageLength must fit in it.
std::optional<HiiPackageList> ParseHiiPackageList(const uint8_t *bytes, size_t available, std::string *why) {
  constexpr size_t kHeader = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  if (bytes == nullptr || available < kHeader) {
    *why = "shorter than a package list header";
    return std::nullopt;
  }
  HiiPackageList list;
  std::memcpy(&list.guid, bytes, sizeof list.guid);
  uint32_t total = Read32(bytes + __builtin_offsetof(EFI_HII_PACKAGE_LIST_HEADER, PackageLength));
  // The smallest list is a 20-byte header with a 4-byte end package, 24 bytes. From here on total
  // is the limit, and bytes after it are ignored.
  if (total < kHeader + EFI_HII_PACKAGE_END_LENGTH || total > available) {
    *why = "PackageLength " + std::to_string(total) + " is not between " +
           std::to_string(kHeader + EFI_HII_PACKAGE_END_LENGTH) + " and the " + std::to_string(available) +
           " bytes given";
    return std::nullopt;
  }
  size_t offset = kHeader;
  bool ended = false;
  while (offset < total) {
    if (total - offset < sizeof(EFI_HII_PACKAGE_HEADER)) {
      *why = "a package header runs past PackageLength at offset " + std::to_string(offset);
      return std::nullopt;
    }
    const uint8_t *pkg = bytes + offset;
    uint32_t length = HiiPackageLength(pkg);
    uint8_t type = HiiPackageType(pkg);
    // The lower bound keeps the walk moving and the upper one keeps offset from passing total, so
    // the subtraction above cannot wrap.
    if (length < sizeof(EFI_HII_PACKAGE_HEADER) || length > total - offset) {
      *why = "package at offset " + std::to_string(offset) + " has length " + std::to_string(length) +
             ", outside the list";
      return std::nullopt;
    }
    if (type == EFI_HII_PACKAGE_END) {
      // The end package must close the list exactly: in a 24-byte list it starts at 20 and 20 + 4
      // equals the total. It is not stored among the packages, so their count leaves it out.
      if (length != EFI_HII_PACKAGE_END_LENGTH || offset + length != total) {
        *why = "the end package is not the last 4 bytes of the list";
        return std::nullopt;
      }
      ended = true;
      break;
    }
    if (type == EFI_HII_PACKAGE_STRINGS) {
      HiiStringPackage strings;
      if (!ParseStringPackage(pkg, length, &strings, why)) return std::nullopt;
      list.string_packages.push_back(std::move(strings));
    }
    // String packages are kept here as well as in parsed form, because ListPackageLists looks for
    // every type in this vector.
    list.packages.push_back(HiiPackage{type, std::vector<uint8_t>(pkg, pkg + length)});
    offset += length;
  }
  // Reached when the packages fill the list exactly but none of them is an end package.
  if (!ended) {
    *why = "no end package";
    return std::nullopt;
  }
  // The list as given, end package included, for ExportPackageLists. It is a copy, so the caller
  // may free its own afterwards.
  list.bytes.assign(bytes, bytes + total);
  return list;
}

// ---- The database -------------------------------------------------------------------

HiiDatabase::HiiDatabase(Platform &platform) : Component(platform) {
  // Members without a model get a function too, so a driver calling one leaves a trace instead of
  // jumping through a null pointer.
  database_.NewPackageList = &DbNew;
  database_.RemovePackageList = &DbRemove;
  database_.UpdatePackageList = &DbUpdate;
  database_.ListPackageLists = &DbList;
  database_.ExportPackageLists = &DbExport;
  database_.RegisterPackageNotify = &DbRegisterNotify;
  database_.UnregisterPackageNotify = &DbUnregisterNotify;
  database_.FindKeyboardLayouts = &DbFindKeyboardLayouts;
  database_.GetKeyboardLayout = &DbGetKeyboardLayout;
  database_.SetKeyboardLayout = &DbSetKeyboardLayout;
  database_.GetPackageListHandle = &DbGetPackageListHandle;
  strings_.NewString = &StrNew;
  strings_.GetString = &StrGet;
  strings_.SetString = &StrSet;
  strings_.GetLanguages = &StrGetLanguages;
  strings_.GetSecondaryLanguages = &StrGetSecondary;
}

void HiiDatabase::Start() {
  InstallAndLabel(platform_, &handle_, {{&gEfiHiiDatabaseProtocolGuid, &database_}, {&gEfiHiiStringProtocolGuid, &strings_}},
                  "HII", "HII protocols");
}

HiiDatabase::Entry *HiiDatabase::Lookup(EFI_HII_HANDLE handle) {
  if (handle == nullptr) return nullptr;
  // The handle is only compared with the token addresses and not dereferenced, so an unknown or
  // removed one simply gives null. The returned entry pointer lasts only until lists_ is changed,
  // unlike the handle itself.
  for (Entry &e : lists_)
    if (e.token.get() == handle) return &e;
  return nullptr;
}

const HiiDatabase::Entry *HiiDatabase::Lookup(EFI_HII_HANDLE handle) const {
  return const_cast<HiiDatabase *>(this)->Lookup(handle);
}

std::vector<EFI_HII_HANDLE> HiiDatabase::HandlesOf(const EFI_GUID &guid) const {
  std::vector<EFI_HII_HANDLE> out;
  for (const Entry &e : lists_)
    if (std::memcmp(&e.list.guid, &guid, sizeof guid) == 0) out.push_back(e.token.get());
  return out;
}

const HiiPackageList *HiiDatabase::List(EFI_HII_HANDLE handle) const {
  const Entry *e = Lookup(handle);
  return e ? &e->list : nullptr;
}

EFI_HANDLE HiiDatabase::DriverHandleOf(EFI_HII_HANDLE handle) const {
  const Entry *e = Lookup(handle);
  // Null can mean an unknown handle or a list registered without a driver; GetPackageListHandle
  // tells the two apart.
  return e ? e->driver : nullptr;
}

EFI_STATUS HiiDatabase::NotModelled(const char *member) {
  platform_.GetTrace().Add("hii", std::string(member) + " not modelled: EFI_UNSUPPORTED", {{"member", member}});
  return EFI_UNSUPPORTED;
}

EFI_STATUS HiiDatabase::NewPackageList(const EFI_HII_PACKAGE_LIST_HEADER *header, EFI_HANDLE driver,
                                       EFI_HII_HANDLE *handle) {
  if (header == nullptr || handle == nullptr) return EFI_INVALID_PARAMETER;
  const auto *bytes = reinterpret_cast<const uint8_t *>(header);
  // A list in a pool block is read no further than the block's end; one
  // elsewhere (static data) as far as its PackageLength says.
  size_t available = 0;
  Pool *pool = platform_.Find<Pool>();
  bool in_pool = pool != nullptr && pool->BytesAvailableAt(bytes, &available);
  std::string why;
  std::optional<HiiPackageList> list;
  if (in_pool && available < sizeof(EFI_HII_PACKAGE_LIST_HEADER)) {
    why = "the caller's pool block ends inside the package list header";
  } else {
    // Outside the pool nothing gives the true extent, so the list's own length is taken as the
    // limit. The parser's comparison of the two then always holds, and its inner checks do the
    // work.
    if (!in_pool) available = Read32(bytes + __builtin_offsetof(EFI_HII_PACKAGE_LIST_HEADER, PackageLength));
    list = ParseHiiPackageList(bytes, available, &why);
  }
  if (!list) {
    // A malformed list is reported as a defect of the caller, whereas the repeated GUID below is
    // only traced.
    platform_.ReportDefect(DefectKind::InvalidArgument, "NewPackageList of a malformed package list: " + why);
    platform_.GetTrace().Add("hii", "NewPackageList refused: " + why, {{"status", "EFI_INVALID_PARAMETER"}});
    return EFI_INVALID_PARAMETER;
  }
  // The UEFI Specification's NewPackageList answers EFI_INVALID_PARAMETER
  // when "PackageListGuid already exists in the HII database", whatever the
  // driver handle: one package list per GUID.
  for (const Entry &e : lists_) {
    if (std::memcmp(&e.list.guid, &list->guid, sizeof(EFI_GUID)) == 0) {
      platform_.GetTrace().Add("hii", "NewPackageList " + GuidName(list->guid) +
                                          " refused: a list with this GUID is registered",
                               {{"guid", GuidToText(list->guid)}, {"status", "EFI_INVALID_PARAMETER"}});
      return EFI_INVALID_PARAMETER;
    }
  }
  // The token is a heap byte that exists for its address. That address stays the same when the
  // entry is moved into lists_ and when the vector grows or closes a gap, so the handle given out
  // remains good.
  Entry entry{std::make_unique<uint8_t>(0), driver, std::move(*list)};
  *handle = entry.token.get();
  std::string languages = entry.list.Languages();
  platform_.GetTrace().Add("hii",
                           "NewPackageList " + GuidName(entry.list.guid) + ": " +
                               std::to_string(entry.list.packages.size()) + " packages, languages " +
                               (languages.empty() ? "none" : languages),
                           {{"guid", GuidToText(entry.list.guid)},
                            {"packages", entry.list.packages.size()},
                            {"languages", languages},
                            {"bytes", entry.list.bytes.size()}});
  // Comes after the trace, which still reads from entry; the move empties it.
  lists_.push_back(std::move(entry));
  return EFI_SUCCESS;
}

EFI_STATUS HiiDatabase::RemovePackageList(EFI_HII_HANDLE handle) {
  for (auto it = lists_.begin(); it != lists_.end(); ++it) {
    if (it->token.get() != handle || handle == nullptr) continue;
    // Traced before the erase, which destroys the GUID being printed along with the token behind
    // the handle.
    platform_.GetTrace().Add("hii", "RemovePackageList " + GuidName(it->list.guid),
                             {{"guid", GuidToText(it->list.guid)}});
    lists_.erase(it);
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS HiiDatabase::ListPackageLists(UINT8 type, const EFI_GUID *guid, UINTN *length, EFI_HII_HANDLE *handles) {
  // A *length of 0 with null handles is allowed: it is how a caller asks for the size needed.
  if (length == nullptr || (*length != 0 && handles == nullptr)) return EFI_INVALID_PARAMETER;
  // The GUID must be given for GUID packages and must be absent for every other type; both
  // mismatches are refused.
  if ((type == EFI_HII_PACKAGE_TYPE_GUID) != (guid != nullptr)) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HII_HANDLE> found;
  for (const Entry &e : lists_) {
    // Asking for all types matches each list at once, even one holding nothing but its end
    // package.
    bool match = type == EFI_HII_PACKAGE_TYPE_ALL;
    for (const HiiPackage &p : e.list.packages) {
      if (match) break;
      // A GUID package has its GUID right behind the 4-byte package header, so it needs at least
      // 20 bytes before the comparison may read it. One matching package is enough, and a list is
      // reported once however many match.
      if (p.type != type) continue;
      if (type != EFI_HII_PACKAGE_TYPE_GUID) match = true;
      else match = p.bytes.size() >= 4 + sizeof(EFI_GUID) && std::memcmp(p.bytes.data() + 4, guid, sizeof *guid) == 0;
    }
    if (match) found.push_back(e.token.get());
  }
  if (found.empty()) return EFI_NOT_FOUND;
  // Lengths are in bytes, not handles: three matching lists need 24 bytes where pointers take 8.
  UINTN needed = found.size() * sizeof(EFI_HII_HANDLE);
  if (*length < needed) {
    *length = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(handles, found.data(), needed);
  *length = needed;
  return EFI_SUCCESS;
}

EFI_STATUS HiiDatabase::ExportPackageLists(EFI_HII_HANDLE handle, UINTN *size, EFI_HII_PACKAGE_LIST_HEADER *buffer) {
  if (size == nullptr || (*size != 0 && buffer == nullptr)) return EFI_INVALID_PARAMETER;
  std::vector<uint8_t> out;
  // A null handle exports every list back to back in the order of registration, so lists of 24 and
  // 100 bytes give 124. With no lists registered this succeeds with a size of 0.
  if (handle == nullptr) {
    for (const Entry &e : lists_) out.insert(out.end(), e.list.bytes.begin(), e.list.bytes.end());
  } else {
    const Entry *e = Lookup(handle);
    if (e == nullptr) return EFI_NOT_FOUND;
    out = e->list.bytes;
  }
  if (*size < out.size()) {
    *size = out.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!out.empty()) std::memcpy(buffer, out.data(), out.size());
  *size = out.size();
  return EFI_SUCCESS;
}

EFI_STATUS HiiDatabase::GetPackageListHandle(EFI_HII_HANDLE handle, EFI_HANDLE *driver) {
  if (driver == nullptr) return EFI_INVALID_PARAMETER;
  const Entry *e = Lookup(handle);
  // An unknown handle is an invalid parameter here, while the export, removal and string calls
  // answer EFI_NOT_FOUND.
  if (e == nullptr) return EFI_INVALID_PARAMETER;
  *driver = e->driver;
  return EFI_SUCCESS;
}

EFI_STATUS HiiDatabase::GetString(const CHAR8 *language, EFI_HII_HANDLE handle, EFI_STRING_ID id, EFI_STRING string,
                                  UINTN *size, EFI_FONT_INFO **font) {
  if (language == nullptr || size == nullptr || id == 0 || (string == nullptr && *size != 0))
    return EFI_INVALID_PARAMETER;
  const Entry *e = Lookup(handle);
  if (e == nullptr) return EFI_NOT_FOUND;
  // Languages are compared as whole tags without regard to ASCII case: en-us finds en-US, but en
  // does not. There is no fallback to another language.
  std::string wanted = LowerAscii(reinterpret_cast<const char *>(language));
  const HiiString *found = nullptr;
  bool elsewhere = false;
  for (const HiiStringPackage &p : e->list.string_packages) {
    const HiiString *s = p.Find(id);
    // The search goes on after a miss, because the list may hold several packages of one language
    // with the ID in a later one.
    if (s == nullptr) continue;
    if (LowerAscii(p.language) == wanted) {
      found = s;
      break;
    }
    // Remembers that the ID exists in another language, which turns the answer from EFI_NOT_FOUND
    // into EFI_INVALID_LANGUAGE.
    elsewhere = true;
  }
  if (found == nullptr) return elsewhere ? EFI_INVALID_LANGUAGE : EFI_NOT_FOUND;
  if (!found->decodable) return NotModelled("GetString of an SCSU string outside ASCII");
  // Sizes are in bytes with the terminator, so OK needs (2 + 1) * 2 = 6. A null string is allowed
  // only with a size of 0, which is always below this, so the copy is not reached with a null
  // pointer.
  UINTN needed = (found->text.size() + 1) * sizeof(CHAR16);
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(string, found->text.data(), found->text.size() * sizeof(CHAR16));
  string[found->text.size()] = 0;
  *size = needed;
  // The model keeps no fonts: no font information goes back.
  if (font != nullptr) *font = nullptr;
  return EFI_SUCCESS;
}

EFI_STATUS HiiDatabase::GetLanguages(EFI_HII_HANDLE handle, CHAR8 *languages, UINTN *size) {
  if (size == nullptr || (languages == nullptr && *size != 0)) return EFI_INVALID_PARAMETER;
  const Entry *e = Lookup(handle);
  if (e == nullptr) return EFI_NOT_FOUND;
  std::string list = e->list.Languages();
  // Counts the terminator, so a list without string packages gives an empty text of size 1, and
  // the null buffer of a size query returns before the copy.
  UINTN needed = list.size() + 1;
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(languages, list.c_str(), needed);
  *size = needed;
  return EFI_SUCCESS;
}

void ConfigureHii(const Node &node, Platform *platform, const BuildContext &) {
  if (!node.IsAbsent() && !node.Json().is_boolean()) node.Fail("hii is true or false");
  if (platform && (node.IsAbsent() || node.Bool())) platform->Add<HiiDatabase>();
}

}  // namespace hostsim
