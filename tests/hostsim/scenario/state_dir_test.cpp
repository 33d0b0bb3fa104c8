// The state directory: what a run keeps for the next, written atomically.
#include "hostsim/scenario/state_dir.h"
#include "tests/common/bytes.h"
#include "tests/common/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace hostsim {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The same GUID as FB3B9ECE-4ABA-4933-B49D-B4D67D892351 in the JSON texts below.
constexpr EFI_GUID kVendor = EFI_GUID_INIT(0xFB3B9ECE, 0x4ABA, 0x4933, 0xB4, 0x9D, 0xB4, 0xD6, 0x7D, 0x89, 0x23, 0x51);

// Reads in binary mode so that comparisons are byte for byte. A file that cannot be opened reads
// as an empty string.
std::string ReadText(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Counts each entry, whatever its name, so a temporary file left beside the store shows up as a
// count of 2. The directory must exist, or the iterator throws.
int FileCountIn(const fs::path &dir) {
  int n = 0;
  for ([[maybe_unused]] const auto &entry : fs::directory_iterator(dir)) ++n;
  return n;
}

// Gives each test a fresh temporary directory and a store of three variables, two of which are
// non-volatile.
class StateDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Attributes are bit sums: 7 is non-volatile, boot service and runtime access, 3 is the same
    // without runtime, and 6 lacks the non-volatile bit. A save therefore keeps the first two and
    // drops the third.
    store_.Put({u"BootOrder", kEfiGlobalVariableGuid, 7, {1, 0, 2, 0}});
    store_.Put({u"QV_BootOptions", kVendor, 3, {0, 1, 2, 3, 4, 5}});
    store_.Put({u"Volatile", kVendor, 6, {9}});
  }

  // Not there yet: saving the state makes it.
  host_test::TestTempDir temp_;
  // Must stay declared after temp_: members are initialised in declaration order, and this one
  // uses temp_'s path.
  fs::path dir_ = temp_.path() / "state";
  VariableStore store_;
};

// Round trip through the file, done twice on the same directory so that the second save also
// replaces an existing store.
TEST_F(StateDirTest, SaveThenLoadGivesTheNonVolatileVariables) {
  StateDir state(dir_);
  ASSERT_TRUE(state.Save(store_));
  VariableStore loaded;
  StateResult result = state.Load(&loaded);
  ASSERT_TRUE(result) << result.error;
  // Compared with the non-volatile part, since store_ itself still holds "Volatile": 2 of its 3
  // variables come back.
  EXPECT_TRUE(loaded == store_.NonVolatile());
  EXPECT_EQ(loaded.Size(), 2u);
  // A name without a UTF-8 form survives as well.
  VariableStore odd;
  // 0xD800 is a lone surrogate, which UTF-16 code units can hold but UTF-8 cannot express.
  odd.Put({std::u16string(u"X") + char16_t(0xD800), kVendor, 7, {1}});
  ASSERT_TRUE(state.Save(odd));
  ASSERT_TRUE(state.Load(&loaded));
  // `loaded` still held the two variables of the first load. Equality with `odd` shows that Load
  // replaces the contents and does not merge.
  EXPECT_TRUE(loaded == odd);
  // Two saves leave just the store file, with no temporary file beside it.
  EXPECT_EQ(FileCountIn(dir_), 1);
}

TEST_F(StateDirTest, AMachineThatNeverRanStartsEmpty) {
  // Starts full on purpose, so that an empty result shows that Load cleared it.
  VariableStore loaded = store_;
  ASSERT_TRUE(StateDir(dir_).Load(&loaded));
  EXPECT_TRUE(loaded.Empty());
  EXPECT_FALSE(fs::exists(dir_));  // loading creates nothing
}

