// The efivarfs layout: export, import, refusals, and interop with Debian's
// efibootmgr run against a plain directory (EFIVARFS_PATH).
#include "hostsim/scenario/efivarfs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>

#include "hostsim/text/device_path_text.h"
#include "hostsim/scenario/state_dir.h"
#include "platform/device_path.h"
#include "tests/common/bytes.h"
#include "tests/common/temp_dir.h"

namespace hostsim {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A namespace other than the global one. Its fields appear in file names in the order written here
// but in lower case: 0xFB3B9ECE, 0x4ABA becomes fb3b9ece-4aba.
constexpr EFI_GUID kVendor = EFI_GUID_INIT(0xFB3B9ECE, 0x4ABA, 0x4933, 0xB4, 0x9D, 0xB4, 0xD6, 0x7D, 0x89, 0x23, 0x51);
// Sums of the UEFI bits NV = 1, BS = 2 and RT = 4: 7 has the three of them, 3 lacks runtime
// access, and 6 is volatile.
constexpr uint32_t kNvBsRt = 7, kNvBs = 3, kBsRt = 6;
// Must spell the same GUID as kEfiGlobalVariableGuid: Record() defaults to that one, while the
// tests build the matching file names from this text.
constexpr const char *kGlobal = "8be4df61-93ca-11d2-aa0d-00e098032b8c";

VariableRecord Record(std::u16string name, uint32_t attributes, Bytes data, EFI_GUID guid = kEfiGlobalVariableGuid) {
  return VariableRecord{std::move(name), guid, attributes, std::move(data)};
}

// A file that cannot be opened reads as empty, so a match with non-empty bytes also proves that
// the file is there.
Bytes ReadFile(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Replaces earlier content but makes no directories; the tests create the directory, or let an
// export do it, before they write.
void WriteFile(const fs::path &path, const Bytes &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The content of an efivarfs file: the attributes as four little-endian bytes, then the data.
// Attributes 7 with data {1} give 07 00 00 00 01. With empty data the four bytes stand alone,
// which serves as the head of a load option and as the file of a deleted variable.
Bytes WithAttributes(uint32_t attributes, Bytes data) {
  Bytes out = {static_cast<uint8_t>(attributes), static_cast<uint8_t>(attributes >> 8),
               static_cast<uint8_t>(attributes >> 16), static_cast<uint8_t>(attributes >> 24)};
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// A set, because directory iteration has no defined order. Entries of other kinds, such as
// subdirectories, would show up too.
std::set<std::string> FileNames(const fs::path &dir) {
  std::set<std::string> out;
  for (const auto &entry : fs::directory_iterator(dir)) out.insert(entry.path().filename().string());
  return out;
}

class EfivarfsTest : public ::testing::Test {
 protected:
  // Not there yet: the export makes it.
  host_test::TestTempDir temp_;
  // Has to stay below temp_: members are initialized in declaration order, and this one reads
  // temp_.path().
  fs::path dir_ = temp_.path() / "efivars";
};

TEST_F(EfivarfsTest, ExportWritesTheRuntimeVariablesAndImportGivesThemBack) {
  VariableStore store;
  store.Put(Record(u"BootOrder", kNvBsRt, {1, 0}));
  store.Put(Record(u"Boot0001", kNvBsRt, {1, 0, 0, 0, 4, 0}));
  store.Put(Record(u"QV_BootOptions", kNvBsRt, {1, 2, 3, 4, 5, 6}, kVendor));
  store.Put(Record(u"Private", kNvBs, {9}, kVendor));   // no runtime access: not visible to the OS
  store.Put(Record(u"Volatile", kBsRt, {8}, kVendor));  // visible, though gone after a reset
  EfivarfsResult exported = ExportEfivarfs(store, dir_);
  ASSERT_TRUE(exported) << exported.error;
  // The one the OS cannot see is named, not dropped silently: the import
  // keeps it in the store, and the export says where it is.
  ASSERT_EQ(exported.notes.size(), 1u);
  EXPECT_THAT(exported.notes[0], HasSubstr("Private-fb3b9ece-4aba-4933-b49d-b4d67d892351: NV+BS, no runtime access"));

  EXPECT_EQ(FileNames(dir_),
            (std::set<std::string>{std::string("BootOrder-") + kGlobal, std::string("Boot0001-") + kGlobal,
                                   "QV_BootOptions-fb3b9ece-4aba-4933-b49d-b4d67d892351",
                                   "Volatile-fb3b9ece-4aba-4933-b49d-b4d67d892351"}));
  EXPECT_EQ(ReadFile(dir_ / (std::string("BootOrder-") + kGlobal)), (Bytes{7, 0, 0, 0, 1, 0}));

  VariableStore imported;
  imported.Put(Record(u"Private", kNvBs, {9}, kVendor));  // what the firmware keeps to itself
  imported.Put(Record(u"Stale", kNvBsRt, {1}, kVendor));  // the OS deleted it: no file
  EfivarfsResult result = ImportEfivarfs(dir_, imported);
  ASSERT_TRUE(result) << result.error;
  EXPECT_EQ(result.variables, 3u);
  EXPECT_TRUE(imported == store.NonVolatile());
  ASSERT_EQ(result.notes.size(), 1u);
  EXPECT_THAT(result.notes[0], HasSubstr("Volatile-fb3b9ece"));
}

TEST_F(EfivarfsTest, ExportRemovesVariableFilesOfAnEarlierExportOnly) {
  fs::create_directories(dir_);
  WriteFile(dir_ / (std::string("Old-") + kGlobal), WithAttributes(kNvBsRt, {1}));
  // Has no Name-GUID form, so the export must not take it for a variable and remove it, unlike
  // Old-, which the store no longer holds.
  WriteFile(dir_ / "README", {'x'});
  VariableStore store;
  store.Put(Record(u"New", kNvBsRt, {2}));
  ASSERT_TRUE(ExportEfivarfs(store, dir_));
  EXPECT_EQ(FileNames(dir_), (std::set<std::string>{"README", std::string("New-") + kGlobal}));
}

TEST_F(EfivarfsTest, ExportRefusesANameThatCannotBeAFileName) {
  VariableStore store;
  store.Put(Record(u"A/B", kNvBsRt, {1}));
  EfivarfsResult result = ExportEfivarfs(store, dir_);
  EXPECT_FALSE(result);
  EXPECT_THAT(result.error, HasSubstr("A/B"));
  // The refusal has to come before the directory is made, or a failed export would leave a partial
  // result behind.
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(EfivarfsTest, ImportRefusesTheWholeDirectoryNamingTheBadFile) {
  // One bad file per case. The message is a fragment that the error must contain. The attribute
  // cases are sums: 5 is NV+RT without BS, 0x27 is 7 + 0x20, and 0x47 is 7 + 0x40. A content of
  // three bytes cannot hold the four attribute bytes.
  struct Case {
    const char *what;
    std::string file;
    Bytes content;
    const char *message;
  } cases[] = {
      {"too short", std::string("Short-") + kGlobal, {7, 0, 0}, "too short"},
      {"empty file", std::string("Empty-") + kGlobal, {}, "too short"},
      {"GUID one digit short", "Boot0002-8be4df61-93ca-11d2-aa0d-00e098032b8", WithAttributes(7, {1}), "GUID"},
      {"GUID with a non-hex digit", "Boot0002-8be4df61-93ca-11d2-aa0d-00e098032b8g", WithAttributes(7, {1}),
       "not a GUID"},
      {"no dash before the GUID", std::string("Boot0002_") + kGlobal, WithAttributes(7, {1}), "Name-GUID"},
      {"empty name", std::string("-") + kGlobal, WithAttributes(7, {1}), "Name-GUID"},
      {"no GUID at all", "BootOrder", WithAttributes(7, {1}), "Name-GUID"},
      {"name not UTF-8", std::string("Bad\xff-") + kGlobal, WithAttributes(7, {1}), "UTF-8"},
      {"no runtime access", std::string("Hidden-") + kGlobal, WithAttributes(kNvBs, {1}), "runtime access"},
      {"runtime without boot service", std::string("Rt-") + kGlobal, WithAttributes(5, {1}), "boot-service"},
      {"authenticated", std::string("Auth-") + kGlobal, WithAttributes(0x27, {1}), "only NV, BS and RT"},
      {"append bit", std::string("Append-") + kGlobal, WithAttributes(0x47, {1}), "only NV, BS and RT"},
      {"same variable, GUID in upper case", "Boot0001-8BE4DF61-93CA-11D2-AA0D-00E098032B8C", WithAttributes(7, {1}),
       "the same variable"},
  };
  for (const Case &c : cases) {
    // Clears the bad file of the previous case, which would otherwise cause the refusal in place
    // of this one.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // A good file next to the bad one: if it were imported before the refusal, the comparison
    // below would fail. It is also the first half of the last case, where the second file differs
    // just in the case of its GUID.
    WriteFile(dir_ / (std::string("Boot0001-") + kGlobal), WithAttributes(7, {1, 0}));
    WriteFile(dir_ / c.file, c.content);
    VariableStore store;
    // Has no file in the directory, so an import that deleted missing variables before checking
    // the files would lose it and be noticed.
    store.Put(Record(u"BootOrder", kNvBsRt, {1, 0}));
    const VariableStore before = store;
    EfivarfsResult result = ImportEfivarfs(dir_, store);
    EXPECT_FALSE(result) << c.what;
    EXPECT_THAT(result.error, HasSubstr(c.file)) << c.what;
    EXPECT_THAT(result.error, HasSubstr(c.message)) << c.what;
    EXPECT_TRUE(store == before) << c.what;
  }
}

TEST_F(EfivarfsTest, ImportRefusesSubdirectoriesReadOnlyChangesAndAFullStore) {
  // Takes the store by value: each call works on its own copy, and the comparison with before
  // shows that the refused import changed nothing in it.
  auto refused = [&](VariableStore store, const VariableLimits &limits, const char *message) {
    const VariableStore before = store;
    EfivarfsResult result = ImportEfivarfs(dir_, store, limits);
    EXPECT_FALSE(result) << message;
    EXPECT_THAT(result.error, HasSubstr(message));
    EXPECT_TRUE(store == before) << message;
  };
  fs::create_directories(dir_ / "sub");
  refused(VariableStore{}, VariableLimits{}, "not a regular file");
  // Has to go before the next steps, or the subdirectory would keep causing the refusal.
  fs::remove(dir_ / "sub");

  // This file stays for the rest of the test. Its value 2 differs from the 1 in the locked store,
  // so importing it means changing a read-only variable.
  WriteFile(dir_ / (std::string("Locked-") + kGlobal), WithAttributes(kNvBsRt, {2}));
  VariableStore locked;
  locked.Put(Record(u"Locked", kNvBsRt, {1}));
  locked.MarkReadOnly(u"Locked", kEfiGlobalVariableGuid);
  refused(locked, VariableLimits{}, "read-only");

  VariableLimits tiny;
  // The name Locked has 6 characters and the data 1 byte. One byte less than their footprint must
  // refuse the import; exactly the footprint, set below, must accept it, so the limit is
  // inclusive.
  tiny.nv_total_bytes = VariableFootprint(6, 1) - 1;
  refused(VariableStore{}, tiny, "more than the non-volatile store holds");
  tiny.nv_total_bytes = VariableFootprint(6, 1);
  VariableStore fits;
  EXPECT_TRUE(ImportEfivarfs(dir_, fits, tiny));
}

TEST_F(EfivarfsTest, AttributesOnlyFileIsNotAVariable) {
  fs::create_directories(dir_);
  // Four bytes, attributes and no data: long enough to be read, unlike the three-byte file refused
  // above. The import succeeds, drops the variable from the store and leaves one note.
  WriteFile(dir_ / (std::string("Deleted-") + kGlobal), WithAttributes(kNvBsRt, {}));
  VariableStore store;
  store.Put(Record(u"Deleted", kNvBsRt, {1}));
  EfivarfsResult result = ImportEfivarfs(dir_, store);
  ASSERT_TRUE(result) << result.error;
  EXPECT_TRUE(store.Empty());
  EXPECT_EQ(result.notes.size(), 1u);
}

// ---- efibootmgr ----------------------------------------------------------

// EFI_LOAD_OPTION: attributes, FilePathListLength, description, file path.
Bytes LoadOption(uint32_t attributes, const std::u16string &description, const Bytes &path) {
  Bytes out = WithAttributes(attributes, {});
  // The path length is a 16-bit little-endian field, so the path has to stay below 64 KiB.
  out.push_back(static_cast<uint8_t>(path.size()));
  out.push_back(static_cast<uint8_t>(path.size() >> 8));
  // The appended null makes the loop write the terminator as well: "Test" takes 10 bytes.
  for (char16_t c : description + u'\0') {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  out.insert(out.end(), path.begin(), path.end());
  return out;
}

// HD(1,GPT,<signature>,0x800,0x32000)/\EFI\BOOT\BOOTX64.EFI, then the end node.
Bytes DiskFilePath() {
  // Node header (type, subtype, 16-bit length), then partition number 1 in four bytes. The length
  // 42 is 4 + 4, two 8-byte numbers, the 16-byte signature and two format bytes; it must change
  // with the layout.
  Bytes hd = {MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, 42, 0, 1, 0, 0, 0};
  for (uint64_t v : {uint64_t{0x800}, uint64_t{0x32000}}) {
    for (int i = 0; i < 8; ++i) hd.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  // The first three GUID fields are stored little-endian and the last eight bytes in order, so 44
  // 33 22 11 prints as 11223344.
  const uint8_t signature[16] = {0x44, 0x33, 0x22, 0x11, 0x66, 0x55, 0x88, 0x77,
                                 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00};
  hd.insert(hd.end(), std::begin(signature), std::end(signature));
  hd.push_back(2);  // GPT partition table
  hd.push_back(2);  // GUID signature
  std::u16string file = u"\\EFI\\BOOT\\BOOTX64.EFI";
  // The name has 21 characters, so the length is 4 + 2 * 22 = 48. The high length byte is fixed at
  // 0, which holds for names of up to 124 characters.
  Bytes node = {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, static_cast<uint8_t>(4 + 2 * (file.size() + 1)), 0};
  for (char16_t c : file + u'\0') {
    node.push_back(static_cast<uint8_t>(c));
    node.push_back(static_cast<uint8_t>(c >> 8));
  }
  Bytes path = hd;
  path.insert(path.end(), node.begin(), node.end());
  path.insert(path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return path;
}

constexpr const char *kEfibootmgr = "/usr/bin/efibootmgr";

// Runs efibootmgr on the directory; its output, and whether it exited 0.
std::string Efibootmgr(const fs::path &dir, const std::string &arguments, bool *ok) {
  // Standard error is merged into the output, so a failed assertion that prints it shows what the
  // tool complained about.
  std::string command = "EFIVARFS_PATH='" + dir.string() + "/' " + kEfibootmgr + " " + arguments + " 2>&1";
  FILE *pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    *ok = false;
    return "popen failed";
  }
  std::string output;
  char buffer[512];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  *ok = ::pclose(pipe) == 0;
  return output;
}

// The whole round: a state directory exported, listed and changed by
// efibootmgr, imported into the state, and seen by the next boot.
TEST_F(EfivarfsTest, EfibootmgrListsTheExportAndTheNextBootSeesItsChanges) {
  // Skips where the tool is missing; the other tests in this file do not need it.
  if (::access(kEfibootmgr, X_OK) != 0) GTEST_SKIP() << kEfibootmgr << " is not installed";
  const Bytes path = DiskFilePath();
  VariableStore store;
  store.Put(Record(u"Boot0001", kNvBsRt, LoadOption(1, u"Test", path)));
  store.Put(Record(u"BootOrder", kNvBsRt, {1, 0}));
  store.Put(Record(u"Private", kNvBs, {5}, kVendor));
  // Neither directory exists yet, nor does dir_ above them: saving and exporting have to create
  // what they need.
  const fs::path state = dir_ / "state", efivars = dir_ / "efivars";
  ASSERT_TRUE(StateDir(state).Save(store));
  ASSERT_TRUE(ExportStateToEfivarfs(state, efivars));

  bool ok = false;
  std::string listing = Efibootmgr(efivars, "-v", &ok);
  ASSERT_TRUE(ok) << listing;
  EXPECT_THAT(listing, HasSubstr("BootOrder: 0001"));
  EXPECT_THAT(listing, HasSubstr("Boot0001* Test"));
  // The disk node as our trace prints it (efibootmgr writes GUIDs in lower
  // case), and the file node.
  auto lower = [](std::string s) {
    // The cast to unsigned char matters: std::tolower is undefined for negative values other than
    // EOF, and char may be signed.
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  EXPECT_THAT(lower(listing), HasSubstr(lower(DevicePathNodeToText(path.data(), path.size()))));
  // A literal beside the comparison with our own text, so that an error shared by both printers
  // cannot pass.
  EXPECT_THAT(listing, HasSubstr("HD(1,GPT,11223344-5566-7788-99aa-bbccddeeff00,0x800,0x32000)"));
  EXPECT_THAT(listing, HasSubstr("File(\\EFI\\BOOT\\BOOTX64.EFI)"));

  // Sets BootNext. The result is checked before the next call, which overwrites ok.
  Efibootmgr(efivars, "-n 0001", &ok);
  ASSERT_TRUE(ok);
  std::string after = Efibootmgr(efivars, "-b 0001 -A", &ok);
  ASSERT_TRUE(ok) << after;
  EXPECT_THAT(after, HasSubstr("Boot0001  Test"));  // no '*': inactive

  EfivarfsResult result = ImportEfivarfsToState(efivars, state);
  ASSERT_TRUE(result) << result.error;
  VariableStore kept;
  ASSERT_TRUE(StateDir(state).Load(&kept));
  EXPECT_EQ(kept.Size(), 4u);  // Boot0001, BootOrder, BootNext, and the firmware's own Private

  Platform next_boot;
  // Starts from what was loaded back from disk, not from the store built above, so the changes
  // have gone through the state directory.
  next_boot.Add<Variables>(kept);
  EFI_RUNTIME_SERVICES *rt = next_boot.RuntimeServices();
  uint8_t data[256];
  // GetVariable takes the buffer's capacity here and returns the data length in it, so it is set
  // again before each call. The largest value read, Boot0001, has 4 + 2 + 10 + 94 = 110 bytes.
  UINTN size = sizeof data;
  UINT32 attributes = 0;
  ASSERT_EQ(rt->GetVariable(u"BootNext", &kEfiGlobalVariableGuid, &attributes, &size, data), EFI_SUCCESS);
  EXPECT_EQ(Bytes(data, data + size), (Bytes{1, 0}));
  EXPECT_EQ(attributes, kNvBsRt);
  size = sizeof data;
  ASSERT_EQ(rt->GetVariable(u"Boot0001", &kEfiGlobalVariableGuid, nullptr, &size, data), EFI_SUCCESS);
  EXPECT_EQ(Bytes(data, data + size), LoadOption(0, u"Test", path));  // only the active bit changed
  size = sizeof data;
  // Lacks runtime access, so it had no file; it can be read here because boot services are still
  // running.
  EXPECT_EQ(rt->GetVariable(u"Private", &kVendor, nullptr, &size, data), EFI_SUCCESS);
}

TEST_F(EfivarfsTest, ARefusedImportLeavesTheStateAsItWas) {
  const fs::path state = dir_ / "state", efivars = dir_ / "efivars";
  VariableStore store;
  store.Put(Record(u"BootOrder", kNvBsRt, {1, 0}));
  ASSERT_TRUE(StateDir(state).Save(store));
  ASSERT_TRUE(ExportStateToEfivarfs(state, efivars));
  const Bytes before = ReadFile(StateDir(state).File());
  // A valid new variable beside the broken file: had it been saved before the refusal, the state
  // file would differ.
  WriteFile(efivars / (std::string("BootNext-") + kGlobal), WithAttributes(kNvBsRt, {1, 0}));
  // Two bytes, fewer than the four that the attributes take.
  WriteFile(efivars / (std::string("Broken-") + kGlobal), {7, 0});
  EfivarfsResult result = ImportEfivarfsToState(efivars, state);
  EXPECT_FALSE(result);
  EXPECT_THAT(result.error, HasSubstr(std::string("Broken-") + kGlobal));
  EXPECT_EQ(ReadFile(StateDir(state).File()), before);
}

}  // namespace
}  // namespace hostsim
