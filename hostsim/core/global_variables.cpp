/*
 * Describes the globally defined UEFI variables and checks data against their formats. One table
 * maps a name, or a prefix followed by a number, to an attribute rule and a data layout, and both
 * public lookups go through Find. The layout check returns a description of the fault; no result
 * means well-formed data, but also an unknown name or a layout that is not checked. For load
 * options, ParseLoadOptionFields splits the bytes and reports offsets, which the fault check uses
 * to walk the device paths in place.
 */
#include "hostsim/core/global_variables.h"

#include <cstring>

#include "hostsim/core/path_bytes.h"
#include "hostsim/text/device_path_text.h"
#include "hostsim/text/text_encoding.h"
#include "platform/efi_system_table.h"

namespace hostsim {

namespace {

// Both readers assemble little-endian values byte by byte, so the data needs no alignment. The
// caller must have checked that enough bytes are there.
uint16_t U16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// The top byte is widened to unsigned first, because a value of 0x80 or more shifted by 24 does
// not fit in an int.
uint32_t U32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

constexpr uint32_t kTrailerSignature = 0x51565349;
constexpr uint32_t kBsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t kNvBsRt = EFI_VARIABLE_NON_VOLATILE | kBsRt;
constexpr uint32_t kNvBsRtAt = kNvBsRt | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

enum class Layout { Unchecked, LoadOption, Order, TwoBytes, DevicePath, Iso639, AsciiZ };

struct Entry {
  const char *name;  // a prefix for a numbered name (Boot####)
  bool numbered;
  GlobalVariableRule rule;
  Layout layout;
};

// The UEFI Specification's table of globally defined variables.
constexpr Entry kTable[] = {
    {"AuditMode", false, {kBsRt, false}, Layout::Unchecked},
    {"Boot", true, {kNvBsRt, false}, Layout::LoadOption},
    {"BootCurrent", false, {kBsRt, false}, Layout::TwoBytes},
    {"BootNext", false, {kNvBsRt, false}, Layout::TwoBytes},
    {"BootOrder", false, {kNvBsRt, false}, Layout::Order},
    {"BootOptionSupport", false, {kBsRt, true}, Layout::Unchecked},
    {"ConIn", false, {kNvBsRt, false}, Layout::DevicePath},
    {"ConInDev", false, {kBsRt, false}, Layout::DevicePath},
    {"ConOut", false, {kNvBsRt, false}, Layout::DevicePath},
    {"ConOutDev", false, {kBsRt, false}, Layout::DevicePath},
    {"dbDefault", false, {kBsRt, false}, Layout::Unchecked},
    {"dbrDefault", false, {kBsRt, false}, Layout::Unchecked},
    {"dbtDefault", false, {kBsRt, false}, Layout::Unchecked},
    {"dbxDefault", false, {kBsRt, false}, Layout::Unchecked},
    {"DeployedMode", false, {kBsRt, false}, Layout::Unchecked},
    {"Driver", true, {kNvBsRt, false}, Layout::LoadOption},
    {"DriverOrder", false, {kNvBsRt, false}, Layout::Order},
    {"ErrOut", false, {kNvBsRt, false}, Layout::DevicePath},
    {"ErrOutDev", false, {kBsRt, false}, Layout::DevicePath},
    {"HwErrRecSupport", false, {kNvBsRt, false}, Layout::Unchecked},
    {"KEK", false, {kNvBsRtAt, false}, Layout::Unchecked},
    {"KEKDefault", false, {kBsRt, false}, Layout::Unchecked},
    {"Key", true, {kNvBsRt, false}, Layout::Unchecked},
    {"Lang", false, {kNvBsRt, false}, Layout::Iso639},
    {"LangCodes", false, {kBsRt, true}, Layout::Unchecked},
    {"OsIndications", false, {kNvBsRt, false}, Layout::Unchecked},
    {"OsIndicationsSupported", false, {kBsRt, true}, Layout::Unchecked},
    {"OsRecoveryOrder", false, {kNvBsRtAt, false}, Layout::Unchecked},
    {"PK", false, {kNvBsRtAt, false}, Layout::Unchecked},
    {"PKDefault", false, {kBsRt, false}, Layout::Unchecked},
    {"PlatformLang", false, {kNvBsRt, false}, Layout::AsciiZ},
    {"PlatformLangCodes", false, {kBsRt, true}, Layout::Unchecked},
    {"PlatformRecovery", true, {kBsRt, false}, Layout::LoadOption},
    {"SecureBoot", false, {kBsRt, true}, Layout::Unchecked},
    {"SetupMode", false, {kBsRt, true}, Layout::Unchecked},
    {"SignatureSupport", false, {kBsRt, true}, Layout::Unchecked},
    {"SysPrep", true, {kNvBsRt, false}, Layout::LoadOption},
    {"SysPrepOrder", false, {kNvBsRt, false}, Layout::Order},
    {"Timeout", false, {kNvBsRt, false}, Layout::TwoBytes},
    {"VendorKeys", false, {kBsRt, true}, Layout::Unchecked},
};

bool NameIs(std::u16string_view name, const char *ascii) {
  // The length must match as well, so a name that carries its terminating NUL within the view is
  // not found. Case matters.
  const size_t n = std::strlen(ascii);
  if (name.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (name[i] != static_cast<char16_t>(ascii[i])) return false;
  return true;
}

// A numbered entry matches only with four hex digits after its prefix. BootNext also has four
// characters after Boot, but N is not a hex digit, so it falls through to its own entry.
const Entry *Find(std::u16string_view name) {
  for (const Entry &e : kTable)
    if (e.numbered ? IsOptionName(name, e.name) : NameIs(name, e.name)) return &e;
  return nullptr;
}

// One or more device paths, each ending in an end node, filling `size`.
bool IsPathList(const uint8_t *data, size_t size) {
  size_t offset = 0;
  while (offset < size) {
    const size_t one = path_bytes::Size(data + offset, size - offset);
    // A size of zero means no valid path starts here; going on would also leave offset unchanged
    // and loop forever.
    if (one == 0) return false;
    offset += one;
  }
  // An empty list is a fault too, as a load option needs at least one path.
  return size != 0;
}

std::optional<std::string> LoadOptionFault(const uint8_t *data, size_t size) {
  std::string why;
  auto fields = ParseLoadOptionFields(data, size, &why);
  if (!fields) return "not a load option: " + why;
  // The parser only makes sure that the path list lies within the data; its contents are checked
  // here.
  if (!IsPathList(data + fields->path_offset, fields->path_length))
    return "not a load option: the file path list of " + std::to_string(fields->path_length) +
           " bytes is not device paths ending in an end node";
  return std::nullopt;
}

}  // namespace

bool IsOptionName(std::u16string_view name, const char *prefix) {
  size_t n = std::strlen(prefix);
  if (name.size() != n + 4) return false;
  for (size_t i = 0; i < n; ++i)
    if (name[i] != static_cast<char16_t>(prefix[i])) return false;
  for (size_t i = n; i < name.size(); ++i) {
    char16_t c = name[i];
    // Only upper-case digits count: Boot000A is an option name, Boot000a is not.
    if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'))) return false;
  }
  return true;
}

// Reads, in order, 4 bytes of attributes, 2 bytes of path list length, a NUL-terminated UTF-16
// description, the path list, and the optional data that fills the rest. On failure it writes the
// reason through why, which must not be null.
std::optional<LoadOptionFields> ParseLoadOptionFields(const uint8_t *data, size_t size, std::string *why) {
  if (size < 6) {
    *why = std::to_string(size) + " bytes";
    return std::nullopt;
  }
  LoadOptionFields fields;
  fields.attributes = U32(data);
  uint16_t path_length = U16(data + 4);
  size_t offset = 6;
  std::u16string description;
  bool terminated = false;
  // Continues only while a whole two-byte unit is left, so an odd last byte is not read as half a
  // character.
  while (offset + 1 < size) {
    char16_t c = U16(data + offset);
    offset += 2;
    if (c == 0) {
      terminated = true;
      break;
    }
    description.push_back(c);
  }
  if (!terminated) {
    *why = "description has no NUL";
    return std::nullopt;
  }
  // Everything below relies on this bound: without it the subtraction for rest could wrap to a
  // huge size.
  if (offset + path_length > size) {
    *why = "file path list runs past the data";
    return std::nullopt;
  }
  fields.description = Utf16ToUtf8Lossy(description);
  fields.path = DevicePathToText(data + offset, path_length);
  fields.path_offset = offset;
  fields.path_length = path_length;
  size_t rest = size - offset - path_length;
  const uint8_t *optional = data + offset + path_length;
  // A trailer is the last 8 bytes, flags then signature, and is cut off only when the signature
  // matches. With 20 bytes of optional data, the signature is read at 16, rest drops to 12, the
  // flags are read at 12, and 12 bytes are kept.
  if (rest >= 8 && U32(optional + rest - 4) == kTrailerSignature) {
    rest -= 8;
    fields.trailer_flags = U32(optional + rest);
  }
  fields.optional_data.assign(optional, optional + rest);
  return fields;
}

std::optional<GlobalVariableRule> FindGlobalVariableRule(std::u16string_view name) {
  const Entry *e = Find(name);
  if (e == nullptr) return std::nullopt;
  return e->rule;
}

std::optional<std::string> GlobalVariableLayoutFault(std::u16string_view name, const uint8_t *data, size_t size) {
  const Entry *e = Find(name);
  if (e == nullptr) return std::nullopt;
  const std::string what = Utf16ToUtf8Lossy(name) + " of " + std::to_string(size) + " bytes";
  switch (e->layout) {
    case Layout::Unchecked:
      return std::nullopt;
    case Layout::LoadOption:
      return LoadOptionFault(data, size);
    case Layout::Order:
      // An empty list passes, since zero is even.
      if (size % 2 != 0) return what + ", not a list of UINT16";
      return std::nullopt;
    case Layout::TwoBytes:
      if (size != 2) return what + ", not one UINT16";
      return std::nullopt;
    case Layout::DevicePath:
      // Exactly one path must fill the value; bytes after its end node are a fault. The separate
      // test for zero is needed because a failed Size of 0 would equal the length of an empty
      // value.
      if (size == 0 || path_bytes::Size(data, size) != size) return what + ", not a device path ending in an end node";
      return std::nullopt;
    case Layout::Iso639:
      if (size != 3) return what + ", not a 3-character language code";
      return std::nullopt;
    case Layout::AsciiZ:
      // The first NUL must also be the last byte: "en" plus NUL passes, while a missing NUL or one
      // in the middle fails. Testing for size zero first protects the access to the last byte.
      if (size == 0 || data[size - 1] != 0 || std::memchr(data, 0, size) != data + size - 1)
        return what + ", not one NUL-terminated ASCII string";
      for (size_t i = 0; i + 1 < size; ++i)
        if (data[i] >= 0x80) return what + ", not one NUL-terminated ASCII string";
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace hostsim