// Save takes a callback that it runs once the new text is written but before the rename. Throwing
// from it stands for a crash at that moment, and the old file must still be whole.
TEST_F(StateDirTest, ACrashBeforeTheRenameLeavesThePreviousStore) {
  StateDir state(dir_);
  ASSERT_TRUE(state.Save(store_));
  const std::string before = ReadText(state.File());
  VariableStore changed = store_;
  changed.Put({u"BootOrder", kEfiGlobalVariableGuid, 7, {2, 0}});
  bool temp_written = false;
  // The exception has to come out of Save and not be turned into an error result.
  EXPECT_THROW(state.Save(changed,
                          [&] {
                            // The new text is on disk next to the old file, not in it.
                            temp_written = FileCountIn(dir_) == 2;
                            throw std::runtime_error("crash");
                          }),
               std::runtime_error);
  EXPECT_TRUE(temp_written);
  EXPECT_EQ(ReadText(state.File()), before);
  VariableStore loaded;
  ASSERT_TRUE(state.Load(&loaded));
  // The old BootOrder is back, not the {2, 0} of the interrupted save.
  EXPECT_TRUE(loaded == store_.NonVolatile());
  // By now the temporary file counted in the callback is gone as well.
  EXPECT_EQ(FileCountIn(dir_), 1);
}

TEST_F(StateDirTest, LeftoverTemporaryFilesAreIgnoredAndCleanedUp) {
  StateDir state(dir_);
  ASSERT_TRUE(state.Save(store_));
  // Takes the store file's name with a temporary suffix. The stream is a temporary object, so the
  // file is closed and on disk before Load runs. Its text is not valid JSON and would make a load
  // that read it fail.
  std::ofstream(dir_ / "variables.json.tmp-abc123") << "{ half written";
  VariableStore loaded;
  ASSERT_TRUE(state.Load(&loaded));
  EXPECT_TRUE(loaded == store_.NonVolatile());
  ASSERT_TRUE(state.Save(store_));
  // Checked after another save: only the store file is left.
  EXPECT_EQ(FileCountIn(dir_), 1);
}

// Uses a plain file where the state directory should be, so nothing can be created below it. Save
// must answer with an error naming that path and leave the file's content alone.
TEST_F(StateDirTest, ASaveThatCannotWriteChangesNothing) {
  fs::create_directories(dir_);
  const fs::path not_a_dir = dir_ / "file";
  std::ofstream(not_a_dir) << "x";
  StateResult result = StateDir(not_a_dir).Save(store_);
  EXPECT_FALSE(result);
  EXPECT_THAT(result.error, HasSubstr(not_a_dir.string()));
  EXPECT_EQ(ReadText(not_a_dir), "x");
}

