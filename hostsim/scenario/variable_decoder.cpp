#include "hostsim/scenario/variable_decoder.h"

#include <cstdio>
#include <cstring>

#include "hostsim/text/device_path_text.h"
#include "hostsim/text/guid_text.h"
#include "hostsim/text/text_encoding.h"
#include "platform/amt/oem_variables.h"

namespace hostsim {

namespace {

uint16_t U16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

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

std::string Hex4(unsigned value) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04X", value & 0xFFFF);
  return buf;
}

// QV_BootOptions: the setup program's switches this system reads.
std::string DecodeQvBootOptions(const uint8_t *data, size_t size) {
  if (size < sizeof(QvBootOptions)) return std::to_string(size) + " bytes, shorter than QV_BootOptions " + HexBytes(data, size, 32);
  QvBootOptions o;
  std::memcpy(&o, data, sizeof o);
  return std::string("network boot ") + (o.NetworkBoot == QV_BOOT_OPTIONS_NETWORK_BOOT_ENABLED ? "on" : "off") +
         ", removable boot " + (o.RemovableBoot ? "on" : "off") + ", USB boot " + (o.UsbBoot ? "on" : "off");
}

}  // namespace

std::optional<std::vector<std::string>> QvOrderEntries(const uint8_t *data, size_t size) {
  if (size < sizeof(QvBootOrder)) return std::nullopt;
  QvBootOrder order;
  std::memcpy(&order, data, sizeof order);
  std::vector<std::string> entries;
  unsigned count = order.EntryCount <= QV_BOOT_ORDER_MAX_ENTRIES ? order.EntryCount : QV_BOOT_ORDER_MAX_ENTRIES;
  for (unsigned k = 0; k < count; ++k) {
    unsigned entry = order.Positions[k];
    if (entry == 0 || entry > count) {
      entries.push_back("position " + std::to_string(entry) + "?");
      continue;
    }
    entries.push_back(Hex4(order.OptionNumbers[entry - 1]) + (order.EntryEnabled[entry - 1] ? "" : "-"));
  }
  if (!order.TableEnabled) entries.push_back("(table off)");
  return entries;
}

bool IsQvOrderName(const std::u16string &name) {
  return name.size() >= 9 && name.compare(0, 3, u"QV_") == 0 && name.find(u"BootOrder") != std::u16string::npos;
}

// The length test comes first, so the loop can index up to 11. It also keeps out Boot0003, which
// has only four digits; the GUID is left to the caller.
bool IsBackupName(const std::u16string &name) {
  if (name.size() != 12 || name.compare(0, 4, u"Boot") != 0) return false;
  for (size_t i = 4; i < 12; ++i) {
    char16_t c = name[i];
    if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F') || (c >= u'a' && c <= u'f'))) return false;
  }
  return true;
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

std::string HandleVariableText(const VariableRecord &record, const ProtocolDb &Db) {
  if (!GuidEqual(record.guid, gQvVendorGuid) || record.data.size() != sizeof(uint64_t) ||
      (record.name != GPT_OS_RECOVERY_HANDLE_VARIABLE_NAME && record.name != MBR_OS_RECOVERY_HANDLE_VARIABLE_NAME))
    return "";
  uint64_t value = 0;
  std::memcpy(&value, record.data.data(), sizeof value);
  if (value == 0) return "no handle (0)";
  return Db.HandleName(reinterpret_cast<EFI_HANDLE>(static_cast<uintptr_t>(value)));
}

std::string DecodeVariable(const VariableRecord &record, const ProtocolDb *Db) {
  if (Db != nullptr)
    if (std::string handle = HandleVariableText(record, *Db); !handle.empty()) return handle;
  const uint8_t *data = record.data.data();
  size_t size = record.data.size();
  const std::u16string &name = record.name;
  bool global = GuidEqual(record.guid, kEfiGlobalVariableGuid);
  if (global && (IsOptionName(name, "Boot") || IsOptionName(name, "Driver"))) return DecodeLoadOption(data, size);
  if (IsBackupName(name)) return "backup: " + DecodeLoadOption(data, size);
  if (global && (name == u"BootOrder" || name == u"DriverOrder")) return U16List(data, size);
  if (IsQvOrderName(name)) {
    std::optional<std::vector<std::string>> entries = QvOrderEntries(data, size);
    if (!entries) return std::to_string(size) + " bytes, shorter than an order table " + HexBytes(data, size, 32);
    std::string out;
    for (const auto &e : *entries) out += (out.empty() ? "" : ",") + e;
    return "display order " + (out.empty() ? std::string("(empty)") : out) + " (\"-\": may not boot)";
  }
  if (name == QV_BOOT_OPTIONS_VARIABLE_NAME) return DecodeQvBootOptions(data, size);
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
