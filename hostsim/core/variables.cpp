#include "hostsim/core/variables.h"

#include <cstring>

#include "hostsim/core/service_rules.h"
#include "hostsim/text/text_encoding.h"
#include "hostsim/core/global_variables.h"
#include "hostsim/core/pool.h"

namespace hostsim {

namespace {

// SetVariable and QueryVariableInfo refuse any bit outside this mask, so an attribute has to be
// added here before either can accept it.
constexpr uint32_t kKnownAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                      EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_HARDWARE_ERROR_RECORD |
                                      EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS |
                                      EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_APPEND_WRITE;
// SetVariable refuses both of these bits, so a record that carries one got into the store another
// way, such as through the initial store.
constexpr uint32_t kAuthenticated =
    EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
// A hardware error record must have all three: without one of them the answer is
// EFI_INVALID_PARAMETER, with them EFI_UNSUPPORTED.
constexpr uint32_t kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// The conversion is lossy, so its result is for messages and traces; lookups keep using the UTF-16
// name.
std::string NameText(std::u16string_view name) { return Utf16ToUtf8Lossy(name); }

std::string VariableText(std::u16string_view name, const EFI_GUID &guid) {
  return NameText(name) + " {" + GuidToText(guid) + "}";
}

nlohmann::json VariableJson(const char *call, std::u16string_view name, const EFI_GUID *guid) {
  nlohmann::json j = {{"call", call}, {"name", NameText(name)}};
  if (guid != nullptr) j["guid"] = GuidToText(*guid);
  return j;
}

// The service slots have no context argument, so the object is found through the current platform.
// That platform must hold a Variables component whenever a thunk runs.
Variables &Self() { return Platform::Current().Get<Variables>(); }

EFI_STATUS EFIAPI GetVariableThunk(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes,
                                   UINTN *DataSize, VOID *Data) {
  ServiceCallerScope caller(__builtin_return_address(0));
  CheckServiceCall(Service::GetVariable);
  return Self().GetVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
}
EFI_STATUS EFIAPI SetVariableThunk(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                                   UINTN DataSize, const VOID *Data) {
  ServiceCallerScope caller(__builtin_return_address(0));
  CheckServiceCall(Service::SetVariable);
  return Self().SetVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
}
EFI_STATUS EFIAPI GetNextVariableNameThunk(UINTN *VariableNameSize, CHAR16 *VariableName, EFI_GUID *VendorGuid) {
  ServiceCallerScope caller(__builtin_return_address(0));
  CheckServiceCall(Service::GetNextVariableName);
  return Self().GetNextVariableName(VariableNameSize, VariableName, VendorGuid);
}
EFI_STATUS EFIAPI QueryVariableInfoThunk(UINT32 Attributes, UINT64 *MaximumVariableStorageSize,
                                         UINT64 *RemainingVariableStorageSize, UINT64 *MaximumVariableSize) {
  ServiceCallerScope caller(__builtin_return_address(0));
  CheckServiceCall(Service::QueryVariableInfo);
  return Self().QueryVariableInfo(Attributes, MaximumVariableStorageSize, RemainingVariableStorageSize,
                                  MaximumVariableSize);
}

}  // namespace

Variables::Variables(Platform &platform, VariableStore initial, VariablesConfig config)
    : Component(platform), store_(std::move(initial)), config_(config) {
  EFI_RUNTIME_SERVICES *rt = platform.RuntimeServices();
  // The slots hold plain functions with no pointer to this object; the thunks look it up again on
  // each call.
  rt->GetVariable = GetVariableThunk;
  rt->GetNextVariableName = GetNextVariableNameThunk;
  rt->SetVariable = SetVariableThunk;
  rt->QueryVariableInfo = QueryVariableInfoThunk;
}

// The view in `out` points into the caller's buffer and is not a copy. When no NUL is found it
// still gets the first max_chars characters, so that messages can show the start of the name.
bool Variables::ReadName(const CHAR16 *name, size_t max_chars, std::u16string_view *out) {
  // The bound is inclusive because the NUL may follow a name of full length: with a limit of 512,
  // a NUL at index 512 ends a valid name, while a 513th character makes the name too long.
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
    // What the caller read, in words (the same decoding as a write's).
    if (status == EFI_SUCCESS && decoder)
      if (std::string decoded = decoder(*record); !decoded.empty()) line += ": " + decoded;
  }
  trace.Add("variable-read", std::move(line), std::move(j));
  return status;
}

// ---- SetVariable ---------------------------------------------------------

void Variables::TraceWrite(const std::string &text, const nlohmann::json &data, const VariableRecord *written) {
  std::string line = text;
  // `written` is null for refusals and deletes, which leave no record to decode; the decoder
  // itself is optional.
  if (written != nullptr && decoder) {
    std::string decoded = decoder(*written);
    if (!decoded.empty()) line += ": " + decoded;
  }
  platform_.GetTrace().Add("variable", std::move(line), data);
}

