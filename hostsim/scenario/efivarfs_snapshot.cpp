#include "hostsim/scenario/efivarfs_snapshot.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <system_error>

#include "hostsim/config/bounded_input.h"
#include "hostsim/scenario/state_dir.h"

namespace hostsim {

namespace fs = std::filesystem;

namespace {

constexpr size_t kAttributeBytes = 4;
// The attribute bits this platform knows (NV through APPEND_WRITE). A later
// UEFI revision's bit (enhanced authenticated access, 0x80) or a vendor's
// own is not one it can keep the meaning of.
constexpr uint32_t kKnownAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                      EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_HARDWARE_ERROR_RECORD |
                                      EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS |
                                      EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_APPEND_WRITE;

uint32_t Attributes(const std::vector<uint8_t> &content) {
  return static_cast<uint32_t>(content[0]) | static_cast<uint32_t>(content[1]) << 8 |
         static_cast<uint32_t>(content[2]) << 16 | static_cast<uint32_t>(content[3]) << 24;
}

// The firmware's own read-only variables under the global GUID: volatile,
// published on every boot; the UEFI Specification's table of global
// variables says each "should be treated as read-only".
constexpr const char16_t *kFirmwareReadOnly[] = {
    u"AuditMode",    u"BootOptionSupport", u"DeployedMode",      u"KEKDefault", u"LangCodes",
    u"OsIndicationsSupported", u"PKDefault", u"PlatformLangCodes", u"SecureBoot", u"SetupMode",
    u"SignatureSupport", u"VendorKeys",    u"dbDefault",         u"dbrDefault", u"dbtDefault",
    u"dbxDefault",
};

// Both the GUID and the exact name must match: a variable called "SecureBoot" under another GUID
// is treated like any other volatile one.
bool FirmwareReadOnly(const VariableRecord &record) {
  if (!GuidEqual(record.guid, kEfiGlobalVariableGuid)) return false;
  return std::any_of(std::begin(kFirmwareReadOnly), std::end(kFirmwareReadOnly),
                     [&](const char16_t *name) { return record.name == name; });
}

EfivarfsResult Failure(std::string message) {
  EfivarfsResult r;
  r.ok = false;
  r.error = std::move(message);
  return r;
}

std::string Quoted(const std::string &text) { return "\"" + text + "\""; }

// An upper bound on a file's size, used to stop reading early. It leaves out the space the name
// takes, so a file within it can still be refused by ParseEfivarfsFile.
uint64_t LargestFile(const VariableLimits &limits) { return kAttributeBytes + limits.max_variable_bytes; }

// What a snapshot may hold, counted while it is read (each entry's name and
// contents): what the store holds and room for the volatile variables it
// drops. An archive that expands without end is refused after a bounded read.
class SnapshotBudget {
 public:
  static constexpr uint64_t kDroppedAllowance = uint64_t{1} << 20;
  explicit SnapshotBudget(const VariableLimits &limits)
      : total_(limits.nv_total_bytes + limits.volatile_total_bytes + kDroppedAllowance), left_(total_) {}
  bool Take(uint64_t bytes) {
    if (bytes > left_) return false;
    left_ -= bytes;
    return true;
  }
  EfivarfsResult Refusal(const std::string &label) const {
    return Failure(Quoted(label) + ": the entries hold more than " + std::to_string(total_) +
                   " bytes, more than the variable store and its volatile variables take");
  }

