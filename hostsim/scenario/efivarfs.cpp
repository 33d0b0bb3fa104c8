#include "hostsim/scenario/efivarfs.h"

#include "hostsim/scenario/state_dir.h"
#include "hostsim/scenario/target_dir.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <system_error>

namespace hostsim {

namespace fs = std::filesystem;

namespace {

constexpr size_t kGuidChars = 36;
constexpr size_t kAttributeBytes = 4;
constexpr uint32_t kOsSettable =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t kAuthenticated =
    EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
// Contains all of kOsSettable, so a file accepted under the OS rules would also pass the firmware
// rules. Import relies on this when it parses a refused file a second time with the wider set.
constexpr uint32_t kFirmwareHeld = kOsSettable | EFI_VARIABLE_HARDWARE_ERROR_RECORD | kAuthenticated;

bool RuntimeVisible(const VariableRecord &record) { return (record.attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0; }

// A snapshot's firmware variable: published by the firmware on every boot,
// read-only.
bool FirmwareOwn(const VariableStore &store, const VariableRecord &record) {
  return RuntimeVisible(record) && FirmwareVariable(store, record);
}
bool Authenticated(const VariableRecord &record) { return (record.attributes & kAuthenticated) != 0; }

EfivarfsResult Failure(std::string message) {
  EfivarfsResult r;
  r.ok = false;
  r.error = std::move(message);
  return r;
}

std::string Quoted(const fs::path &path) { return "\"" + path.string() + "\""; }

}  // namespace

// A '/' would point into a subdirectory and a NUL would end the path early, so both are refused.
// The GUID is always lower case because export compares these names as exact text with what is in
// the directory.
std::optional<std::string> EfivarfsFileName(std::u16string_view name, const EFI_GUID &guid) {
  if (name.empty()) return std::nullopt;
  auto utf8 = Utf16ToUtf8(name);
  if (!utf8 || utf8->find('/') != std::string::npos || utf8->find('\0') != std::string::npos) return std::nullopt;
  return *utf8 + "-" + GuidToText(guid, GuidCase::Lower);
}

// Splits from the end, because a variable name may itself contain dashes while the GUID text has a
// fixed length. "Boot0001-8be4df61-93ca-11d2-aa0d-00e098032b8c" has 45 characters: the dash is
// expected at index 45 - 36 - 1 = 8, and the name is the 8 characters before it. `why` is written
// without a null check, so callers must pass a string.
std::optional<EfivarfsName> ParseEfivarfsFileName(std::string_view file_name, const VariableLimits &limits,
                                                  std::string *why) {
  // The shortest accepted name has 38 characters: one for the variable, the dash and the GUID. The
  // size is tested first so that the index after it cannot wrap below zero.
  if (file_name.size() < kGuidChars + 2 || file_name[file_name.size() - kGuidChars - 1] != '-') {
    *why = "not named Name-GUID";
    return std::nullopt;
  }
  std::string_view guid_text = file_name.substr(file_name.size() - kGuidChars);
  std::string_view name_text = file_name.substr(0, file_name.size() - kGuidChars - 1);
  auto guid = GuidFromText(guid_text);
  // The braced form is refused even if GuidFromText yields a GUID for it.
  if (!guid || guid_text.front() == '{') {
    *why = "the suffix \"" + std::string(guid_text) + "\" is not a GUID";
    return std::nullopt;
  }
  auto name = Utf8ToUtf16(name_text);
  if (!name) {
    *why = "the variable name is not UTF-8";
    return std::nullopt;
  }
  if (name->find(u'\0') != std::u16string::npos) {
    *why = "the variable name holds a NUL";
    return std::nullopt;
  }
  if (name->find(u'/') != std::u16string::npos) {
    *why = "the variable name holds a '/'";
    return std::nullopt;
  }
  // Counts UTF-16 units, not UTF-8 bytes; a character outside the basic plane counts as two.
  if (name->size() > limits.max_name_chars) {
    *why = "the variable name is longer than " + std::to_string(limits.max_name_chars) + " characters";
    return std::nullopt;
  }
  return EfivarfsName{std::move(*name), *guid};
}

std::optional<VariableRecord> ParseEfivarfsFile(std::string_view file_name, const std::vector<uint8_t> &content,
                                                const VariableLimits &limits, std::string *why,
                                                EfivarfsAttributeRules rules) {
  auto parsed = ParseEfivarfsFileName(file_name, limits, why);
  if (!parsed) return std::nullopt;
  if (content.size() < kAttributeBytes) {
    *why = "too short: " + std::to_string(content.size()) + " bytes, the 4-byte attributes are missing";
    return std::nullopt;
  }
  // Assembled byte by byte, so the result does not depend on the host's byte order. The bytes 07
  // 00 00 00 give 7, which is NV, BS and RT.
  uint32_t attributes = static_cast<uint32_t>(content[0]) | static_cast<uint32_t>(content[1]) << 8 |
                        static_cast<uint32_t>(content[2]) << 16 | static_cast<uint32_t>(content[3]) << 24;
  if (rules == EfivarfsAttributeRules::OsSettable && (attributes & ~kOsSettable) != 0) {
    *why = "attributes " + VariableAttributesText(attributes) + " cannot be set from the OS (only NV, BS and RT)";
    return std::nullopt;
  }
  if (rules == EfivarfsAttributeRules::FirmwareHeld && (attributes & ~kFirmwareHeld) != 0) {
    *why = "attributes " + VariableAttributesText(attributes) +
           " are not ones a firmware stores (NV, BS, RT, HR, AW and AT only)";
    return std::nullopt;
  }
  // This check and the next hold under both rule sets.
  if ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) == 0) {
    *why = "attributes " + VariableAttributesText(attributes) + " lack runtime access (RT)";
    return std::nullopt;
  }
  if ((attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) {
    *why = "attributes " + VariableAttributesText(attributes) + " have runtime access without boot-service access";
    return std::nullopt;
  }
  // The size counts the name in UTF-16 with its terminator plus the data, but not the attributes.
  // "Boot0001" in a 104-byte file takes (8 + 1) * 2 + 100 = 118 bytes. A total equal to the limit
  // is accepted.
  uint64_t payload = (parsed->name.size() + 1) * sizeof(char16_t) + (content.size() - kAttributeBytes);
  if (payload > limits.max_variable_bytes) {
    *why = "the variable takes " + std::to_string(payload) + " bytes, more than the limit of " +
           std::to_string(limits.max_variable_bytes);
    return std::nullopt;
  }
  VariableRecord record;
  record.name = std::move(parsed->name);
  record.guid = parsed->guid;
  record.attributes = attributes;
  record.data.assign(content.begin() + kAttributeBytes, content.end());
  return record;
}

EfivarfsResult ExportEfivarfs(const VariableStore &store, const fs::path &dir) {
  EfivarfsResult result;
  std::map<std::string, const VariableRecord *> files;
  std::vector<VariableRecord> records = store.Records();
  for (const VariableRecord &record : records) {
    if (!RuntimeVisible(record)) {
      // Kept in the state, as the import keeps it; said, so that nobody
      // takes the directory for the whole store.
      if (record.NonVolatile()) {
        result.notes.push_back(EfivarfsFileName(record.name, record.guid).value_or(Utf16ToUtf8Lossy(record.name)) +
                               ": " + VariableAttributesText(record.attributes) +
                               ", no runtime access: firmware-private, not written (efivarfs never shows it)");
      }
      continue;
    }
    auto name = EfivarfsFileName(record.name, record.guid);
    if (!name) {
      return Failure("variable " + Utf16ToUtf8Lossy(record.name) + " {" + GuidToText(record.guid) +
                     "}: the name cannot be an efivarfs file name");
    }
    files[*name] = &record;
  }
  std::string why;
  std::optional<TargetDir> target = TargetDir::Open(dir, &why);
  if (!target) return Failure(why);
  std::optional<std::vector<TargetDir::Entry>> entries = target->Entries(&why);
  if (!entries) return Failure(Quoted(dir) + ": " + why);

  // Remove the variable files of an earlier export that are not exported
  // now. A variable's name that is not a regular file (a symbolic link, a
  // FIFO) stops the export before anything is written.
  VariableLimits any;
  any.max_name_chars = SIZE_MAX;
  std::vector<std::string> stale;
  for (const TargetDir::Entry &entry : *entries) {
    const bool exported = files.count(entry.name) != 0;
    if (!exported && !ParseEfivarfsFileName(entry.name, any, &why)) continue;
    if (!entry.regular) {
      return Failure(Quoted(dir / entry.name) + ": not a regular file (a symbolic link is never followed): "
                     "nothing exported");
    }
    if (!exported) stale.push_back(entry.name);
  }
  for (const std::string &name : stale)
    if (!target->Remove(name, &why)) return Failure(Quoted(dir / name) + ": " + why);

  for (const auto &[file, record] : files) {
    std::vector<uint8_t> content(kAttributeBytes);
    for (size_t i = 0; i < kAttributeBytes; ++i) content[i] = static_cast<uint8_t>(record->attributes >> (8 * i));
    content.insert(content.end(), record->data.begin(), record->data.end());
    if (!target->Write(file, content, &why)) return Failure(Quoted(dir / file) + ": " + why);
    ++result.variables;
  }
  return result;
}

EfivarfsResult ImportEfivarfs(const fs::path &dir, VariableStore &store, const VariableLimits &limits) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return Failure(Quoted(dir) + ": not a directory");
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) return Failure(Quoted(dir) + ": cannot read the directory: " + ec.message());
  std::sort(entries.begin(), entries.end());  // the first fault reported is the same on every run

  EfivarfsResult result;
  VariableStore next = store;
  for (const VariableRecord &record : store.Records()) {
    if (RuntimeVisible(record) && !FirmwareOwn(store, record)) next.Erase(record.name, record.guid);
  }
  std::map<std::pair<std::u16string, std::string>, std::string> seen;  // (name, GUID text) -> file
  for (const fs::path &path : entries) {
    std::string file = path.filename().string();
    auto status = fs::symlink_status(path, ec);
    if (ec || !fs::is_regular_file(status)) return Failure(Quoted(path) + ": not a regular file");
    uintmax_t size = fs::file_size(path, ec);
    if (ec) return Failure(Quoted(path) + ": cannot read the file: " + ec.message());
    if (size > kAttributeBytes + limits.max_variable_bytes) {
      return Failure(Quoted(path) + ": " + std::to_string(size) + " bytes, larger than a variable may be");
    }
    std::vector<uint8_t> content(static_cast<size_t>(size));
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char *>(content.data()), static_cast<std::streamsize>(content.size()));
    if (!in || in.peek() != std::char_traits<char>::eof()) return Failure(Quoted(path) + ": cannot read the file");

    std::string why;
    auto record = ParseEfivarfsFile(file, content, limits, &why);
    if (!record) {
      // An authenticated variable of the store, or a firmware's own read-only
      // one (SecureBoot with an AW or HR bit), unchanged: the OS left it alone.
      std::string ignored;
      record = ParseEfivarfsFile(file, content, limits, &ignored, EfivarfsAttributeRules::FirmwareHeld);
      const VariableRecord *held = record ? store.Find(record->name, record->guid) : nullptr;
      if (held == nullptr || !(Authenticated(*held) || FirmwareOwn(store, *held)) || !(*held == *record))
        return Failure(Quoted(path) + ": " + why);
    }
    auto key = std::make_pair(record->name, GuidToText(record->guid));
    if (auto dup = seen.find(key); dup != seen.end()) {
      return Failure(Quoted(path) + ": the same variable as \"" + dup->second + "\"");
    }
    seen.emplace(key, file);
    if (const VariableRecord *kept = next.Find(record->name, record->guid)) {
      if (FirmwareOwn(store, *kept)) {
        if (*kept == *record) continue;
        return Failure(Quoted(path) + ": the variable is read-only");
      }
      return Failure(Quoted(path) + ": a variable without runtime access has this name; the OS cannot replace it");
    }
    if (record->data.empty()) {
      result.notes.push_back(file + ": attributes only, no data: not a variable");
      continue;
    }
    if (!record->NonVolatile()) {
      result.notes.push_back(file + ": volatile, not kept across a reset");
      continue;
    }
    next.Put(std::move(*record));
    ++result.variables;
  }

  // Read-only and authenticated variables must come back exactly as they were.
  auto unchanged = [&](const std::u16string &name, const EFI_GUID &guid, const char *what) {
    const VariableRecord *before = store.Find(name, guid);
    if (before != nullptr && !before->NonVolatile()) before = nullptr;  // gone after the reset anyway
    const VariableRecord *after = next.Find(name, guid);
    if (after != nullptr && !after->NonVolatile()) after = nullptr;  // the firmware's own, kept as it was
    bool same = (before == nullptr && after == nullptr) || (before != nullptr && after != nullptr && *before == *after);
    if (same) return EfivarfsResult{};
    auto file = EfivarfsFileName(name, guid);
    return Failure(Quoted(dir / file.value_or(Utf16ToUtf8Lossy(name))) + ": the variable is " + what);
  };
  for (const auto &[name, guid] : store.ReadOnlyMarks()) {
    if (EfivarfsResult r = unchanged(name, guid, "read-only"); !r) return r;
  }
  for (const VariableRecord &record : store.Records()) {
    if (!Authenticated(record)) continue;
    EfivarfsResult r = unchanged(record.name, record.guid, "authenticated; the OS cannot change or delete it");
    if (!r) return r;
  }
  if (next.UsedBytes(true) > limits.nv_total_bytes) {
    return Failure(Quoted(dir) + ": the variables take " + std::to_string(next.UsedBytes(true)) +
                   " bytes, more than the non-volatile store holds (" + std::to_string(limits.nv_total_bytes) + ")");
  }
  store = std::move(next);
  return result;
}

EfivarfsResult ExportStateToEfivarfs(const fs::path &state_dir, const fs::path &dir) {
  VariableStore store;
  StateResult loaded = StateDir(state_dir).Load(&store);
  if (!loaded) return Failure(loaded.error);
  return ExportEfivarfs(store, dir);
}

EfivarfsResult ImportEfivarfsToState(const fs::path &dir, const fs::path &state_dir, const VariableLimits &limits) {
  StateDir state(state_dir, limits);
  VariableStore store;
  StateResult loaded = state.Load(&store);
  if (!loaded) return Failure(loaded.error);
  EfivarfsResult result = ImportEfivarfs(dir, store, limits);
  if (!result) return result;
  StateResult saved = state.Save(store);
  if (!saved) return Failure(saved.error);
  return result;
}

}  // namespace hostsim
