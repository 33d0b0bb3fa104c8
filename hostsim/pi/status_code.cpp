#include "hostsim/pi/status_code.h"

#include <cstring>

#include "hostsim/text/guid_text.h"
#include "hostsim/core/protocol_db.h"
#include "hostsim/text/text_encoding.h"
#include "platform/amt/driver_identity.h"

namespace hostsim {

namespace {

// One table row. The code holds just the bits its table is searched by, still in their original
// position, so a caller must mask a value before the lookup.
struct Name {
  uint32_t code;
  const char *text;
};

// Searched by the class bits alone.
constexpr Name kClasses[] = {
    {EFI_COMPUTING_UNIT, "Computing unit"},
    {EFI_PERIPHERAL, "Peripheral"},
    {EFI_IO_BUS, "I/O bus"},
    {EFI_SOFTWARE, "Software"},
};

// The codes here include the class bits, because a subclass number is reused from one class to the
// next. That is why "unspecified" appears once per class, and why the search value must keep both
// fields.
constexpr Name kSubclasses[] = {
    {EFI_COMPUTING_UNIT_UNSPECIFIED, "unspecified"},
    {EFI_COMPUTING_UNIT_HOST_PROCESSOR, "host processor"},
    {EFI_COMPUTING_UNIT_FIRMWARE_PROCESSOR, "firmware processor"},
    {EFI_COMPUTING_UNIT_IO_PROCESSOR, "I/O processor"},
    {EFI_COMPUTING_UNIT_CACHE, "cache"},
    {EFI_COMPUTING_UNIT_MEMORY, "memory"},
    {EFI_COMPUTING_UNIT_CHIPSET, "chipset"},
    {EFI_PERIPHERAL_UNSPECIFIED, "unspecified"},
    {EFI_PERIPHERAL_KEYBOARD, "keyboard"},
    {EFI_PERIPHERAL_MOUSE, "mouse"},
    {EFI_PERIPHERAL_LOCAL_CONSOLE, "local console"},
    {EFI_PERIPHERAL_REMOTE_CONSOLE, "remote console"},
    {EFI_PERIPHERAL_SERIAL_PORT, "serial port"},
    {EFI_PERIPHERAL_PARALLEL_PORT, "parallel port"},
    {EFI_PERIPHERAL_FIXED_MEDIA, "fixed media"},
    {EFI_PERIPHERAL_REMOVABLE_MEDIA, "removable media"},
    {EFI_PERIPHERAL_AUDIO_INPUT, "audio input"},
    {EFI_PERIPHERAL_AUDIO_OUTPUT, "audio output"},
    {EFI_PERIPHERAL_LCD_DEVICE, "LCD device"},
    {EFI_PERIPHERAL_NETWORK, "network"},
    {EFI_PERIPHERAL_DOCKING, "docking"},
    {EFI_PERIPHERAL_TPM, "TPM"},
    {EFI_IO_BUS_UNSPECIFIED, "unspecified"},
    {EFI_IO_BUS_PCI, "PCI"},
    {EFI_IO_BUS_USB, "USB"},
    {EFI_IO_BUS_IBA, "InfiniBand"},
    {EFI_IO_BUS_AGP, "AGP"},
    {EFI_IO_BUS_PC_CARD, "PC card"},
    {EFI_IO_BUS_LPC, "LPC"},
    {EFI_IO_BUS_SCSI, "SCSI"},
    {EFI_IO_BUS_ATA_ATAPI, "ATA/ATAPI"},
    {EFI_IO_BUS_FC, "Fibre Channel"},
    {EFI_IO_BUS_IP_NETWORK, "IP network"},
    {EFI_IO_BUS_SMBUS, "SMBus"},
    {EFI_IO_BUS_I2C, "I2C"},
    {EFI_SOFTWARE_UNSPECIFIED, "unspecified"},
    {EFI_SOFTWARE_SEC, "SEC"},
    {EFI_SOFTWARE_PEI_CORE, "PEI core"},
    {EFI_SOFTWARE_PEI_MODULE, "PEI module"},
    {EFI_SOFTWARE_DXE_CORE, "DXE core"},
    {EFI_SOFTWARE_DXE_BS_DRIVER, "DXE boot-services driver"},
    {EFI_SOFTWARE_DXE_RT_DRIVER, "DXE runtime driver"},
    {EFI_SOFTWARE_SMM_DRIVER, "SMM driver"},
    {EFI_SOFTWARE_EFI_APPLICATION, "UEFI application"},
    {EFI_SOFTWARE_EFI_OS_LOADER, "OS loader"},
    {EFI_SOFTWARE_EFI_RT, "runtime"},
    {EFI_SOFTWARE_EFI_AL, "after life"},
    {EFI_SOFTWARE_EBC_EXCEPTION, "EBC exception"},
    {EFI_SOFTWARE_IA32_EXCEPTION, "IA-32 exception"},
    {EFI_SOFTWARE_IPF_EXCEPTION, "IPF exception"},
    {EFI_SOFTWARE_PEI_SERVICE, "PEI service"},
    {EFI_SOFTWARE_EFI_BOOT_SERVICE, "boot service"},
    {EFI_SOFTWARE_EFI_RUNTIME_SERVICE, "runtime service"},
    {EFI_SOFTWARE_EFI_DXE_SERVICE, "DXE service"},
    {EFI_SOFTWARE_X64_EXCEPTION, "x64 exception"},
    {EFI_SOFTWARE_ARM_EXCEPTION, "ARM exception"},
};

// Operations common to all software subclasses, used for progress codes below the
// subclass-specific range.
constexpr Name kSoftwareProgress[] = {
    {EFI_SW_PC_INIT, "init"},
    {EFI_SW_PC_LOAD, "load"},
    {EFI_SW_PC_INIT_BEGIN, "init begin"},
    {EFI_SW_PC_INIT_END, "init end"},
    {EFI_SW_PC_AUTHENTICATE_BEGIN, "authenticate begin"},
    {EFI_SW_PC_AUTHENTICATE_END, "authenticate end"},
    {EFI_SW_PC_INPUT_WAIT, "input wait"},
    {EFI_SW_PC_USER_SETUP, "user setup"},
};

// Kept apart from the progress names because the same operation number has another meaning in an
// error report.
constexpr Name kSoftwareErrors[] = {
    {EFI_SW_EC_NON_SPECIFIC, "non-specific"},
    {EFI_SW_EC_LOAD_ERROR, "load error"},
    {EFI_SW_EC_INVALID_PARAMETER, "invalid parameter"},
    {EFI_SW_EC_UNSUPPORTED, "unsupported"},
    {EFI_SW_EC_INVALID_BUFFER, "invalid buffer"},
    {EFI_SW_EC_OUT_OF_RESOURCES, "out of resources"},
    {EFI_SW_EC_ABORTED, "aborted"},
    {EFI_SW_EC_ILLEGAL_SOFTWARE_STATE, "illegal software state"},
    {EFI_SW_EC_ILLEGAL_HARDWARE_STATE, "illegal hardware state"},
    {EFI_SW_EC_START_ERROR, "start error"},
    {EFI_SW_EC_BAD_DATE_TIME, "bad date/time"},
    {EFI_SW_EC_CFG_INVALID, "configuration invalid"},
    {EFI_SW_EC_CFG_CLR_REQUEST, "configuration clear request"},
    {EFI_SW_EC_CFG_DEFAULT, "configuration default"},
    {EFI_SW_EC_PWD_INVALID, "password invalid"},
    {EFI_SW_EC_PWD_CLR_REQUEST, "password clear request"},
    {EFI_SW_EC_PWD_CLEARED, "password cleared"},
    {EFI_SW_EC_EVENT_LOG_FULL, "event log full"},
};

// Subclass-specific operations, valid for the DXE boot-services driver subclass alone; another
// subclass may use the same numbers differently.
constexpr Name kDxeBsProgress[] = {
    {EFI_SW_DXE_BS_PC_LEGACY_OPROM_INIT, "legacy option ROM init"},
    {EFI_SW_DXE_BS_PC_READY_TO_BOOT_EVENT, "ready-to-boot event"},
    {EFI_SW_DXE_BS_PC_LEGACY_BOOT_EVENT, "legacy boot event"},
    {EFI_SW_DXE_BS_PC_EXIT_BOOT_SERVICES_EVENT, "exit-boot-services event"},
    {EFI_SW_DXE_BS_PC_VIRTUAL_ADDRESS_CHANGE_EVENT, "virtual-address-change event"},
    {EFI_SW_DXE_BS_PC_VARIABLE_SERVICES_INIT, "variable services init"},
    {EFI_SW_DXE_BS_PC_VARIABLE_RECLAIM, "variable reclaim"},
    {EFI_SW_DXE_BS_PC_ATTEMPT_BOOT_ORDER_EVENT, "attempt boot order event"},
    {EFI_SW_DXE_BS_PC_CONFIG_RESET, "configuration reset"},
    {EFI_SW_DXE_BS_PC_CSM_INIT, "CSM init"},
};

constexpr Name kDxeBsErrors[] = {
    {EFI_SW_DXE_BS_EC_LEGACY_OPROM_NO_SPACE, "legacy option ROM: no space"},
    {EFI_SW_DXE_BS_EC_INVALID_PASSWORD, "invalid password"},
    {EFI_SW_DXE_BS_EC_BOOT_OPTION_LOAD_ERROR, "boot option load error"},
    {EFI_SW_DXE_BS_EC_BOOT_OPTION_FAILED, "boot option failed"},
    {EFI_SW_DXE_BS_EC_INVALID_IDE_PASSWORD, "invalid IDE password"},
};

// Works on a table of any length, as the array reference lets the size be deduced. The first match
// wins, and null tells the caller to print a number instead.
template <size_t N>
const char *Lookup(const Name (&table)[N], uint32_t code) {
  for (const Name &n : table)
    if (n.code == code) return n.text;
  return nullptr;
}

// Names the operation bits, whose meaning depends on the class, the subclass and the kind of
// report. Only software operations have tables, so other classes get the number, or the OEM form.
std::string OperationName(EFI_STATUS_CODE_VALUE value, EFI_STATUS_CODE_TYPE type) {
  const uint32_t kind = type & EFI_STATUS_CODE_TYPE_MASK;
  const uint32_t op = value & EFI_STATUS_CODE_OPERATION_MASK;
  const uint32_t cls = value & EFI_STATUS_CODE_CLASS_MASK;
  const uint32_t sub = value & (EFI_STATUS_CODE_CLASS_MASK | EFI_STATUS_CODE_SUBCLASS_MASK);
  const char *name = nullptr;
  // The OEM range lies above the subclass-specific one, so it has to be tested first; otherwise an
  // OEM operation would be searched for in the tables below.
  if (op >= EFI_OEM_SPECIFIC) return "OEM " + HexNumber(op, 4);
  if (cls == EFI_SOFTWARE) {
    if (op >= EFI_SUBCLASS_SPECIFIC) {
      // Each kind other than an error, debug included, uses the progress table here. In the common
      // range below, a debug code gets no name.
      if (sub == EFI_SOFTWARE_DXE_BS_DRIVER)
        name = kind == EFI_ERROR_CODE ? Lookup(kDxeBsErrors, op) : Lookup(kDxeBsProgress, op);
    } else if (kind == EFI_PROGRESS_CODE) {
      name = Lookup(kSoftwareProgress, op);
    } else if (kind == EFI_ERROR_CODE) {
      name = Lookup(kSoftwareErrors, op);
    }
  }
  return name != nullptr ? std::string(name) : "operation " + HexNumber(op, 4);
}

// The level of a debug code's value.
DebugLevel LevelOfDebugValue(EFI_STATUS_CODE_VALUE value) {
  switch (value) {
    case AMTBOOT_DEBUG_ERROR: return DebugLevel::Error;
    case AMTBOOT_DEBUG_WARN: return DebugLevel::Warn;
    case AMTBOOT_DEBUG_VERBOSE: return DebugLevel::Verbose;
    default: return DebugLevel::Info;
  }
}

constexpr size_t kMaxStringCharacters = 4096;

std::string DebugLine(const StatusCodeRecord &rec) {
  return std::string(DebugLevelName(LevelOfDebugValue(rec.value))) + ": " + *rec.text;
}

bool IsDebugMessage(const StatusCodeRecord &rec) {
  return (rec.type & EFI_STATUS_CODE_TYPE_MASK) == EFI_DEBUG_CODE && rec.text.has_value();
}

}  // namespace

const char *DebugLevelName(DebugLevel level) {
  switch (level) {
    case DebugLevel::Error: return "error";
    case DebugLevel::Warn: return "warn";
    case DebugLevel::Info: return "info";
    case DebugLevel::Verbose: return "verbose";
  }
  return "info";
}

std::optional<DebugLevel> ParseDebugLevel(const std::string &name) {
  for (DebugLevel level : {DebugLevel::Error, DebugLevel::Warn, DebugLevel::Info, DebugLevel::Verbose})
    if (name == DebugLevelName(level)) return level;
  return std::nullopt;
}

std::vector<std::string> StatusCode::DebugMessages() const {
  std::vector<std::string> out;
  for (const auto &rec : records_)
    if (IsDebugMessage(rec)) out.push_back(DebugLine(rec));
  return out;
}

// The severity bits are shown for errors alone. As an example, 0x80000002 is the error kind with
// major severity and gives "error (major)"; with no severity bits the text is just "error".
std::string DescribeStatusCodeType(EFI_STATUS_CODE_TYPE type) {
  std::string kind;
  switch (type & EFI_STATUS_CODE_TYPE_MASK) {
    case EFI_PROGRESS_CODE: kind = "progress"; break;
    case EFI_ERROR_CODE: kind = "error"; break;
    case EFI_DEBUG_CODE: kind = "debug"; break;
    default: kind = "type " + HexNumber(type & EFI_STATUS_CODE_TYPE_MASK, 2); break;
  }
  if ((type & EFI_STATUS_CODE_TYPE_MASK) == EFI_ERROR_CODE) {
    switch (type & EFI_STATUS_CODE_SEVERITY_MASK) {
      case 0: break;
      case EFI_ERROR_MINOR: kind += " (minor)"; break;
      case EFI_ERROR_MAJOR: kind += " (major)"; break;
      case EFI_ERROR_UNRECOVERED: kind += " (unrecovered)"; break;
      case EFI_ERROR_UNCONTAINED: kind += " (uncontained)"; break;
      default: kind += " (severity " + HexNumber(type & EFI_STATUS_CODE_SEVERITY_MASK, 8) + ")"; break;
    }
  }
  return kind;
}

// Gives class, subclass and operation separated by slashes. The type is needed because it selects
// the operation table: 0x03051001 reads "Software / DXE boot-services driver / ready-to-boot
// event" as a progress code, but ends in "invalid password" as an error.
std::string DescribeStatusCodeValue(EFI_STATUS_CODE_VALUE value, EFI_STATUS_CODE_TYPE type) {
  const uint32_t cls = value & EFI_STATUS_CODE_CLASS_MASK;
  const uint32_t sub = value & (EFI_STATUS_CODE_CLASS_MASK | EFI_STATUS_CODE_SUBCLASS_MASK);
  const char *cls_name = Lookup(kClasses, cls);
  // With an unknown class the other fields cannot be named either, so all are shown as numbers.
  // The shifts bring each field down to its low byte: 0x7F020005 has class 7F, subclass 02 and
  // operation 0005.
  if (cls_name == nullptr) return "class " + HexNumber(cls >> 24, 2) + " / subclass " +
                                  HexNumber((sub >> 16) & 0xFF, 2) + " / operation " +
                                  HexNumber(value & EFI_STATUS_CODE_OPERATION_MASK, 4);
  const char *sub_name = Lookup(kSubclasses, sub);
  std::string text = cls_name;
  text += " / ";
  text += sub_name != nullptr ? std::string(sub_name) : "subclass " + HexNumber((sub >> 16) & 0xFF, 2);
  text += " / ";
  text += OperationName(value, type);
  return text;
}

// The table needs a plain function, so it gets the static thunk, which finds the object again at
// call time.
StatusCode::StatusCode(Platform &platform) : Component(platform) {
  protocol_.ReportStatusCode = &ReportStatusCodeThunk;
}

void StatusCode::Start() {
  InstallAndLabel(platform_, &handle_, {{&gEfiStatusCodeRuntimeProtocolGuid, &protocol_}}, "status code",
                  "status code protocol");
}

// Returns copies in the order the reports came in. Without a type each report of the value
// matches; with one, the whole type must be equal, severity included, so a search for a plain
// error does not find the same error marked major.
std::vector<StatusCodeRecord> StatusCode::Find(EFI_STATUS_CODE_VALUE value,
                                               std::optional<EFI_STATUS_CODE_TYPE> type) const {
  std::vector<StatusCodeRecord> out;
  for (const auto &r : records_)
    if (r.value == value && (!type || r.type == *type)) out.push_back(r);
  return out;
}

EFI_STATUS EFIAPI StatusCode::ReportStatusCodeThunk(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value,
                                                    UINT32 Instance, const EFI_GUID *CallerId,
                                                    EFI_STATUS_CODE_DATA *Data) {
  StatusCode *self = Platform::Current().Find<StatusCode>();
  // A current platform without this component answers an error status instead of failing the call
  // in some other way.
  if (self == nullptr) return EFI_UNSUPPORTED;
  return self->Report(Type, Value, Instance, CallerId, Data);
}

std::optional<std::string> StatusCode::DecodeString(EFI_STATUS_CODE_VALUE value, const EFI_STATUS_CODE_DATA &header,
                                                    const EFI_STATUS_CODE_STRING_DATA *data) {
  const std::string where = "ReportStatusCode " + HexNumber(value, 8) + ": string data ";
  constexpr size_t kNeeded = sizeof(EFI_STATUS_CODE_STRING_DATA) - sizeof(EFI_STATUS_CODE_DATA);
  if (header.HeaderSize != sizeof(EFI_STATUS_CODE_DATA) || header.Size < kNeeded) {
    platform_.ReportDefect(DefectKind::InvalidArgument, where + "of " + std::to_string(header.Size) +
                                                            " bytes after a header of " +
                                                            std::to_string(header.HeaderSize) +
                                                            " is shorter than its layout");
    return std::nullopt;
  }
  EFI_STATUS_CODE_STRING_DATA copy;
  std::memcpy(&copy, data, sizeof copy);
  switch (copy.StringType) {
    case EfiStringAscii: {
      if (copy.String.Ascii == nullptr) break;
      std::string text;
      for (size_t i = 0; i < kMaxStringCharacters && copy.String.Ascii[i] != 0; ++i) text += copy.String.Ascii[i];
      return text;
    }
    case EfiStringUnicode: {
      if (copy.String.Unicode == nullptr) break;
      std::u16string text;
      ReadBoundedUcs2(reinterpret_cast<const char16_t *>(copy.String.Unicode), kMaxStringCharacters, &text);
      return Utf16ToUtf8Lossy(text);
    }
    case EfiStringToken:
      return "HII string token " + std::to_string(copy.String.Hii.Token);
    default:
      platform_.ReportDefect(DefectKind::InvalidArgument,
                             where + "has string type " + std::to_string(copy.StringType) + ", none of ASCII, "
                             "UCS-2 or HII token");
      return std::nullopt;
  }
  platform_.ReportDefect(DefectKind::InvalidArgument, where + "designates its string by a null pointer");
  return std::nullopt;
}

EFI_STATUS StatusCode::Report(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                              const EFI_GUID *caller, const EFI_STATUS_CODE_DATA *data) {
  StatusCodeRecord rec;
  rec.type = type;
  rec.value = value;
  rec.instance = instance;
  rec.time_us = platform_.GetClock().NowUs();
  if (caller != nullptr) rec.caller = *caller;
  if (data != nullptr) {
    EFI_STATUS_CODE_DATA header;
    std::memcpy(&header, data, sizeof header);
    if (header.HeaderSize < sizeof(EFI_STATUS_CODE_DATA)) {
      platform_.ReportDefect(DefectKind::InvalidArgument,
                             "ReportStatusCode " + HexNumber(value, 8) + ": extended data header size " +
                                 std::to_string(header.HeaderSize) + " is below 20");
    } else {
      rec.has_data = true;
      rec.data_header_size = header.HeaderSize;
      rec.data_type = header.Type;
      const auto *bytes = reinterpret_cast<const uint8_t *>(data) + header.HeaderSize;
      rec.data.assign(bytes, bytes + header.Size);
      if (std::memcmp(&rec.data_type, &gEfiStatusCodeDataTypeStringGuid, sizeof(EFI_GUID)) == 0)
        rec.text = DecodeString(value, header, reinterpret_cast<const EFI_STATUS_CODE_STRING_DATA *>(data));
    }
  }

  if (IsDebugMessage(rec)) {
    const bool shown = LevelOfDebugValue(value) <= debug_level_;
    const char *category = shown ? "debug" : "debug-verbose";
    if (platform_.GetTrace().Records(category)) {
      nlohmann::json json = {{"type", type},
                             {"value", value},
                             {"level", DebugLevelName(LevelOfDebugValue(value))},
                             {"text", *rec.text}};
      if (rec.caller) json["caller"] = GuidToText(*rec.caller);
      platform_.GetTrace().Add(category, DebugLine(rec), std::move(json));
    }
    records_.push_back(std::move(rec));
    return EFI_SUCCESS;
  }

  std::string text = DescribeStatusCodeType(type) + " " + HexNumber(value, 8) + " (" +
                     DescribeStatusCodeValue(value, type) + ") instance " + std::to_string(instance);
  text += " caller " + (rec.caller ? GuidToText(*rec.caller) : std::string("none"));
  if (rec.has_data)
    text += " data " + std::to_string(rec.data.size()) + " bytes type " + GuidToText(rec.data_type);
  nlohmann::json json = {{"type", type}, {"value", value}, {"instance", instance}};
  if (rec.caller) json["caller"] = GuidToText(*rec.caller);
  if (rec.has_data) {
    json["data_type"] = GuidToText(rec.data_type);
    json["data_size"] = rec.data.size();
    constexpr char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    for (uint8_t b : rec.data) {
      hex += kDigits[b >> 4];
      hex += kDigits[b & 0xF];
    }
    json["data"] = hex;
  }
  platform_.GetTrace().Add("status", text, std::move(json));
  records_.push_back(std::move(rec));
  return EFI_SUCCESS;
}

void ConfigureDebugLevel(const Node &n, Platform *p, const BuildContext &) {
  const std::optional<DebugLevel> level = ParseDebugLevel(n.String());
  if (!level) n.Fail("debug_level is one of \"error\", \"warn\", \"info\", \"verbose\"");
  if (p != nullptr) p->Get<StatusCode>().SetDebugLevel(*level);
}

}  // namespace hostsim