// Each row is one damaged file. Load has to refuse it, name the file and the JSON path of the
// fault, and leave the caller's store as it was.
TEST_F(StateDirTest, ADamagedFileIsRefusedNamingWhatIsWrong) {
  // The sound entry. It also serves as the base of the rows that duplicate it or add a `firmware`
  // member.
  const std::string good_variable =
      R"({"name":"A","guid":"FB3B9ECE-4ABA-4933-B49D-B4D67D892351","attributes":7,"data":"01"})";
  // Wraps a variable list in a valid envelope, so that only the entry itself can be at fault. Rows
  // that add a member cut off the last character, the closing brace, and append their own ending.
  auto document = [](const std::string &variables) {
    return R"({"format":"amtboot-variable-store","version":1,"variables":[)" + variables + "]}";
  };
  // `message` need only occur somewhere in the error. Among the attribute rows, 6 lacks the
  // non-volatile bit, 5 has runtime without boot service access, and 71 is 7 plus the append bit
  // 0x40. Under `firmware` the rule is reversed and the non-volatile 7 is refused. A variable may
  // appear only once across both lists.
  struct Case {
    const char *what;
    std::string text;
    const char *message;
  } cases[] = {
      {"not JSON", "{ half", "not valid JSON"},
      {"another format", R"({"format":"other","version":1,"variables":[]})", "/format"},
      {"another version", R"({"format":"amtboot-variable-store","version":2,"variables":[]})", "/version"},
      {"unknown member", R"({"format":"amtboot-variable-store","version":1,"variables":[],"x":1})", "/x"},
      {"volatile attributes",
       document(R"({"name":"A","guid":"FB3B9ECE-4ABA-4933-B49D-B4D67D892351","attributes":6,"data":"01"})"),
       "/variables/0/attributes"},
      {"runtime without boot service",
       document(R"({"name":"A","guid":"FB3B9ECE-4ABA-4933-B49D-B4D67D892351","attributes":5,"data":"01"})"),
       "/variables/0/attributes"},
      {"odd hex", document(R"({"name":"A","guid":"FB3B9ECE-4ABA-4933-B49D-B4D67D892351","attributes":7,"data":"012"})"),
       "/variables/0/data"},
      {"no data", document(R"({"name":"A","guid":"FB3B9ECE-4ABA-4933-B49D-B4D67D892351","attributes":7,"data":""})"),
       "/variables/0/data"},
      {"bad GUID", document(R"({"name":"A","guid":"FB3B9ECE-4ABA-4933-B49D","attributes":7,"data":"01"})"),
       "/variables/0/guid"},
      {"empty name",
       document(R"({"name":"","guid":"FB3B9ECE-4ABA-4933-B49D-B4D67D892351","attributes":7,"data":"01"})"),
       "/variables/0/name"},
      {"twice", document(good_variable + "," + good_variable), "/variables/1"},
      {"append bit",
       document(R"({"name":"A","guid":"FB3B9ECE-4ABA-4933-B49D-B4D67D892351","attributes":71,"data":"01"})"),
       "/variables/0/attributes"},
      {"non-volatile firmware variable",
       document(good_variable).substr(0, document(good_variable).size() - 1) +
           R"(,"firmware":[{"name":"SecureBoot","guid":"8BE4DF61-93CA-11D2-AA0D-00E098032B8C","attributes":7,"data":"01"}]})",
       "/firmware/0/attributes"},
      {"firmware not a list", document(good_variable).substr(0, document(good_variable).size() - 1) + R"(,"firmware":1})",
       "/firmware: not an array"},
      {"firmware variable twice",
       document(good_variable).substr(0, document(good_variable).size() - 1) +
           R"(,"firmware":[{"name":"A","guid":"FB3B9ECE-4ABA-4933-B49D-B4D67D892351","attributes":6,"data":"01"}]})",
       "/firmware/0"},
  };
  StateDir state(dir_);
  // No save has made the directory here, and the stream below cannot create it.
  fs::create_directories(dir_);
  for (const Case &c : cases) {
    // Truncates what the previous row wrote. The temporary stream closes at the end of the
    // statement, so Load sees the full text.
    std::ofstream(state.File(), std::ios::trunc) << c.text;
    // Filled beforehand, so that a load which cleared or partly filled it before failing would be
    // noticed.
    VariableStore loaded = store_;
    StateResult result = state.Load(&loaded);
    EXPECT_FALSE(result) << c.what;
    EXPECT_THAT(result.error, HasSubstr(state.File().string())) << c.what;
    EXPECT_THAT(result.error, HasSubstr(c.message)) << c.what;
    EXPECT_TRUE(loaded == store_) << c.what;
  }
  // Counter-check: the sound entry in the same envelope loads, so the rows fail because of their
  // damage and not because of the wrapper.
  std::ofstream(state.File(), std::ios::trunc) << document(good_variable);
  VariableStore loaded;
  ASSERT_TRUE(state.Load(&loaded));
  EXPECT_EQ(loaded.Size(), 1u);
}