 private:
  uint64_t total_;
  uint64_t left_;
};

// The archive's path name of an entry as a file of the root: "./X" and "X"
// give "X"; the root itself gives "". Nullopt (with `why`) for a name
// outside the root or in a subdirectory.
std::optional<std::string> RootFileName(std::string name, std::string *why) {
  while (name.rfind("./", 0) == 0) name.erase(0, 2);
  // The root may also be written "." or "./.", which leaves a single dot after the prefixes are
  // stripped.
  if (name == ".") name.clear();
  if (!name.empty() && name.back() == '/') name.pop_back();
  if (name.empty()) return name;
  // With a slash on both sides, ".." is found as a whole component wherever it stands: "a/.."
  // becomes "/a/../" and matches, while "..X" becomes "/..X/" and does not.
  const std::string padded = "/" + name + "/";
  if (name.front() == '/' || padded.find("/../") != std::string::npos) {
    *why = "outside the snapshot's root";
    return std::nullopt;
  }
  // Comes after the check for "..", so "../X" is reported as outside the root and not as a
  // subdirectory.
  if (name.find('/') != std::string::npos) {
    *why = "in a subdirectory (efivarfs has none)";
    return std::nullopt;
  }
  return name;
}

}  // namespace

EfivarfsResult ReadSnapshotDirectory(const fs::path &dir, const VariableLimits &limits,
                                     std::vector<SnapshotEntry> *out) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return Failure(Quoted(dir.string()) + ": not a directory");
  std::vector<fs::path> paths;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) paths.push_back(it->path());
  if (ec) return Failure(Quoted(dir.string()) + ": cannot read the directory: " + ec.message());
  std::sort(paths.begin(), paths.end());
  std::vector<SnapshotEntry> entries;
  SnapshotBudget budget(limits);
  for (const fs::path &path : paths) {
    const std::string shown = Quoted(path.string());
    if (!budget.Take(path.filename().string().size())) return budget.Refusal(dir.string());
    auto status = fs::symlink_status(path, ec);
    if (ec) return Failure(shown + ": " + ec.message());
    if (fs::is_symlink(status)) return Failure(shown + ": a symbolic link");
    if (fs::is_directory(status)) return Failure(shown + ": a directory (efivarfs has none)");
    if (!fs::is_regular_file(status)) return Failure(shown + ": not a regular file");
    uintmax_t size = fs::file_size(path, ec);
    if (ec) return Failure(shown + ": cannot read the file: " + ec.message());
    if (size > LargestFile(limits)) return Failure(shown + ": " + std::to_string(size) + " bytes, larger than a variable may be");
    if (!budget.Take(size)) return budget.Refusal(dir.string());
    SnapshotEntry entry{path.filename().string(), std::vector<uint8_t>(static_cast<size_t>(size))};
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char *>(entry.content.data()), static_cast<std::streamsize>(entry.content.size()));
    if (!in || in.peek() != std::char_traits<char>::eof()) return Failure(shown + ": cannot read the file");
    entries.push_back(std::move(entry));
  }
  *out = std::move(entries);
  return {};
}

