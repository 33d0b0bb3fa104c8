#include "hostsim/scenario/variable_decoder.h"

#include <cstdio>
#include <cstring>

#include "hostsim/text/device_path_text.h"
#include "hostsim/text/guid_text.h"
#include "hostsim/text/text_encoding.h"

namespace hostsim {

namespace {

constexpr uint32_t kTrailerSignature = 0x51565349;

uint16_t U16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t U32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

std::string U16List(const uint8_t *data, size_t size) {
  std::string out;
  char buf[8];
  for (size_t i = 0; i + 1 < size; i += 2) {
    std::snprintf(buf, sizeof buf, "%04X", U16(data + i));
    out += (out.empty() ? "" : ",") + std::string(buf);
  }
  if (size % 2) out += " +1 odd byte";
  return out.empty() ? "(empty)" : out;
}

}  // namespace

bool IsOptionName(const std::u16string &name, const char *prefix) {
  size_t n = std::strlen(prefix);
  if (name.size() != n + 4) return false;
  for (size_t i = 0; i < n; ++i)
    if (name[i] != static_cast<char16_t>(prefix[i])) return false;
  for (size_t i = n; i < name.size(); ++i) {
    char16_t c = name[i];
    if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'))) return false;
  }
  return true;
}

bool IsQvOrderName(const std::u16string &name) {
  return name.size() >= 9 && name.compare(0, 3, u"QV_") == 0 && name.find(u"BootOrder") != std::u16string::npos;
}

bool IsBackupName(const std::u16string &name) {
  if (name.size() != 12 || name.compare(0, 4, u"Boot") != 0) return false;
  for (size_t i = 4; i < 12; ++i) {
    char16_t c = name[i];
    if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F') || (c >= u'a' && c <= u'f'))) return false;
  }
  return true;
}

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
  if (offset + path_length > size) {
    *why = "file path list runs past the data";
    return std::nullopt;
  }
  fields.description = Utf16ToUtf8Lossy(description);
  fields.path = DevicePathToText(data + offset, path_length);
  size_t rest = size - offset - path_length;
  const uint8_t *optional = data + offset + path_length;
  if (rest >= 8 && U32(optional + rest - 4) == kTrailerSignature) {
    rest -= 8;
    fields.trailer_flags = U32(optional + rest);
  }
  fields.optional_data.assign(optional, optional + rest);
  return fields;
}

std::string LoadOptionTail(const LoadOptionFields &fields) {
  std::string out;
  if (!fields.optional_data.empty())
    out += " optional data " + std::to_string(fields.optional_data.size()) + " bytes " +
           HexBytes(fields.optional_data.data(), fields.optional_data.size(), 16);
  if (fields.trailer_flags) {
    char buf[32];
    std::snprintf(buf, sizeof buf, " flags 0x%X", *fields.trailer_flags);
    out += buf;
  }
  return out;
}

std::string DecodeLoadOption(const uint8_t *data, size_t size) {
  std::string why;
  auto fields = ParseLoadOptionFields(data, size, &why);
  if (!fields) return "malformed load option (" + why + ")";
  char buf[32];
  std::snprintf(buf, sizeof buf, "attr 0x%X%s ", fields->attributes, (fields->attributes & 1) ? " active" : "");
  return buf + ("\"" + fields->description + "\" ") + fields->path + LoadOptionTail(*fields);
}

std::string DecodeVariable(const VariableRecord &record) {
  const uint8_t *data = record.data.data();
  size_t size = record.data.size();
  const std::u16string &name = record.name;
  bool global = GuidEqual(record.guid, kEfiGlobalVariableGuid);
  if (global && (IsOptionName(name, "Boot") || IsOptionName(name, "Driver"))) return DecodeLoadOption(data, size);
  if (IsBackupName(name)) return "backup: " + DecodeLoadOption(data, size);
  if (global && (name == u"BootOrder" || name == u"DriverOrder")) return U16List(data, size);
  if (IsQvOrderName(name)) return HexBytes(data, size, 104);
  if (global && (name == u"BootNext" || name == u"BootCurrent") && size == 2) return U16List(data, size);
  if (global && (name == u"ConIn" || name == u"ConOut" || name == u"ErrOut" || name == u"ConInDev" ||
                 name == u"ConOutDev" || name == u"ErrOutDev"))
    return DevicePathToText(data, size);
  if (global && (name == u"PlatformLang" || name == u"Lang" || name == u"PlatformLangCodes" || name == u"LangCodes")) {
    std::string text(reinterpret_cast<const char *>(data), size);
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return "\"" + text + "\"";
  }
  if (size == 1) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", data[0]);
    return buf;
  }
  return std::to_string(size) + " bytes " + HexBytes(data, size, 32);
}

}  // namespace hostsim