// The ordinal is taken before any fault is looked at, so failed writes and deletes use up numbers
// too. With fail_from_ at 3, writes 1 and 2 land, writes 3 and 4 are refused as if the store were
// full, and a delete numbered 5 still goes through.
EFI_STATUS Variables::NonVolatileWrite(bool deleting, const std::function<std::string()> &what,
                                       const std::function<void()> &apply) {
  uint64_t ordinal = ++nv_write_ordinal_;
  // Ordinals start at 1, so 0 means that a fault is not armed. Power loss is tested first and wins
  // over the other faults on the same ordinal.
  if (power_loss_at_ != 0 && ordinal == power_loss_at_) {
    bool lands = power_loss_point_ == PowerLossPoint::AfterWrite;
    if (lands) {
      // The change has to reach the store before the throw below, since nothing after it runs.
      apply();
      ++counters_.nv_writes;
    }
    std::string text = "power lost at non-volatile write " + std::to_string(ordinal) + " (" + what() + "): the write " +
                       (lands ? "landed" : "did not happen");
    platform_.GetTrace().Add("boot", text, {{"event", "power-lost"}, {"ordinal", ordinal}, {"landed", lands}});
    // The exception leaves SetVariable as well, so this write gets no line of its own in category
    // "variable"; the "boot" line above names it instead.
    throw BootEnded{BootEnded::Reason::Reset, EfiResetCold, kPowerLostDetail};
  }
  if (!deleting && fail_from_ != 0 && ordinal >= fail_from_) return EFI_OUT_OF_RESOURCES;
  // This matches a single ordinal and covers deletes as well, unlike the test above, which holds
  // from its ordinal onwards and spares them.
  if (fail_at_ != 0 && ordinal == fail_at_) return EFI_DEVICE_ERROR;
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

  // The texts are built only when something is reported.
  auto what = [&] {
    if (!terminated) return "SetVariable " + NameText(n) + "... {" + GuidToText(*guid) + "}";
    return "SetVariable " + VariableText(n, *guid);
  };
  auto what_and_shape = [&] {
    return what() + (deleting ? std::string(" delete")
                              : " " + VariableAttributesText(attributes) + " " + std::to_string(data_size) + " bytes");
  };
  const bool traced = platform_.GetTrace().Records("variable");
  nlohmann::json j;
  if (traced) {
    j = VariableJson("SetVariable", n, guid);
    j["attributes"] = attributes;
    j["size"] = data_size;
  }

  auto answer = [&](EFI_STATUS status, const VariableRecord *written, const std::string &note) {
    if (EFI_ERROR(status)) ++counters_.refused_writes;
    if (!traced) return status;
    j["status"] = EfiStatusText(status);
    std::string text = what_and_shape() + note;
    if (EFI_ERROR(status)) text += " -> " + EfiStatusText(status);
    if (written != nullptr) {
      std::string shown = data_text ? data_text(*written) : std::string();
      j["data"] = shown.empty() ? HexBytes(written->data) : shown;
    }
    TraceWrite(text, j, written);
    return status;
  };

  if (data_size != 0 && data == nullptr) {
    platform_.ReportDefect(DefectKind::InvalidArgument,
                           what() + " with a null Data buffer of size " + std::to_string(data_size));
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
  if ((attributes & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS) != 0) {
    return answer(EFI_UNSUPPORTED, nullptr, " (the count-based authenticated write access is deprecated)");
  }
  if (store_.IsReadOnly(n, *guid)) return answer(EFI_WRITE_PROTECTED, nullptr, " (read-only)");
  const std::optional<GlobalVariableRule> global =
      config_.check_global_variables && GuidEqual(*guid, kEfiGlobalVariableGuid) ? FindGlobalVariableRule(n)
                                                                                  : std::nullopt;
  if (global && global->read_only) return answer(EFI_WRITE_PROTECTED, nullptr, " (set by the firmware only)");
  if (global && !deleting && base != global->attributes) {
    return answer(EFI_INVALID_PARAMETER, nullptr,
                  " (" + NameText(n) + " has the attributes " + VariableAttributesText(global->attributes) + ")");
  }

  const VariableRecord *existing = store_.Find(n, *guid);
  // A time-based authenticated write carries an authentication descriptor
  // the firmware verifies against its keys; no descriptor passes here, so
  // every write, append or delete of such a variable is refused as one
  // whose descriptor failed the check. A rewrite of it with other
  // attributes is refused below as any such rewrite is.
  const bool authenticated_existing = existing != nullptr && (existing->attributes & kAuthenticated) != 0;
  if ((attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) != 0 ||
      (authenticated_existing && (deleting || existing->attributes == base))) {
    return answer(EFI_SECURITY_VIOLATION, nullptr, " (no valid authentication descriptor)");
  }
  if (deleting) {
    if (existing == nullptr) return answer(EFI_NOT_FOUND, nullptr, "");
    std::u16string key(n);
    EFI_GUID vendor = *guid;
    auto erase = [&] { store_.Erase(key, vendor); };
    if (!existing->NonVolatile()) {
      erase();
      return answer(EFI_SUCCESS, nullptr, "");
    }
    EFI_STATUS status = NonVolatileWrite(true, what_and_shape, erase);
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
  if (global) {
    if (auto fault = GlobalVariableLayoutFault(n, record.data.data(), record.data.size())) {
      ++counters_.malformed_global_writes;
      return answer(EFI_INVALID_PARAMETER, nullptr, " (" + *fault + ")");
    }
  }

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
  EFI_STATUS status = NonVolatileWrite(false, what_and_shape, [&] { store_.Put(std::move(record)); });
  if (EFI_ERROR(status))
    return answer(status, nullptr, status == EFI_OUT_OF_RESOURCES ? " (store full)" : " (flash write failed)");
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
  // The walk keeps no state here: the caller's name and GUID are the position. An odd size is
  // rounded down, so 5 bytes allow 2 characters and the scan stays inside the buffer.
  size_t chars = *name_size / sizeof(CHAR16);
  size_t length = 0;
  while (length < chars && name[length] != 0) ++length;
  // Also catches sizes 0 and 1, which have no room for even the NUL of an empty starting name.
  if (length == chars) {
    platform_.ReportDefect(DefectKind::InvalidArgument, "GetNextVariableName: no NUL within the " +
                                                            std::to_string(*name_size) + " bytes of VariableNameSize");
    return EFI_INVALID_PARAMETER;
  }
  std::u16string_view given(name, length);
  const VariableRecord *next;
  // An empty name starts the walk, and the GUID passed with it is not read.
  if (given.empty()) {
    next = store_.First();
  } else {
    // The previous variable must still exist, so a caller that deletes the one it was just given
    // cannot go on from it and has to start again with an empty name.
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
  // Counts the NUL, so "Boot0001" needs 18 bytes. If the buffer is too small, name and GUID stay
  // as they were and the caller can repeat the step with a larger one.
  UINTN needed = (next->name.size() + 1) * sizeof(CHAR16);
  if (*name_size < needed) {
    *name_size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  // `given` views this same buffer and must not be read after the copy; `next` points into the
  // store and stays good.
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
  // The constructor does not hold the initial store to the limits, so more than the total may be
  // in use. Remaining space is then given as 0, because the unsigned subtraction would wrap
  // around.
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

// ---- Scenario configuration ------------------------------------------------------

void ConfigureNvStoreSize(const Node &n, Platform *p, const BuildContext &) {
  VariablesConfig config;
  if (!n.IsAbsent()) {
    uint64_t size = n.Unsigned(uint64_t{1} << 30);
    if (size < 1024) n.Fail("a non-volatile store of fewer than 1024 bytes cannot hold a boot option");
    config.limits.nv_total_bytes = size;
  }
  if (p) p->Add<Variables>(VariableStore{}, config);
}

// With a platform given, its Variables component must already exist. Without one, the value is
// still read.
void ConfigureGlobalVariableChecks(const Node &n, Platform *p, const BuildContext &) {
  const bool on = n.Bool();
  if (p) p->Get<Variables>().SetGlobalVariableChecks(on);
}

void ConfigureVariables(const Node &n, Platform *p, const BuildContext &) {
  // Each entry was validated by the scenario parser.
  n.Items();
}

// A value of 0, also the default, leaves a fault unarmed. The faults belong to one boot, the first
// (index 0) unless "boot" names another.
void ConfigureFaults(const Node &n, Platform *p, const BuildContext &context) {
  n.OnlyKeys({"fail_allocation", "fail_nv_write_from", "power_loss_at_nv_write", "boot"});
  uint64_t boot = n.Unsigned("boot", 0, 63);
  uint64_t alloc = n.Unsigned("fail_allocation", 0);
  uint64_t nv_from = n.Unsigned("fail_nv_write_from", 0);
  uint64_t power = n.Unsigned("power_loss_at_nv_write", 0);
  // Placed after the reads, so the settings are also read when they are meant for another boot or
  // there is no platform.
  if (!p || context.boot_index != boot) return;
  if (alloc) p->Get<Pool>().FailAllocation(alloc);
  if (nv_from) p->Get<Variables>().FailNonVolatileWritesFrom(nv_from);
  if (power) p->Get<Variables>().PowerLossAtNonVolatileWrite(power);
}

}  // namespace hostsim
