#include "hostsim/core/variables.h"

#include <cstdio>
#include <cstring>

#include "hostsim/text/text_encoding.h"
#include "hostsim/core/pool.h"

namespace hostsim {

namespace {

constexpr uint32_t kKnownAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                      EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_HARDWARE_ERROR_RECORD |
                                      EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS |
                                      EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_APPEND_WRITE;
constexpr uint32_t kAuthenticated =
    EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
constexpr uint32_t kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr INT16 kUnspecifiedTimeZone = 0x07FF;


std::string NameText(std::u16string_view name) { return Utf16ToUtf8Lossy(name); }

std::string VariableText(std::u16string_view name, const EFI_GUID &guid) {
  return NameText(name) + " {" + GuidToText(guid) + "}";
}

nlohmann::json VariableJson(const char *call, std::u16string_view name, const EFI_GUID *guid) {
  nlohmann::json j = {{"call", call}, {"name", NameText(name)}};
  if (guid != nullptr) j["guid"] = GuidToText(*guid);
  return j;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian), and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t *y, unsigned *m, unsigned *d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

unsigned DaysInMonth(unsigned year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

Variables &Self() { return Platform::Current().Get<Variables>(); }

EFI_STATUS EFIAPI GetVariableThunk(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes,
                                   UINTN *DataSize, VOID *Data) {
  return Self().GetVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
}
EFI_STATUS EFIAPI SetVariableThunk(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                                   UINTN DataSize, const VOID *Data) {
  return Self().SetVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
}
EFI_STATUS EFIAPI GetNextVariableNameThunk(UINTN *VariableNameSize, CHAR16 *VariableName, EFI_GUID *VendorGuid) {
  return Self().GetNextVariableName(VariableNameSize, VariableName, VendorGuid);
}
EFI_STATUS EFIAPI QueryVariableInfoThunk(UINT32 Attributes, UINT64 *MaximumVariableStorageSize,
                                         UINT64 *RemainingVariableStorageSize, UINT64 *MaximumVariableSize) {
  return Self().QueryVariableInfo(Attributes, MaximumVariableStorageSize, RemainingVariableStorageSize,
                                  MaximumVariableSize);
}
VOID EFIAPI ResetSystemThunk(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize, VOID *ResetData) {
  Self().ResetSystem(ResetType, ResetStatus, DataSize, ResetData);
}
EFI_STATUS EFIAPI GetTimeThunk(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities) {
  return Self().GetTime(Time, Capabilities);
}
EFI_STATUS EFIAPI SetTimeThunk(EFI_TIME *Time) { return Self().SetTime(Time); }
EFI_STATUS EFIAPI GetWakeupTimeThunk(BOOLEAN *Enabled, BOOLEAN *Pending, EFI_TIME *Time) {
  return EFI_UNSUPPORTED;  // the modelled RTC has no wake-up alarm
}
EFI_STATUS EFIAPI SetWakeupTimeThunk(BOOLEAN Enable, EFI_TIME *Time) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI GetNextHighMonotonicCountThunk(UINT32 *HighCount) {
  return Self().GetNextHighMonotonicCount(HighCount);
}
// A boot-service driver has no business with these: the runtime switch-over
// and capsules are not modelled.
EFI_STATUS EFIAPI SetVirtualAddressMapThunk(UINTN MemoryMapSize, UINTN DescriptorSize, UINT32 DescriptorVersion,
                                            EFI_MEMORY_DESCRIPTOR *VirtualMap) {
  Platform::Current().ReportDefect(DefectKind::InvalidArgument, "SetVirtualAddressMap called during boot services");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI ConvertPointerThunk(UINTN DebugDisposition, VOID **Address) {
  Platform::Current().ReportDefect(DefectKind::InvalidArgument, "ConvertPointer called during boot services");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UpdateCapsuleThunk(EFI_CAPSULE_HEADER **CapsuleHeaderArray, UINTN CapsuleCount,
                                     EFI_PHYSICAL_ADDRESS ScatterGatherList) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI QueryCapsuleCapabilitiesThunk(EFI_CAPSULE_HEADER **CapsuleHeaderArray, UINTN CapsuleCount,
                                                UINT64 *MaximumCapsuleSize, EFI_RESET_TYPE *ResetType) {
  return EFI_UNSUPPORTED;
}

}  // namespace

Variables::Variables(Platform &platform, VariableStore initial, VariablesConfig config)
    : Component(platform), store_(std::move(initial)), config_(config), high_count_(config.high_monotonic_count) {
  EFI_RUNTIME_SERVICES *rt = platform.RuntimeServices();
  rt->GetTime = GetTimeThunk;
  rt->SetTime = SetTimeThunk;
  rt->GetWakeupTime = GetWakeupTimeThunk;
  rt->SetWakeupTime = SetWakeupTimeThunk;
  rt->SetVirtualAddressMap = SetVirtualAddressMapThunk;
  rt->ConvertPointer = ConvertPointerThunk;
  rt->GetVariable = GetVariableThunk;
  rt->GetNextVariableName = GetNextVariableNameThunk;
  rt->SetVariable = SetVariableThunk;
  rt->GetNextHighMonotonicCount = GetNextHighMonotonicCountThunk;
  rt->ResetSystem = ResetSystemThunk;
  rt->UpdateCapsule = UpdateCapsuleThunk;
  rt->QueryCapsuleCapabilities = QueryCapsuleCapabilitiesThunk;
  rt->QueryVariableInfo = QueryVariableInfoThunk;
}

bool Variables::ReadName(const CHAR16 *name, size_t max_chars, std::u16string_view *out) {
  for (size_t i = 0; i <= max_chars; ++i) {
    if (name[i] == 0) {
      *out = std::u16string_view(name, i);
      return true;
    }
  }
  *out = std::u16string_view(name, max_chars);
  return false;
}

// ---- GetVariable ---------------------------------------------------------

EFI_STATUS Variables::GetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *data_size,
                                  VOID *data) {
  ++counters_.reads;
  if (name == nullptr || guid == nullptr || data_size == nullptr) {
    platform_.ReportDefect(DefectKind::InvalidArgument,
                           std::string("GetVariable with a null ") + (name == nullptr   ? "name"
                                                                      : guid == nullptr ? "vendor GUID"
                                                                                        : "DataSize"));
    return EFI_INVALID_PARAMETER;
  }
  std::u16string_view n;
  bool terminated = ReadName(name, config_.limits.max_name_chars, &n);
  const VariableRecord *record = terminated ? store_.Find(n, *guid) : nullptr;
  const UINTN given = *data_size;
  EFI_STATUS status;
  if (record == nullptr) {
    status = EFI_NOT_FOUND;
  } else if (given < record->data.size()) {
    if (attributes != nullptr) *attributes = record->attributes;
    *data_size = record->data.size();
    status = EFI_BUFFER_TOO_SMALL;
  } else if (data == nullptr) {
    platform_.ReportDefect(
        DefectKind::InvalidArgument,
        "GetVariable " + VariableText(n, *guid) + " with a null Data buffer of size " + std::to_string(given));
    return EFI_INVALID_PARAMETER;
  } else {
    if (attributes != nullptr) *attributes = record->attributes;
    if (!record->data.empty()) std::memcpy(data, record->data.data(), record->data.size());
    *data_size = record->data.size();
    status = EFI_SUCCESS;
  }

  Trace &trace = platform_.GetTrace();
  if (!trace.Records("variable-read")) return status;
  nlohmann::json j = VariableJson("GetVariable", n, guid);
  j["status"] = EfiStatusText(status);
  std::string line = "GetVariable " + VariableText(n, *guid) + " -> ";
  if (record == nullptr) {
    line += "EFI_NOT_FOUND";
  } else {
    j["size"] = record->data.size();
    line += status == EFI_SUCCESS ? std::to_string(record->data.size()) + " bytes"
                                  : "EFI_BUFFER_TOO_SMALL (" + std::to_string(record->data.size()) + " bytes needed, " +
                                        std::to_string(given) + " given)";
  }
  trace.Add("variable-read", std::move(line), std::move(j));
  return status;
}

// ---- SetVariable ---------------------------------------------------------

void Variables::TraceWrite(const std::string &text, const nlohmann::json &data, const VariableRecord *written) {
  std::string line = text;
  if (written != nullptr && decoder) {
    std::string decoded = decoder(*written);
    if (!decoded.empty()) line += ": " + decoded;
  }
  platform_.GetTrace().Add("variable", std::move(line), data);
}

EFI_STATUS Variables::NonVolatileWrite(bool deleting, const std::string &what, const std::function<void()> &apply) {
  uint64_t ordinal = ++nv_write_ordinal_;
  if (power_loss_at_ != 0 && ordinal == power_loss_at_) {
    bool lands = power_loss_point_ == PowerLossPoint::AfterWrite;
    if (lands) {
      apply();
      ++counters_.nv_writes;
    }
    std::string text = "power lost at non-volatile write " + std::to_string(ordinal) + " (" + what + "): the write " +
                       (lands ? "landed" : "did not happen");
    platform_.GetTrace().Add("boot", text, {{"event", "power-lost"}, {"ordinal", ordinal}, {"landed", lands}});
    throw BootEnded{BootEnded::Reason::Reset, EfiResetCold, "power lost"};
  }
  if (!deleting && fail_from_ != 0 && ordinal >= fail_from_) return EFI_OUT_OF_RESOURCES;
  apply();
  ++counters_.nv_writes;
  return EFI_SUCCESS;
}

EFI_STATUS Variables::SetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN data_size,
                                  const VOID *data) {
  ++counters_.writes;
  if (name == nullptr || guid == nullptr) {
    ++counters_.refused_writes;
    platform_.ReportDefect(DefectKind::InvalidArgument,
                           std::string("SetVariable with a null ") + (name == nullptr ? "name" : "vendor GUID"));
    return EFI_INVALID_PARAMETER;
  }
  std::u16string_view n;
  bool terminated = ReadName(name, config_.limits.max_name_chars, &n);
  const bool append = (attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  const uint32_t base = attributes & ~EFI_VARIABLE_APPEND_WRITE;
  const bool deleting = base == 0 || (data_size == 0 && !append);

  std::string what = "SetVariable " + VariableText(n, *guid);
  if (!terminated) what = "SetVariable " + NameText(n) + "... {" + GuidToText(*guid) + "}";
  std::string shape = deleting ? std::string(" delete")
                               : " " + VariableAttributesText(attributes) + " " + std::to_string(data_size) + " bytes";
  nlohmann::json j = VariableJson("SetVariable", n, guid);
  j["attributes"] = attributes;
  j["size"] = data_size;

  auto answer = [&](EFI_STATUS status, const VariableRecord *written, const std::string &note) {
    j["status"] = EfiStatusText(status);
    if (EFI_ERROR(status)) ++counters_.refused_writes;
    std::string text = what + shape + note;
    if (EFI_ERROR(status)) text += " -> " + EfiStatusText(status);
    if (written != nullptr) j["data"] = HexBytes(written->data);
    TraceWrite(text, j, written);
    return status;
  };

  if (data_size != 0 && data == nullptr) {
    platform_.ReportDefect(DefectKind::InvalidArgument,
                           what + " with a null Data buffer of size " + std::to_string(data_size));
    return answer(EFI_INVALID_PARAMETER, nullptr, "");
  }
  if (!terminated) return answer(EFI_INVALID_PARAMETER, nullptr, " (name too long)");
  if (n.empty()) return answer(EFI_INVALID_PARAMETER, nullptr, " (empty name)");
  if ((attributes & ~kKnownAttributes) != 0) return answer(EFI_INVALID_PARAMETER, nullptr, " (unknown attributes)");
  if ((attributes & (EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_BOOTSERVICE_ACCESS)) == EFI_VARIABLE_RUNTIME_ACCESS) {
    return answer(EFI_INVALID_PARAMETER, nullptr, " (runtime access without boot-service access)");
  }
  if ((attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0) {
    if ((attributes & kNvBsRt) != kNvBsRt) return answer(EFI_INVALID_PARAMETER, nullptr, "");
    return answer(EFI_UNSUPPORTED, nullptr, " (hardware error records are not modelled)");
  }
  if ((attributes & kAuthenticated) != 0) {
    return answer(EFI_UNSUPPORTED, nullptr, " (authenticated variables are not modelled)");
  }
  if (store_.IsReadOnly(n, *guid)) return answer(EFI_WRITE_PROTECTED, nullptr, " (read-only)");

  const VariableRecord *existing = store_.Find(n, *guid);
  if (deleting) {
    if (existing == nullptr) return answer(EFI_NOT_FOUND, nullptr, "");
    std::u16string key(n);
    EFI_GUID vendor = *guid;
    auto erase = [&] { store_.Erase(key, vendor); };
    if (!existing->NonVolatile()) {
      erase();
      return answer(EFI_SUCCESS, nullptr, "");
    }
    EFI_STATUS status = NonVolatileWrite(true, what + shape, erase);
    return answer(status, nullptr, "");
  }
  if (existing != nullptr && existing->attributes != base) {
    return answer(EFI_INVALID_PARAMETER, nullptr,
                  " (the variable exists with attributes " + VariableAttributesText(existing->attributes) + ")");
  }
  if (append && data_size == 0) {
    ++counters_.unchanged_writes;
    return answer(EFI_SUCCESS, nullptr, " (nothing to append)");
  }

  const auto *bytes = static_cast<const uint8_t *>(data);
  VariableRecord record;
  record.name.assign(n);
  record.guid = *guid;
  record.attributes = base;
  if (append && existing != nullptr) {
    record.data.reserve(existing->data.size() + data_size);
    record.data = existing->data;
  }
  record.data.insert(record.data.end(), bytes, bytes + data_size);

  uint64_t payload = (record.name.size() + 1) * sizeof(char16_t) + record.data.size();
  if (payload > config_.limits.max_variable_bytes) {
    return answer(EFI_INVALID_PARAMETER, nullptr,
                  " (" + std::to_string(payload) + " bytes exceed the variable limit of " +
                      std::to_string(config_.limits.max_variable_bytes) + ")");
  }
  std::string note = append ? " (appended, now " + std::to_string(record.data.size()) + " bytes)" : "";
  if (existing != nullptr && existing->data == record.data) {
    ++counters_.unchanged_writes;
    return answer(EFI_SUCCESS, existing, note + " (unchanged)");
  }
  const bool nv = record.NonVolatile();
  uint64_t total = nv ? config_.limits.nv_total_bytes : config_.limits.volatile_total_bytes;
  uint64_t used = store_.UsedBytes(nv);
  if (existing != nullptr) used -= VariableFootprint(existing->name.size(), existing->data.size());
  if (used + VariableFootprint(record.name.size(), record.data.size()) > total) {
    return answer(EFI_OUT_OF_RESOURCES, nullptr, " (store full)");
  }
  if (!nv) {
    store_.Put(std::move(record));
    return answer(EFI_SUCCESS, store_.Find(n, *guid), note);
  }
  std::u16string key(n);
  EFI_GUID vendor = *guid;
  uint64_t stored = append ? data_size : record.data.size();
  EFI_STATUS status = NonVolatileWrite(false, what + shape, [&] { store_.Put(std::move(record)); });
  if (EFI_ERROR(status)) return answer(status, nullptr, " (store full)");
  counters_.nv_bytes_written += stored;
  return answer(EFI_SUCCESS, store_.Find(key, vendor), note);
}

// ---- GetNextVariableName -------------------------------------------------

EFI_STATUS Variables::GetNextVariableName(UINTN *name_size, CHAR16 *name, EFI_GUID *guid) {
  Trace &trace = platform_.GetTrace();
  if (name_size == nullptr || name == nullptr || guid == nullptr) {
    platform_.ReportDefect(DefectKind::InvalidArgument,
                           std::string("GetNextVariableName with a null ") + (name_size == nullptr ? "VariableNameSize"
                                                                              : name == nullptr    ? "name"
                                                                                                   : "vendor GUID"));
    return EFI_INVALID_PARAMETER;
  }
  size_t chars = *name_size / sizeof(CHAR16);
  size_t length = 0;
  while (length < chars && name[length] != 0) ++length;
  if (length == chars) {
    platform_.ReportDefect(DefectKind::InvalidArgument, "GetNextVariableName: no NUL within the " +
                                                            std::to_string(*name_size) + " bytes of VariableNameSize");
    return EFI_INVALID_PARAMETER;
  }
  std::u16string_view given(name, length);
  const VariableRecord *next;
  if (given.empty()) {
    next = store_.First();
  } else {
    if (store_.Find(given, *guid) == nullptr) {
      if (trace.Records("variable-read"))
        trace.Add(
            "variable-read",
            "GetNextVariableName after " + VariableText(given, *guid) + " -> EFI_INVALID_PARAMETER (no such variable)",
            VariableJson("GetNextVariableName", given, guid));
      return EFI_INVALID_PARAMETER;
    }
    next = store_.Next(given, *guid);
  }
  if (next == nullptr) {
    if (trace.Records("variable-read"))
      trace.Add("variable-read", "GetNextVariableName -> EFI_NOT_FOUND (end)", {{"call", "GetNextVariableName"}});
    return EFI_NOT_FOUND;
  }
  UINTN needed = (next->name.size() + 1) * sizeof(CHAR16);
  if (*name_size < needed) {
    *name_size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(name, next->name.data(), next->name.size() * sizeof(CHAR16));
  name[next->name.size()] = 0;
  *guid = next->guid;
  *name_size = needed;
  if (trace.Records("variable-read"))
    trace.Add("variable-read", "GetNextVariableName -> " + VariableText(next->name, next->guid),
              VariableJson("GetNextVariableName", next->name, &next->guid));
  return EFI_SUCCESS;
}

// ---- QueryVariableInfo ---------------------------------------------------

EFI_STATUS Variables::QueryVariableInfo(UINT32 attributes, UINT64 *maximum_storage, UINT64 *remaining_storage,
                                        UINT64 *maximum_variable) {
  if (maximum_storage == nullptr || remaining_storage == nullptr || maximum_variable == nullptr) {
    platform_.ReportDefect(DefectKind::InvalidArgument, "QueryVariableInfo with a null output pointer");
    return EFI_INVALID_PARAMETER;
  }
  if (attributes == 0 || (attributes & ~kKnownAttributes) != 0 || (attributes & EFI_VARIABLE_APPEND_WRITE) != 0 ||
      (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if ((attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0) {
    return (attributes & kNvBsRt) == kNvBsRt ? EFI_UNSUPPORTED : EFI_INVALID_PARAMETER;
  }
  if ((attributes & kAuthenticated) != 0) return EFI_UNSUPPORTED;
  bool nv = (attributes & EFI_VARIABLE_NON_VOLATILE) != 0;
  uint64_t total = nv ? config_.limits.nv_total_bytes : config_.limits.volatile_total_bytes;
  uint64_t used = store_.UsedBytes(nv);
  *maximum_storage = total;
  *remaining_storage = used >= total ? 0 : total - used;
  *maximum_variable = config_.limits.max_variable_bytes;
  if (platform_.GetTrace().Records("variable-read"))
    platform_.GetTrace().Add("variable-read",
                             "QueryVariableInfo " + VariableAttributesText(attributes) + " -> " +
                                 std::to_string(*remaining_storage) + " of " + std::to_string(total) + " bytes free",
                             {{"call", "QueryVariableInfo"}, {"attributes", attributes}});
  return EFI_SUCCESS;
}

// ---- ResetSystem ---------------------------------------------------------

void Variables::ResetSystem(EFI_RESET_TYPE type, EFI_STATUS status, UINTN data_size, const VOID *data) {
  std::string text;
  if (data_size != 0 && data == nullptr) {
    platform_.ReportDefect(DefectKind::InvalidArgument,
                           "ResetSystem with a null ResetData of size " + std::to_string(data_size));
  } else if (data_size >= sizeof(CHAR16)) {
    // The reset data starts with a NUL-terminated string (for a
    // platform-specific reset a GUID follows it); read it within DataSize.
    const auto *chars = static_cast<const CHAR16 *>(data);
    size_t max = data_size / sizeof(CHAR16);
    size_t length = 0;
    while (length < max && chars[length] != 0) ++length;
    text = NameText(std::u16string_view(chars, length));
  }
  last_reset_ = ResetRecord{type, status, text};
  std::string line = std::string("ResetSystem ") + ResetTypeText(type) + " status " + EfiStatusText(status);
  if (!text.empty()) line += " \"" + text + "\"";
  platform_.GetTrace().Add(
      "boot", line,
      {{"event", "reset"}, {"type", ResetTypeText(type)}, {"status", EfiStatusText(status)}, {"text", text}});
  throw BootEnded{BootEnded::Reason::Reset, type, text};
}

// ---- Real-time clock and monotonic counter -------------------------------

int64_t Variables::RtcSeconds() const {
  return config_.rtc_epoch_seconds + rtc_offset_seconds_ + static_cast<int64_t>(platform_.GetClock().NowUs() / 1000000);
}

EFI_STATUS Variables::GetTime(EFI_TIME *time, EFI_TIME_CAPABILITIES *capabilities) {
  if (time == nullptr) return EFI_INVALID_PARAMETER;
  // The clock keeps local time; with a time zone set the stored seconds are
  // local seconds as well, so no conversion is done here.
  int64_t seconds = RtcSeconds();
  int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  int64_t rest = seconds - days * 86400;
  int64_t year;
  unsigned month, day;
  CivilFromDays(days, &year, &month, &day);
  *time = EFI_TIME{};
  time->Year = static_cast<UINT16>(year);
  time->Month = static_cast<UINT8>(month);
  time->Day = static_cast<UINT8>(day);
  time->Hour = static_cast<UINT8>(rest / 3600);
  time->Minute = static_cast<UINT8>(rest / 60 % 60);
  time->Second = static_cast<UINT8>(rest % 60);
  time->Nanosecond = 0;
  time->TimeZone = time_zone_;
  time->Daylight = daylight_;
  if (capabilities != nullptr) {
    capabilities->Resolution = 1;       // 1 Hz, as a PC RTC counts
    capabilities->Accuracy = 50000000;  // 50 ppm, in units of 1e-6 ppm
    capabilities->SetsToZero = FALSE;
  }
  return EFI_SUCCESS;
}

EFI_STATUS Variables::SetTime(const EFI_TIME *time) {
  if (time == nullptr) return EFI_INVALID_PARAMETER;
  bool valid = time->Year >= 1900 && time->Year <= 9999 && time->Month >= 1 && time->Month <= 12 && time->Day >= 1 &&
               time->Day <= DaysInMonth(time->Year, time->Month) && time->Hour <= 23 && time->Minute <= 59 &&
               time->Second <= 59 && time->Nanosecond <= 999999999 &&
               (time->TimeZone == kUnspecifiedTimeZone || (time->TimeZone >= -1440 && time->TimeZone <= 1440)) &&
               (time->Daylight & ~0x3) == 0;
  if (!valid) return EFI_INVALID_PARAMETER;
  int64_t wanted =
      DaysFromCivil(time->Year, time->Month, time->Day) * 86400 + time->Hour * 3600 + time->Minute * 60 + time->Second;
  rtc_offset_seconds_ += wanted - RtcSeconds();
  time_zone_ = time->TimeZone;
  daylight_ = time->Daylight;
  char buf[64];
  std::snprintf(buf, sizeof buf, "SetTime %04u-%02u-%02u %02u:%02u:%02u", time->Year, time->Month, time->Day,
                time->Hour, time->Minute, time->Second);
  platform_.GetTrace().Add("rtc", buf, {{"call", "SetTime"}});
  return EFI_SUCCESS;
}

EFI_STATUS Variables::GetNextHighMonotonicCount(UINT32 *high_count) {
  if (high_count == nullptr) return EFI_INVALID_PARAMETER;
  if (high_count_ == UINT32_MAX) return EFI_DEVICE_ERROR;  // the counter has worn out
  *high_count = ++high_count_;
  return EFI_SUCCESS;
}

// ---- Scenario configuration ------------------------------------------------------

void ConfigureNvStoreSize(const Node &n, Platform *p, const BuildContext &) {
  uint64_t size = n.Unsigned(uint64_t{1} << 30);
  if (size < 1024) n.Fail("a non-volatile store of fewer than 1024 bytes cannot hold a boot option");
  if (!p) return;
  // Applied when the variable service is created (see ConfigureVariables).
}

void ConfigureVariables(const Node &n, Platform *p, const BuildContext &) {
  // Each entry was validated by the scenario parser.
  n.Items();
}

void ConfigureFaults(const Node &n, Platform *p, const BuildContext &context) {
  n.OnlyKeys({"fail_allocation", "fail_nv_write_from", "power_loss_at_nv_write", "boot"});
  uint64_t boot = n.Unsigned("boot", 0, 63);
  uint64_t alloc = n.Unsigned("fail_allocation", 0);
  uint64_t nv_from = n.Unsigned("fail_nv_write_from", 0);
  uint64_t power = n.Unsigned("power_loss_at_nv_write", 0);
  if (!p || context.boot_index != boot) return;
  if (alloc) p->Get<Pool>().FailAllocation(alloc);
  if (nv_from) p->Get<Variables>().FailNonVolatileWritesFrom(nv_from);
  if (power) p->Get<Variables>().PowerLossAtNonVolatileWrite(power);
}

}  // namespace hostsim
