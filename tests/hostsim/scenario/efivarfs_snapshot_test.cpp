// A machine's own efivarfs snapshot: what the import keeps and drops, the
// refusals, the archive reader, the round trip of a snapshot's machine, and a
// scenario replaying it.
#include "hostsim/scenario/efivarfs_snapshot.h"

#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "hostsim/scenario/scenario_runner.h"
#include "hostsim/scenario/state_dir.h"
#include "tests/common/bytes.h"
#include "tests/common/temp_dir.h"

namespace hostsim {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Takes the variables of a small made-up machine through each way a snapshot can enter the
// simulator: as a list of entries, as a tar archive, as a directory imported into a state
// directory, and as the start of a scenario. Machine supplies the same nine entries throughout, so
// the results can be compared with each other. Refusal is all or nothing: the tests add one bad
// entry to good ones and check that the store, the entry list or the state file is just as it was.
// A refusal also has to name the entry and the reason.
constexpr const char *kGlobal = "-8be4df61-93ca-11d2-aa0d-00e098032b8c";
constexpr const char *kImageSecurity = "-d719b2cb-3d3a-4596-a3bc-dad00e67656f";
constexpr const char *kShim = "-605dab50-e046-4300-abb6-3dd810dd8b23";
// The same GUID as kImageSecurity, in the binary form that store lookups need.
constexpr EFI_GUID kImageSecurityGuid =
    EFI_GUID_INIT(0xD719B2CB, 0x3D3A, 0x4596, 0xA3, 0xBC, 0xDA, 0xD0, 0x0E, 0x67, 0x65, 0x6F);
// Sums of attribute bits: 7 is non-volatile 1, boot service 2 and runtime 4; 6 lacks the
// non-volatile bit; 0x27 adds 0x20, time-based authenticated access.
constexpr uint32_t kNvBsRt = 7, kBsRt = 6, kAuthenticated = 0x27;

// Lays out a file as efivarfs shows it: four little-endian attribute bytes, then the data. 0x27
// becomes 27 00 00 00.
Bytes File(uint32_t attributes, Bytes data) {
  Bytes out = {static_cast<uint8_t>(attributes), static_cast<uint8_t>(attributes >> 8),
               static_cast<uint8_t>(attributes >> 16), static_cast<uint8_t>(attributes >> 24)};
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// The GUID constants begin with the dash, so joining the two gives the efivarfs file name.
std::string Name(const char *variable, const char *guid = kGlobal) { return std::string(variable) + guid; }

// What a real machine shows, in small.
std::vector<SnapshotEntry> Machine() {
  // Six of these are kept and three dropped. The last four before Emptied, together with
  // SecureBoot, carry no non-volatile bit; what becomes of them depends on more than their
  // attributes.
  return {
      {Name("BootOrder"), File(kNvBsRt, {0, 0})},
      {Name("Boot0000"), File(kNvBsRt, {1, 0, 0, 0, 4, 0, 'd', 0, 0, 0, 0x7F, 0xFF, 4, 0})},
      {Name("PK"), File(kAuthenticated, {0xA1, 0x59, 0xC0, 0xA5})},
      {Name("db", kImageSecurity), File(kAuthenticated, {0xA1, 0x59})},
      {Name("SecureBoot"), File(kBsRt, {1})},
      {Name("SetupMode"), File(kBsRt, {0})},
      {Name("BootCurrent"), File(kBsRt, {0, 0})},
      {Name("MokListRT", kShim), File(kBsRt, {1, 2, 3})},
      {Name("Emptied"), File(kNvBsRt, {})},
  };
}

TEST(EfivarfsSnapshot, KeepsWhatTheFirmwareHoldsAndNamesWhatItDrops) {
  VariableStore store;
  // The import succeeds although entries are dropped; what was left out is told only in the notes.
  EfivarfsResult result = ParseSnapshot(Machine(), "machine", VariableLimits{}, &store);
  ASSERT_TRUE(result) << result.error;
  EXPECT_EQ(result.variables, 6u);
  EXPECT_EQ(store.Size(), 6u);
  EXPECT_EQ(store.Find(u"PK", kEfiGlobalVariableGuid)->attributes, kAuthenticated);
  EXPECT_EQ(store.Find(u"db", kImageSecurityGuid)->attributes, kAuthenticated);
  // These two have the same attributes as BootCurrent, which is dropped as volatile. They are kept
  // because they describe the firmware's own state, and they are marked read-only.
  for (const char16_t *name : {u"SecureBoot", u"SetupMode"}) {
    ASSERT_NE(store.Find(name, kEfiGlobalVariableGuid), nullptr);
    EXPECT_EQ(store.Find(name, kEfiGlobalVariableGuid)->attributes, kBsRt);
    EXPECT_TRUE(store.IsReadOnly(name, kEfiGlobalVariableGuid));
  }
  EXPECT_FALSE(store.IsReadOnly(u"BootOrder", kEfiGlobalVariableGuid));
  EXPECT_EQ(store.Find(u"BootCurrent", kEfiGlobalVariableGuid), nullptr);
  // One note for each dropped entry, in the order of the entries.
  ASSERT_EQ(result.notes.size(), 3u);
  EXPECT_THAT(result.notes[0], HasSubstr(Name("BootCurrent") + ": volatile"));
  EXPECT_THAT(result.notes[1], HasSubstr(Name("MokListRT", kShim) + ": volatile"));
  EXPECT_THAT(result.notes[2], HasSubstr(Name("Emptied") + ": attributes only"));
}

TEST(EfivarfsSnapshot, RefusesTheWholeSnapshotNamingTheEntry) {
  struct Case {
    const char *what;
    SnapshotEntry entry;
    const char *message;
  } cases[] = {
      {"shorter than the attributes", {Name("Short"), {7, 0, 0}}, "too short"},
      {"no GUID", {"BootOrder", File(kNvBsRt, {1})}, "Name-GUID"},
      {"not UTF-8", {Name("Bad\xff"), File(kNvBsRt, {1})}, "UTF-8"},
      {"append bit", {Name("Append"), File(0x47, {1})}, "not ones a firmware stores"},
      {"unknown bit, badly named", {"Odd", File(0x87, {1})}, "Name-GUID"},
      {"no runtime access", {Name("Hidden"), File(3, {1})}, "runtime access"},
      {"runtime without boot service", {Name("Rt"), File(5, {1})}, "boot-service"},
      {"the same variable, GUID in upper case",
       {"BootOrder-8BE4DF61-93CA-11D2-AA0D-00E098032B8C", File(kNvBsRt, {1, 0})},
       "the same variable as"},
      {"the same entry twice", {Name("BootOrder"), File(kNvBsRt, {1, 0})}, "the same variable as"},
      {"in a subdirectory", {"sub/" + Name("X"), File(kNvBsRt, {1})}, "subdirectory"},
      {"outside the root", {"../" + Name("X"), File(kNvBsRt, {1})}, "outside the snapshot's root"},
  };
  for (const Case &c : cases) {
    std::vector<SnapshotEntry> entries = Machine();
    entries.push_back(c.entry);
    VariableStore store;
    store.Put({u"Before", kEfiGlobalVariableGuid, kNvBsRt, {1}});
    const VariableStore before = store;
    EfivarfsResult result = ParseSnapshot(entries, "machine", VariableLimits{}, &store);
    EXPECT_FALSE(result) << c.what;
    EXPECT_THAT(result.error, HasSubstr("entry \"" + c.entry.name + "\"")) << c.what;
    EXPECT_THAT(result.error, HasSubstr(c.message)) << c.what << ": " << result.error;
    EXPECT_TRUE(store == before) << c.what;
  }
  VariableLimits small;
  small.nv_total_bytes = 64;
  VariableStore store;
  EXPECT_THAT(ParseSnapshot(Machine(), "machine", small, &store).error, HasSubstr("more than the non-volatile"));
}

// What shipping laptops hold: a dbx of 20 KB, and vendor variables with an
// attribute bit this platform does not know (a later revision's 0x80, a
// vendor's own), which are dropped with a note while the machine imports.
TEST(EfivarfsSnapshot, ALaptopsStoreImports) {
  constexpr const char *kVendorGuid = "-fb3b9ece-4aba-4933-b49d-b4d67d892351";
  std::vector<SnapshotEntry> entries = Machine();
  entries.push_back({Name("dbx", kImageSecurity), File(kAuthenticated, Bytes(20 * 1024, 0x26))});
  entries.push_back({Name("Enhanced", kVendorGuid), File(0x87, {1})});
  entries.push_back({Name("VendorBits", kVendorGuid), File(0x10007, {2})});
  VariableStore store;
  EfivarfsResult result = ParseSnapshot(entries, "laptop", VariableLimits{}, &store);
  ASSERT_TRUE(result) << result.error;
  ASSERT_NE(store.Find(u"dbx", kImageSecurityGuid), nullptr);
  EXPECT_EQ(store.Find(u"dbx", kImageSecurityGuid)->data.size(), 20u * 1024);
  EXPECT_EQ(store.Size(), 7u);
  EXPECT_THAT(result.notes, ::testing::Contains(HasSubstr(Name("Enhanced", kVendorGuid) + ": attributes")));
  EXPECT_THAT(result.notes, ::testing::Contains(HasSubstr(Name("VendorBits", kVendorGuid) + ": attributes")));
  EXPECT_THAT(result.notes, ::testing::Contains(HasSubstr("does not know, dropped")));

  // A firmware with a smaller per-variable limit refuses it, naming it.
  VariableLimits small;
  small.max_variable_bytes = 16 * 1024;
  result = ParseSnapshot(entries, "laptop", small, &store);
  EXPECT_FALSE(result);
  EXPECT_THAT(result.error, HasSubstr(Name("dbx", kImageSecurity)));
}

// ---- Archives ------------------------------------------------------------------

struct TarEntry {
  // The path as written to the archive, with its leading "./" or other prefix; refusals quote it
  // in this form.
  std::string name;
  // A regular file with a link set is written as a hard link, so the two fields have to be read
  // together.
  mode_t type = AE_IFREG;
  Bytes content;
  std::string link;  // a symbolic link's target, or a hard link's
};

// Writes the entries into an archive in memory, optionally compressed, and returns its bytes. The
// header of an entry must be written before its data, and links and directories get size 0 because
// no data follows them.
Bytes Tar(const std::vector<TarEntry> &entries, bool gzip = false) {
  // The deleter frees the writer on return; the entries are made and freed one by one in the loop.
  std::unique_ptr<archive, int (*)(archive *)> writer(archive_write_new(), archive_write_free);
  archive_write_set_format_pax_restricted(writer.get());
  // The format and the filter have to be chosen before the archive is opened.
  if (gzip) archive_write_add_filter_gzip(writer.get());
  // The archive has to fit in this fixed 1 MiB buffer, since the memory writer does not grow it.
  Bytes buffer(1 << 20);
  size_t used = 0;
  EXPECT_EQ(archive_write_open_memory(writer.get(), buffer.data(), buffer.size(), &used), ARCHIVE_OK);
  for (const TarEntry &e : entries) {
    archive_entry *entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, 0644);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
    if (e.type == AE_IFREG && !e.link.empty()) archive_entry_set_hardlink(entry, e.link.c_str());
    archive_entry_set_size(entry, e.type == AE_IFREG && e.link.empty() ? static_cast<la_int64_t>(e.content.size()) : 0);
    archive_write_header(writer.get(), entry);
    if (!e.content.empty()) archive_write_data(writer.get(), e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing flushes what is still pending and writes the end of the archive, so the used size is
  // final only after this call and the buffer must not be cut before it.
  archive_write_close(writer.get());
  buffer.resize(used);
  return buffer;
}

// Has the form tar gives when it packs a directory as ".": an entry for the root itself, then the
// files with "./" before their names.
std::vector<TarEntry> MachineTar() {
  std::vector<TarEntry> out = {{"./", AE_IFDIR, {}, ""}};
  for (const SnapshotEntry &e : Machine()) out.push_back({"./" + e.name, AE_IFREG, e.content, ""});
  return out;
}

TEST(EfivarfsSnapshot, AnArchiveOfTheDirectoryGivesTheSameMachine) {
  VariableStore from_entries;
  ASSERT_TRUE(ParseSnapshot(Machine(), "machine", VariableLimits{}, &from_entries));
  // The reader is not told about the compression: the name and the arguments are the same both
  // times, so it must find out from the bytes.
  for (bool gzip : {false, true}) {
    Bytes tar = Tar(MachineTar(), gzip);
    std::vector<SnapshotEntry> entries;
    EfivarfsResult read = ReadSnapshotArchive(tar.data(), tar.size(), "vars.tar", VariableLimits{}, &entries);
    ASSERT_TRUE(read) << read.error;
    // The archive has ten entries, the root and nine files, and nine come back.
    EXPECT_EQ(entries.size(), Machine().size()) << "the root entry is skipped";
    VariableStore store;
    ASSERT_TRUE(ParseSnapshot(entries, "vars.tar", VariableLimits{}, &store));
    // Comparing whole stores shows that the "./" prefix left no trace in names and that contents
    // survived.
    EXPECT_TRUE(store == from_entries) << (gzip ? "gzip" : "plain");
  }
}

TEST(EfivarfsSnapshot, ArchiveEntriesThatAreNotFilesOfTheRootAreRefused) {
  const Bytes ok = File(kNvBsRt, {1});
  // Both links point at an existing entry, so they are refused for being links and not for a
  // missing target. The large file exceeds the limit by one byte: 4 for the attributes, the
  // maximum, and 1 more.
  struct Case {
    const char *what;
    TarEntry entry;
    const char *message;
  } cases[] = {
      {"symbolic link", {"./" + Name("Link"), AE_IFLNK, {}, Name("BootOrder")}, "a symbolic link"},
      {"hard link", {"./" + Name("Hard"), AE_IFREG, {}, "./" + Name("BootOrder")}, "a hard link"},
      {"directory", {"./sub/", AE_IFDIR, {}, ""}, "a directory"},
      {"absolute", {"/" + Name("Abs"), AE_IFREG, ok, ""}, "outside the snapshot's root"},
      {"parent", {"./../" + Name("Up"), AE_IFREG, ok, ""}, "outside the snapshot's root"},
      {"device", {"./" + Name("Dev"), AE_IFCHR, {}, ""}, "not a regular file"},
      {"too large", {"./" + Name("Big"), AE_IFREG, Bytes(4 + VariableLimits{}.max_variable_bytes + 1, 1), ""},
       "larger than a variable may be"},
  };
  for (const Case &c : cases) {
    std::vector<TarEntry> entries = MachineTar();
    // Placed after valid files, so the empty list checked below means that files already read are
    // not handed out either.
    entries.push_back(c.entry);
    Bytes tar = Tar(entries);
    std::vector<SnapshotEntry> read;
    EfivarfsResult result = ReadSnapshotArchive(tar.data(), tar.size(), "vars.tar", VariableLimits{}, &read);
    EXPECT_FALSE(result) << c.what;
    EXPECT_THAT(result.error, HasSubstr("entry \"" + c.entry.name)) << c.what << ": " << result.error;
    EXPECT_THAT(result.error, HasSubstr(c.message)) << c.what << ": " << result.error;
    EXPECT_TRUE(read.empty()) << c.what;
  }
  // Bytes that are no archive at all must fail as well, instead of passing as an archive without
  // entries.
  const Bytes garbage = {'n', 'o', 't', ' ', 'a', ' ', 't', 'a', 'r'};
  std::vector<SnapshotEntry> read;
  EXPECT_FALSE(ReadSnapshotArchive(garbage.data(), garbage.size(), "vars.tar", VariableLimits{}, &read));
}

// ---- The state directory and the round trip -------------------------------------------

class SnapshotStateTest : public ::testing::Test {
 protected:
  // Writes the machine as a real directory of files; the state directory is left for the imports
  // to create.
  void SetUp() override {
    fs::create_directories(snapshot_);
    for (const SnapshotEntry &e : Machine()) Write(snapshot_ / e.name, e.content);
  }
  static void Write(const fs::path &path, const Bytes &bytes) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement
    // and can be read right after.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // Returns the whole file as bytes, so that two states of it can be compared exactly.
  static std::string Read(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Must be declared before the two paths, which are initialised from it in order of declaration.
  host_test::TestTempDir temp_;
  fs::path snapshot_ = temp_.path() / "efivars";
  fs::path state_ = temp_.path() / "state";
};

TEST_F(SnapshotStateTest, ARefusedSnapshotLeavesTheStateAsItWas) {
  // A good import first, so there is a state that the refused one could damage.
  ASSERT_TRUE(ImportSnapshotToState(snapshot_, state_));
  const std::string before = Read(StateDir(state_).File());
  // The target is a name in the same directory, so following the link would give a readable,
  // well-formed variable. Only the link itself is the reason to refuse.
  fs::create_symlink(Name("BootOrder"), snapshot_ / Name("Boot0009"));
  EfivarfsResult result = ImportSnapshotToState(snapshot_, state_);
  EXPECT_FALSE(result);
  EXPECT_THAT(result.error, HasSubstr(Name("Boot0009") + "\": a symbolic link"));
  EXPECT_EQ(Read(StateDir(state_).File()), before);
}

// The machine exported for the OS and imported back: authenticated and
// firmware variables pass unchanged; the OS cannot change or drop them.
TEST_F(SnapshotStateTest, TheRoundTripKeepsAuthenticatedAndFirmwareVariables) {
  ASSERT_TRUE(ImportSnapshotToState(snapshot_, state_));
  VariableStore machine;
  ASSERT_TRUE(StateDir(state_).Load(&machine));
  const fs::path exported = temp_.path() / "exported";
  ASSERT_TRUE(ExportStateToEfivarfs(state_, exported));
  // Unlike ImportSnapshotToState, this import weighs the directory against the state it came from,
  // so it can refuse changes the OS has no right to make.
  EfivarfsResult again = ImportEfivarfsToState(exported, state_);
  ASSERT_TRUE(again) << again.error;
  VariableStore kept;
  ASSERT_TRUE(StateDir(state_).Load(&kept));
  // Exporting and importing without an edit must change nothing, and the read-only mark must
  // survive as well, though the files carry only attributes and data.
  EXPECT_TRUE(kept == machine);
  EXPECT_TRUE(kept.IsReadOnly(u"SecureBoot", kEfiGlobalVariableGuid));

  const std::string before = Read(StateDir(state_).File());
  // Each case edits one file of a fresh export. The third keeps PK's data and only lowers its
  // attributes from 0x27 to 7, so comparing data alone would miss it.
  struct Case {
    const char *what;
    std::string file;
    std::optional<Bytes> content;  // none: the file is removed
    const char *message;
  } cases[] = {
      {"PK changed", Name("PK"), File(kAuthenticated, {0, 0}), "cannot be set from the OS"},
      {"PK deleted", Name("PK"), std::nullopt, "authenticated"},
      {"PK without its attribute", Name("PK"), File(kNvBsRt, {0xA1, 0x59, 0xC0, 0xA5}), "authenticated"},
      {"SecureBoot changed", Name("SecureBoot"), File(kBsRt, {0}), "read-only"},
  };
  for (const Case &c : cases) {
    // Starts again from the unchanged state, or the edit of the case before would still be there
    // and could be the one refused.
    fs::remove_all(exported);
    ASSERT_TRUE(ExportStateToEfivarfs(state_, exported));
    if (c.content) Write(exported / c.file, *c.content);
    else fs::remove(exported / c.file);
    EfivarfsResult result = ImportEfivarfsToState(exported, state_);
    EXPECT_FALSE(result) << c.what;
    EXPECT_THAT(result.error, HasSubstr(c.file)) << c.what;
    EXPECT_THAT(result.error, HasSubstr(c.message)) << c.what << ": " << result.error;
    // The state file is compared byte for byte, so a refused import may not even rewrite it in
    // another form.
    EXPECT_EQ(Read(StateDir(state_).File()), before) << c.what;
  }
  // Removing SecureBoot's file is not a change: the firmware publishes it.
  fs::remove_all(exported);
  ASSERT_TRUE(ExportStateToEfivarfs(state_, exported));
  fs::remove(exported / Name("SecureBoot"));
  EXPECT_TRUE(ImportEfivarfsToState(exported, state_));
  // The variable is still in the state although its file was missing, whereas a missing PK file is
  // refused above.
  EXPECT_EQ(Read(StateDir(state_).File()), before);
}

// A firmware's read-only variable with the hardware error record or an
// authenticated bit (SecureBoot as BS+RT+AW): the state the import writes is
// one the later commands load, the variable still read-only.
TEST_F(SnapshotStateTest, AFirmwareVariableWithHrOrAwBitsGivesAStateThatLoads) {
  Write(snapshot_ / Name("SecureBoot"), File(kBsRt | 0x10, {1}));
  Write(snapshot_ / Name("SetupMode"), File(kBsRt | 0x08, {0}));
  ASSERT_TRUE(ImportSnapshotToState(snapshot_, state_));
  VariableStore loaded;
  StateResult r = StateDir(state_).Load(&loaded);
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(loaded.Find(u"SecureBoot", kEfiGlobalVariableGuid)->attributes, kBsRt | 0x10);
  EXPECT_EQ(loaded.Find(u"SetupMode", kEfiGlobalVariableGuid)->attributes, kBsRt | 0x08);
  EXPECT_TRUE(loaded.IsReadOnly(u"SecureBoot", kEfiGlobalVariableGuid));
  const fs::path exported = temp_.path() / "exported";
  ASSERT_TRUE(ExportStateToEfivarfs(state_, exported));
  EfivarfsResult again = ImportEfivarfsToState(exported, state_);
  EXPECT_TRUE(again) << again.error;
}

// ---- A scenario replaying the snapshot ---------------------------------------------------

TEST_F(SnapshotStateTest, AScenarioStartsFromTheSnapshotNextToIt) {
  const fs::path file = temp_.path() / "replay.json";
  // The snapshot path is relative to the scenario, and Timeout is added on top of what the
  // snapshot holds. The first boot tries a PK write without a valid descriptor and a write to
  // read-only SetupMode, both refused, then changes BootOrder and resets. The second boot does
  // nothing, so the expectations see what outlived the reset. Attributes 39 is 0x27 in decimal,
  // and the 16-bit 3 is stored as 03 00.
  std::ofstream(file) << R"({
    "name": "replay",
    "platform": {"snapshot": "efivars", "variables": [{"name": "Timeout", "data": {"u16_list": [3]}}]},
    "boots": [
      {"actions": [
        {"do": "set_variable", "name": "PK", "attributes": "NV+BS+RT+AT", "data": "00"},
        {"do": "set_variable", "name": "SetupMode", "attributes": "BS+RT", "data": "01"},
        {"do": "set_variable", "name": "BootOrder", "data": {"u16_list": [0, 1]}},
        {"do": "reset", "type": "cold"}]},
      {"actions": []}
    ],
    "expect": {
      "boots": 2,
      "variables": [
        {"name": "PK", "attributes": 39, "data": "a159c0a5"},
        {"name": "SecureBoot", "attributes": "BS+RT", "data": "01"},
        {"name": "Timeout", "data": "0300"}
      ],
      "trace_contains": [
        "SetVariable PK {8BE4DF61-93CA-11D2-AA0D-00E098032B8C} NV+BS+RT+AT 1 bytes (no valid authentication descriptor) -> EFI_SECURITY_VIOLATION",
        "SetVariable SetupMode {8BE4DF61-93CA-11D2-AA0D-00E098032B8C} BS+RT 1 bytes (read-only) -> EFI_WRITE_PROTECTED"
      ]
    }
  })";
  Scenario scenario = LoadScenarioFile(file.string());
  RunOptions options;
  // The run gets the directory separately, because the parsed scenario is passed without its file
  // name.
  options.scenario_dir = temp_.path().string();
  RunResult result = RunScenario(scenario, options);
  EXPECT_TRUE(result.Passed()) << ::testing::PrintToString(result.failures);
  // The run starts from the snapshot and ends with it, BootOrder changed;
  // the firmware's own variables are part of both.
  EXPECT_NE(result.initial_store.Find(u"SecureBoot", kEfiGlobalVariableGuid), nullptr);
  EXPECT_TRUE(result.final_store.IsReadOnly(u"SecureBoot", kEfiGlobalVariableGuid));
  // The list 0, 1 is stored as little-endian 16-bit numbers, hence 00 00 01 00.
  EXPECT_EQ(result.final_store.Find(u"BootOrder", kEfiGlobalVariableGuid)->data, (Bytes{0, 0, 1, 0}));
  // The expected store is the initial one with a single change, so equality also proves that the
  // refused writes left nothing behind and that no other variable was lost over the reset.
  VariableStore expected = result.initial_store;
  expected.Put({u"BootOrder", kEfiGlobalVariableGuid, kNvBsRt, {0, 0, 1, 0}});
  EXPECT_TRUE(result.final_store == expected);

  // A snapshot that is refused makes the scenario invalid, naming the member.
  fs::create_symlink(Name("BootOrder"), snapshot_ / Name("Boot0009"));
  // The snapshot is read while the scenario is loaded, so the refusal must come from the load,
  // before anything runs.
  try {
    LoadScenarioFile(file.string());
    // Reached only if nothing was thrown; without it an accepted scenario would pass unnoticed.
    ADD_FAILURE() << "the scenario was accepted";
  } catch (const ScenarioInvalid &e) {
    // The error points at the member of the scenario that named the snapshot, while the message
    // carries the reason from the import.
    EXPECT_EQ(e.Pointer(), "/platform/snapshot");
    EXPECT_THAT(e.Message(), HasSubstr("a symbolic link"));
  }
}

}  // namespace
}  // namespace hostsim