EfivarfsResult ReadSnapshotArchive(const uint8_t *data, size_t size, const std::string &label,
                                   const VariableLimits &limits, std::vector<SnapshotEntry> *out) {
  std::unique_ptr<archive, int (*)(archive *)> reader(archive_read_new(), archive_read_free);
  if (!reader) return Failure(Quoted(label) + ": cannot start the archive reader");
  archive *a = reader.get();
  archive_read_support_format_tar(a);
  archive_read_support_filter_gzip(a);
  archive_read_support_filter_bzip2(a);
  archive_read_support_filter_xz(a);
  archive_read_support_filter_zstd(a);
  auto library_error = [&](const std::string &where) {
    const char *text = archive_error_string(a);
    return Failure(where + ": " + (text ? text : "not a tar archive"));
  };
  if (archive_read_open_memory(a, data, size) != ARCHIVE_OK) return library_error(Quoted(label));

  std::vector<SnapshotEntry> entries;
  SnapshotBudget budget(limits);
  for (;;) {
    archive_entry *entry = nullptr;
    int status = archive_read_next_header(a, &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return library_error(Quoted(label));
    const char *raw = archive_entry_pathname(entry);
    const std::string name = raw ? raw : "";
    const std::string shown = Quoted(label) + ": entry " + Quoted(name);
    if (!budget.Take(std::max<size_t>(name.size(), 1))) return budget.Refusal(label);
    std::string why;
    auto file = RootFileName(name, &why);
    if (!file) return Failure(shown + ": " + why);
    if (archive_entry_hardlink(entry) != nullptr) return Failure(shown + ": a hard link");
    mode_t type = archive_entry_filetype(entry);
    if (type == AE_IFLNK) return Failure(shown + ": a symbolic link");
    if (type == AE_IFDIR) {
      if (file->empty()) continue;  // the root, "./"
      return Failure(shown + ": a directory (efivarfs has none)");
    }
    if (file->empty() || type != AE_IFREG) return Failure(shown + ": not a regular file");
    if (archive_entry_size_is_set(entry) && static_cast<uint64_t>(archive_entry_size(entry)) > LargestFile(limits)) {
      return Failure(shown + ": " + std::to_string(archive_entry_size(entry)) +
                     " bytes, larger than a variable may be");
    }
    SnapshotEntry read{name, {}};
    uint8_t buffer[4096];
    for (;;) {
      la_ssize_t n = archive_read_data(a, buffer, sizeof buffer);
      if (n < 0) return library_error(shown);
      if (n == 0) break;
      if (!budget.Take(static_cast<uint64_t>(n))) return budget.Refusal(label);
      read.content.insert(read.content.end(), buffer, buffer + n);
      if (read.content.size() > LargestFile(limits)) return Failure(shown + ": larger than a variable may be");
    }
    entries.push_back(std::move(read));
  }
  *out = std::move(entries);
  return {};
}

EfivarfsResult ParseSnapshot(const std::vector<SnapshotEntry> &entries, const std::string &label,
                             const VariableLimits &limits, VariableStore *out) {
  EfivarfsResult result;
  VariableStore store;
  std::map<std::pair<std::u16string, std::string>, std::string> seen;  // (name, GUID text) -> entry
  for (const SnapshotEntry &entry : entries) {
    const std::string shown = Quoted(label) + ": entry " + Quoted(entry.name);
    std::string why;
    auto file = RootFileName(entry.name, &why);
    if (!file || file->empty()) return Failure(shown + ": " + (why.empty() ? "not a file" : why));
    // A variable with a bit this platform does not know is left out, not
    // the machine with it: it cannot be replayed faithfully, the rest can.
    if (entry.content.size() >= kAttributeBytes && (Attributes(entry.content) & ~kKnownAttributes) != 0) {
      if (!ParseEfivarfsFileName(*file, limits, &why)) return Failure(shown + ": " + why);
      result.notes.push_back(*file + ": attributes " + VariableAttributesText(Attributes(entry.content)) +
                             " hold a bit this platform does not know, dropped");
      continue;
    }
    auto record = ParseEfivarfsFile(*file, entry.content, limits, &why, EfivarfsAttributeRules::FirmwareHeld);
    if (!record) return Failure(shown + ": " + why);
    auto key = std::make_pair(record->name, GuidToText(record->guid));
    if (auto dup = seen.find(key); dup != seen.end()) {
      return Failure(shown + ": the same variable as " + Quoted(dup->second));
    }
    seen.emplace(key, entry.name);
    const std::string attributes = VariableAttributesText(record->attributes);
    if (record->data.empty()) {
      result.notes.push_back(*file + ": attributes only, no data: not a variable, dropped");
      continue;
    }
    if (!record->NonVolatile()) {
      if (FirmwareReadOnly(*record)) {
        store.MarkReadOnly(record->name, record->guid);
        store.Put(std::move(*record));
        ++result.variables;
      } else {
        result.notes.push_back(*file + ": volatile (" + attributes + "), dropped: gone after a reset");
      }
      continue;
    }
    store.Put(std::move(*record));
    ++result.variables;
  }
  if (store.UsedBytes(true) > limits.nv_total_bytes) {
    return Failure(Quoted(label) + ": the non-volatile variables take " + std::to_string(store.UsedBytes(true)) +
                   " bytes, more than the non-volatile store holds (" + std::to_string(limits.nv_total_bytes) + ")");
  }
  *out = std::move(store);
  return result;
}

EfivarfsResult LoadSnapshot(const fs::path &path, const VariableLimits &limits, VariableStore *out) {
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  if (ec || !fs::exists(status)) return Failure(Quoted(path.string()) + ": no such file or directory");
  std::vector<SnapshotEntry> entries;
  EfivarfsResult read;
  if (fs::is_directory(status)) {
    read = ReadSnapshotDirectory(path, limits, &entries);
  } else {
    std::string why;
    std::optional<std::vector<uint8_t>> bytes = ReadRegularFile(path.string(), kMaxDocumentBytes, &why);
    if (!bytes) return Failure(Quoted(path.string()) + ": " + why);
    read = ReadSnapshotArchive(bytes->data(), bytes->size(), path.string(), limits, &entries);
  }
  if (!read) return read;
  return ParseSnapshot(entries, path.string(), limits, out);
}

EfivarfsResult ImportSnapshotToState(const fs::path &snapshot, const fs::path &state_dir,
                                     const VariableLimits &limits) {
  StateDir state(state_dir, limits);
  VariableStore existing;
  if (StateResult loaded = state.Load(&existing); !loaded) return Failure(loaded.error);  // not a state directory
  VariableStore store;
  EfivarfsResult result = LoadSnapshot(snapshot, limits, &store);
  if (!result) return result;
  if (StateResult saved = state.Save(store); !saved) return Failure(saved.error);
  return result;
}

std::vector<VariableSpec> SnapshotVariables(const Node &n, const std::string &scenario_dir,
                                            const VariableLimits &limits) {
  BuildContext context;
  context.scenario_dir = scenario_dir;
  VariableStore store;
  EfivarfsResult r = LoadSnapshot(ResolvePath(context, n), limits, &store);
  if (!r) n.Fail(r.error);
  std::vector<VariableSpec> out;
  for (VariableRecord &record : store.Records()) {
    bool read_only = store.IsReadOnly(record.name, record.guid);
    out.push_back(VariableSpec{std::move(record.name), record.guid, record.attributes, std::move(record.data), read_only});
  }
  return out;
}

void ConfigureSnapshot(const Node &n, Platform *, const BuildContext &) {
  // Read and checked when the scenario is parsed (SnapshotVariables, with
  // the store's size from "nv_store_size"); each boot takes the variables
  // from the scenario's list.
  n.String();
}

}  // namespace hostsim