// The loader holds the file to the store, as the efivarfs imports do: a
// file that a larger store (or a hand) made is refused, naming the limit.
TEST_F(StateDirTest, AStoreThePlatformCannotHoldIsRefused) {
  VariableLimits limits;
  limits.max_name_chars = 8;
  limits.max_variable_bytes = 100;
  limits.nv_total_bytes = 3 * VariableFootprint(8, 60);
  struct Case {
    const char *what;
    std::vector<VariableRecord> records;
    const char *message;
  } cases[] = {
      {"a long name", {{u"LongerName", kVendor, 7, {1}}}, "/variables/0/name: longer than 8"},
      {"a large variable", {{u"A", kVendor, 7, Bytes(97, 1)}}, "/variables/0/data: the variable takes 101 bytes"},
      {"too many together",
       {{u"A0000000", kVendor, 7, Bytes(60, 1)}, {u"A0000001", kVendor, 7, Bytes(60, 1)},
        {u"A0000002", kVendor, 7, Bytes(60, 1)}, {u"A0000003", kVendor, 7, Bytes(60, 1)}},
       "more than the non-volatile store holds"},
  };
  for (const Case &c : cases) {
    VariableStore big;
    for (const VariableRecord &record : c.records) big.Put(record);
    ASSERT_TRUE(StateDir(dir_).Save(big));
    VariableStore loaded = store_;
    StateResult result = StateDir(dir_, limits).Load(&loaded);
    EXPECT_FALSE(result) << c.what;
    EXPECT_THAT(result.error, HasSubstr(c.message)) << c.what << ": " << result.error;
    EXPECT_TRUE(loaded == store_) << c.what;
    EXPECT_TRUE(StateDir(dir_).Load(&loaded)) << c.what;  // the default store holds it
  }
  VariableStore fits;
  for (int i = 0; i < 3; ++i) fits.Put({u"A000000" + std::u16string(1, u'0' + i), kVendor, 7, Bytes(60, 1)});
  ASSERT_TRUE(StateDir(dir_).Save(fits));
  VariableStore loaded;
  EXPECT_TRUE(StateDir(dir_, limits).Load(&loaded));
}

// A machine's snapshot: authenticated attributes kept, and the firmware's
// read-only volatile variables stored apart and marked read-only on load.
TEST_F(StateDirTest, AuthenticatedAndFirmwareVariablesComeBackAsTheyWere) {
  // 7 plus 0x20, the bit for time-based authenticated writes.
  constexpr uint32_t kAuthenticated = 0x27;
  VariableStore machine;
  machine.Put({u"PK", kEfiGlobalVariableGuid, kAuthenticated, {0xA1, 0x59}});
  machine.Put({u"SecureBoot", kEfiGlobalVariableGuid, 6, {1}});
  // A volatile variable that is marked read-only counts as the firmware's and is saved in the
  // separate list.
  machine.MarkReadOnly(u"SecureBoot", kEfiGlobalVariableGuid);
  machine.Put({u"Scratch", kVendor, 6, {2}});                         // volatile, not the firmware's: not kept
  machine.MarkReadOnly(u"BootOrder", kEfiGlobalVariableGuid);         // a scenario's mark: not kept
  machine.Put({u"BootOrder", kEfiGlobalVariableGuid, 7, {1, 0}});
  StateDir state(dir_);
  ASSERT_TRUE(state.Save(machine));
  EXPECT_THAT(ReadText(state.File()), HasSubstr("\"firmware\""));

  VariableStore loaded;
  ASSERT_TRUE(state.Load(&loaded));
  // PK, SecureBoot and BootOrder; Scratch is dropped.
  ASSERT_EQ(loaded.Size(), 3u);
  EXPECT_EQ(loaded.Find(u"PK", kEfiGlobalVariableGuid)->attributes, kAuthenticated);
  EXPECT_EQ(loaded.Find(u"SecureBoot", kEfiGlobalVariableGuid)->data, Bytes{1});
  EXPECT_TRUE(loaded.IsReadOnly(u"SecureBoot", kEfiGlobalVariableGuid));
  // The variable is kept, but its mark is not: BootOrder is non-volatile, so it goes into the
  // ordinary list, which carries no read-only mark.
  EXPECT_FALSE(loaded.IsReadOnly(u"BootOrder", kEfiGlobalVariableGuid));
  EXPECT_EQ(loaded.Find(u"Scratch", kVendor), nullptr);

  // A store without them is written as before: no "firmware" member.
  ASSERT_TRUE(state.Save(store_));
  // The save replaced the machine's file as a whole, so its firmware list is gone too.
  EXPECT_THAT(ReadText(state.File()), ::testing::Not(HasSubstr("firmware")));
}

}  // namespace
}  // namespace hostsim
