// The variable services as a driver sees them: through the EFIAPI slots of
// the runtime services table.
#include "hostsim/core/variables.h"
#include "tests/common/bytes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hostsim/core/system_reset.h"

namespace hostsim {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

// The text form of this GUID is written out in the expected trace lines below, so a change here
// has to be made there too.
constexpr EFI_GUID kVendor = EFI_GUID_INIT(0xFB3B9ECE, 0x4ABA, 0x4933, 0xB4, 0x9D, 0xB4, 0xD6, 0x7D, 0x89, 0x23, 0x51);
// Whether EFI_VARIABLE_NON_VOLATILE is in the set decides which size limit applies, whether a
// write is counted as non-volatile and whether the write faults apply to it.
constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kBsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

// Builds a record for Store().Put, which places it in the store without going through SetVariable.
// Such a record is not counted as a write and adds no trace line, so the counters and line indexes
// in the tests cover only the service calls.
VariableRecord Record(std::u16string name, uint32_t attributes, Bytes data, EFI_GUID guid = kVendor) {
  return VariableRecord{std::move(name), guid, attributes, std::move(data)};
}

class VariablesTest : public ::testing::Test {
 protected:
  explicit VariablesTest(VariablesConfig config = {}) : vars_(platform_.Add<Variables>(VariableStore{}, config)) {}

  // Empty data goes in as size 0 with a null pointer, which is a delete or an empty append. A null
  // pointer with a size above 0 cannot be expressed here, so that case calls the slot directly.
  EFI_STATUS Set(const char16_t *name, UINT32 attributes, const Bytes &data, const EFI_GUID &guid = kVendor) {
    return rt_->SetVariable(name, &guid, attributes, data.size(), data.empty() ? nullptr : data.data());
  }
  // The data, or the status when GetVariable does not succeed.
  EFI_STATUS Get(const char16_t *name, Bytes *out, UINT32 *attributes = nullptr, const EFI_GUID &guid = kVendor) {
    // A size of 0 with no buffer asks for the length first, and EFI_BUFFER_TOO_SMALL is the answer
    // that leads on to the real read. A successful Get therefore makes two GetVariable calls and a
    // failed lookup one, which the read counter and the trace tests depend on.
    UINTN size = 0;
    EFI_STATUS status = rt_->GetVariable(name, &guid, nullptr, &size, nullptr);
    if (status != EFI_BUFFER_TOO_SMALL) return status;
    out->assign(size, 0);
    return rt_->GetVariable(name, &guid, attributes, &size, out->data());
  }
  // Picks the texts of one trace category in the order they were recorded, so an index into the
  // result is the position of the call among those of that category.
  std::vector<std::string> Lines(const std::string &category) {
    std::vector<std::string> out;
    for (const TraceEvent &e : platform_.GetTrace().Events()) {
      if (e.category == category) out.push_back(e.text);
    }
    return out;
  }

  // Members are initialised in the order they are declared, and the constructor calls
  // platform_.Add to get vars_, so platform_ has to come first. The table pointer rt_ is fetched
  // last, once the variable services have been added.
  Platform platform_;
  Variables &vars_;
  EFI_RUNTIME_SERVICES *rt_ = platform_.RuntimeServices();
};

TEST_F(VariablesTest, WriteThenReadGivesBytesAndAttributesAndOneTraceLine) {
  ASSERT_EQ(Set(u"Counter", kNvBsRt, {1, 2, 3}), EFI_SUCCESS);
  Bytes data;
  UINT32 attributes = 0;
  ASSERT_EQ(Get(u"Counter", &data, &attributes), EFI_SUCCESS);
  EXPECT_EQ(data, (Bytes{1, 2, 3}));
  EXPECT_EQ(attributes, kNvBsRt);
  // Comparing the whole vector also proves that the write left a single line. Reads are traced
  // under a category of their own and do not show up here.
  EXPECT_EQ(Lines("variable"),
            std::vector<std::string>{"SetVariable Counter {FB3B9ECE-4ABA-4933-B49D-B4D67D892351} NV+BS+RT 3 bytes"});
  EXPECT_EQ(Lines("variable-read").size(), 2u);  // the size probe and the read
  EXPECT_TRUE(platform_.Defects().empty());
}

// Null arguments count as mistakes of the caller and are recorded as defects, while a name that
// cannot be found is an ordinary answer. An overlong name belongs to the second kind here,
// although SetVariable refuses it as an invalid parameter.
TEST_F(VariablesTest, GetVariableParameterRules) {
  vars_.Store().Put(Record(u"Var", kNvBsRt, {9, 8, 7}));
  const std::u16string long_name(vars_.Limits().max_name_chars + 1, u'x');
  Bytes buffer(16, 0);
  UINTN size = buffer.size();
  UINT32 attributes = 0;
  struct Case {
    const char *what;
    const CHAR16 *name;
    const EFI_GUID *guid;
    UINTN *size;
    void *data;
    EFI_STATUS expected;
    // True where the call must also add one entry to the platform's defects, besides returning the
    // status.
    bool defect;
  } cases[] = {
      {"null name", nullptr, &kVendor, &size, buffer.data(), EFI_INVALID_PARAMETER, true},
      {"null GUID", u"Var", nullptr, &size, buffer.data(), EFI_INVALID_PARAMETER, true},
      {"null size", u"Var", &kVendor, nullptr, buffer.data(), EFI_INVALID_PARAMETER, true},
      {"empty name", u"", &kVendor, &size, buffer.data(), EFI_NOT_FOUND, false},
      {"absent name", u"Other", &kVendor, &size, buffer.data(), EFI_NOT_FOUND, false},
      {"other GUID", u"Var", &kEfiGlobalVariableGuid, &size, buffer.data(), EFI_NOT_FOUND, false},
      {"name longer than any variable's", long_name.c_str(), &kVendor, &size, buffer.data(), EFI_NOT_FOUND, false},
      {"size enough, data null", u"Var", &kVendor, &size, nullptr, EFI_INVALID_PARAMETER, true},
  };
  for (const Case &c : cases) {
    // The rows hold a pointer to this one variable, so it is set back to 16 before each call. With
    // 16 bytes offered for a 3-byte variable, the last row fails for its null data pointer and not
    // for lack of room.
    size = buffer.size();
    size_t defects = platform_.Defects().size();
    EXPECT_EQ(rt_->GetVariable(c.name, c.guid, &attributes, c.size, c.data), c.expected) << c.what;
    EXPECT_EQ(platform_.Defects().size(), defects + (c.defect ? 1 : 0)) << c.what;
    EXPECT_EQ(size, buffer.size()) << c.what;  // untouched on every failure but BUFFER_TOO_SMALL
  }
  // No row may copy data, so the buffer still holds the zeros it started with.
  EXPECT_EQ(buffer, Bytes(16, 0));
}

TEST_F(VariablesTest, BufferTooSmallReportsTheSizeAndLeavesTheDataAlone) {
  vars_.Store().Put(Record(u"Var", kBsRt, {1, 2, 3, 4, 5}));
  // The stored data has 5 bytes. Size 0 is the usual probe with a null buffer, and size 4 is one
  // byte short with a real buffer.
  for (UINTN given : {UINTN{0}, UINTN{4}}) {
    // The fill pattern differs from the stored bytes, so even a partial copy of the first four
    // would be noticed.
    Bytes buffer(8, 0xAA);
    UINTN size = given;
    UINT32 attributes = 0;
    EXPECT_EQ(rt_->GetVariable(u"Var", &kVendor, &attributes, &size, given == 0 ? nullptr : buffer.data()),
              EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(attributes, kBsRt);  // attributes come back with BUFFER_TOO_SMALL as well
    EXPECT_EQ(buffer, Bytes(8, 0xAA));
  }
  // Exactly the size: success, and the attributes out pointer is optional.
  Bytes buffer(5, 0);
  UINTN size = 5;
  EXPECT_EQ(rt_->GetVariable(u"Var", &kVendor, nullptr, &size, buffer.data()), EFI_SUCCESS);
  EXPECT_EQ(buffer, (Bytes{1, 2, 3, 4, 5}));
}

TEST_F(VariablesTest, RefusedWritesLeaveTheStoreAsItWas) {
  vars_.Store().Put(Record(u"Existing", kNvBsRt, {1, 2}));
  vars_.Store().MarkReadOnly(u"SecureBoot", kEfiGlobalVariableGuid);
  // A machine's platform key, as the firmware stores it (0x27).
  constexpr UINT32 kAuthenticated = kNvBsRt | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
  // The record is put into the store directly, because SetVariable refuses an authenticated write
  // that has no valid descriptor.
  vars_.Store().Put(Record(u"PK", kAuthenticated, {0xA1, 0x59}, kEfiGlobalVariableGuid));
  vars_.Store().Put(Record(u"SecureBoot", kBsRt, {1}, kEfiGlobalVariableGuid));
  const Bytes too_large(vars_.Limits().max_variable_bytes, 0x55);  // plus the name: over the limit
  const std::u16string long_name(vars_.Limits().max_name_chars + 1, u'x');
  // Some rows differ in a single detail to pin down which check answers. A hardware error record
  // with runtime access is a well-formed request that is not supported, while the same request
  // without it is an invalid attribute set. Likewise, rewriting PK with its own attributes is a
  // security violation, but dropping the authenticated bit makes it an invalid parameter.
  struct Case {
    const char *what;
    const char16_t *name;
    EFI_GUID guid;
    UINT32 attributes;
    Bytes data;
    EFI_STATUS expected;
  } cases[] = {
      {"empty name", u"", kVendor, kNvBsRt, {1}, EFI_INVALID_PARAMETER},
      {"name over the limit", long_name.c_str(), kVendor, kNvBsRt, {1}, EFI_INVALID_PARAMETER},
      {"runtime without boot service", u"New", kVendor, EFI_VARIABLE_RUNTIME_ACCESS, {1}, EFI_INVALID_PARAMETER},
      {"NV runtime without boot service",
       u"New",
       kVendor,
       EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_RUNTIME_ACCESS,
       {1},
       EFI_INVALID_PARAMETER},
      {"unknown attribute bit", u"New", kVendor, kNvBsRt | 0x80, {1}, EFI_INVALID_PARAMETER},
      {"authenticated write", u"New", kVendor, kNvBsRt | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, {1}, EFI_UNSUPPORTED},
      {"time-based authenticated, no valid descriptor",
       u"New",
       kVendor,
       kAuthenticated,
       {1},
       EFI_SECURITY_VIOLATION},
      {"rewrite of an authenticated variable", u"PK", kEfiGlobalVariableGuid, kAuthenticated, {1},
       EFI_SECURITY_VIOLATION},
      {"append to an authenticated variable", u"PK", kEfiGlobalVariableGuid,
       kAuthenticated | EFI_VARIABLE_APPEND_WRITE, {1}, EFI_SECURITY_VIOLATION},
      {"delete of an authenticated variable, size 0", u"PK", kEfiGlobalVariableGuid, kAuthenticated, {},
       EFI_SECURITY_VIOLATION},
      {"delete of an authenticated variable, attributes 0", u"PK", kEfiGlobalVariableGuid, 0, {1},
       EFI_SECURITY_VIOLATION},
      {"rewrite of an authenticated variable without its attribute", u"PK", kEfiGlobalVariableGuid, kNvBsRt, {1},
       EFI_INVALID_PARAMETER},
      {"hardware error record",
       u"HwErrRec0001",
       kVendor,
       kNvBsRt | EFI_VARIABLE_HARDWARE_ERROR_RECORD,
       {1},
       EFI_UNSUPPORTED},
      {"hardware error record without RT",
       u"HwErrRec0001",
       kVendor,
       kNvBs | EFI_VARIABLE_HARDWARE_ERROR_RECORD,
       {1},
       EFI_INVALID_PARAMETER},
      {"rewrite with other attributes", u"Existing", kVendor, kBsRt, {1, 2}, EFI_INVALID_PARAMETER},
      {"append with other attributes",
       u"Existing",
       kVendor,
       kNvBs | EFI_VARIABLE_APPEND_WRITE,
       {3},
       EFI_INVALID_PARAMETER},
      {"delete of a missing variable", u"Missing", kVendor, kNvBsRt, {}, EFI_NOT_FOUND},
      {"delete by attributes 0 of a missing variable", u"Missing", kVendor, 0, {1}, EFI_NOT_FOUND},
      {"write of a read-only variable", u"SecureBoot", kEfiGlobalVariableGuid, kBsRt, {0}, EFI_WRITE_PROTECTED},
      {"delete of a read-only variable", u"SecureBoot", kEfiGlobalVariableGuid, kBsRt, {}, EFI_WRITE_PROTECTED},
      {"larger than a variable may be", u"Big", kVendor, kNvBsRt, too_large, EFI_INVALID_PARAMETER},
  };
  // Each row is compared with this one copy of the whole store, so a write that slipped through
  // would show up even under another name. As no row changes anything, the rows do not depend on
  // their order.
  const VariableStore before = vars_.Store();
  for (const Case &c : cases) {
    EXPECT_EQ(Set(c.name, c.attributes, c.data, c.guid), c.expected) << c.what;
    EXPECT_TRUE(vars_.Store() == before) << c.what;
  }
  // Every row counts as a refused write, including the deletes that answer EFI_NOT_FOUND.
  EXPECT_EQ(vars_.Counters().refused_writes, std::size(cases));
  EXPECT_EQ(vars_.Counters().nv_writes, 0u);
  // The same name under another GUID is not protected.
  EXPECT_EQ(Set(u"SecureBoot", kBsRt, {0}, kVendor), EFI_SUCCESS);
}

TEST_F(VariablesTest, NullDataWithASizeIsRefusedAndRecordedAsADefect) {
  // Called through the slot and not through Set, which would turn missing data into size 0. Each
  // of these three calls adds one defect.
  EXPECT_EQ(rt_->SetVariable(u"Var", &kVendor, kNvBsRt, 4, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt_->SetVariable(nullptr, &kVendor, kNvBsRt, 1, "x"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt_->SetVariable(u"Var", nullptr, kNvBsRt, 1, "x"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(platform_.Defects().size(), 3u);
  EXPECT_TRUE(vars_.Store().Empty());
}

TEST_F(VariablesTest, SizeZeroOrAttributesZeroDelete) {
  struct Case {
    const char *what;
    UINT32 attributes;
    Bytes data;
  } cases[] = {
      {"size 0, same attributes", kNvBsRt, {}},
      {"attributes 0 with data", 0, {7}},
      {"size 0, other attributes", kBsRt, {}},
  };
  for (const Case &c : cases) {
    // Each pass puts the variable back directly, so the counters checked at the end hold nothing
    // but the three deletes.
    vars_.Store().Put(Record(u"Var", kNvBsRt, {1, 2, 3}));
    // The third row passes volatile attributes for a non-volatile variable and still deletes it: a
    // delete does not need matching attributes.
    EXPECT_EQ(Set(u"Var", c.attributes, c.data), EFI_SUCCESS) << c.what;
    EXPECT_EQ(vars_.Store().Find(u"Var", kVendor), nullptr) << c.what;
  }
  EXPECT_THAT(Lines("variable").back(), EndsWith("{FB3B9ECE-4ABA-4933-B49D-B4D67D892351} delete"));
  // A delete counts as a non-volatile write when the stored variable is non-volatile, even if the
  // call named other attributes. It adds no bytes.
  EXPECT_EQ(vars_.Counters().nv_writes, 3u);
  EXPECT_EQ(vars_.Counters().nv_bytes_written, 0u);
}

TEST_F(VariablesTest, AppendWriteAppendsAndAnEmptyAppendChangesNothing) {
  const UINT32 append = kNvBsRt | EFI_VARIABLE_APPEND_WRITE;
  // An empty append is not a delete, although its size is 0: it succeeds, creates nothing and
  // counts as unchanged.
  EXPECT_EQ(Set(u"List", append, {}), EFI_SUCCESS);
  EXPECT_EQ(vars_.Store().Find(u"List", kVendor), nullptr);  // nothing created
  ASSERT_EQ(Set(u"List", append, {1, 2}), EFI_SUCCESS);      // creates it
  ASSERT_EQ(Set(u"List", append, {3}), EFI_SUCCESS);
  EXPECT_EQ(Set(u"List", append, {}), EFI_SUCCESS);
  Bytes data;
  UINT32 attributes = 0;
  ASSERT_EQ(Get(u"List", &data, &attributes), EFI_SUCCESS);
  EXPECT_EQ(data, (Bytes{1, 2, 3}));
  EXPECT_EQ(attributes, kNvBsRt);  // the append bit is not stored
  EXPECT_EQ(vars_.Counters().unchanged_writes, 2u);
  EXPECT_EQ(vars_.Counters().nv_writes, 2u);
  // Only the appended bytes are counted, 2 and then 1. Counting the full data after each append
  // would give 2 + 3 = 5.
  EXPECT_EQ(vars_.Counters().nv_bytes_written, 3u);
}

TEST_F(VariablesTest, CountersTellReadsWritesBytesAndWritesThatChangedNothing) {
  Bytes data;
  ASSERT_EQ(Set(u"A", kNvBsRt, {1, 2, 3, 4}), EFI_SUCCESS);  // nv write, 4 bytes
  ASSERT_EQ(Set(u"A", kNvBsRt, {1, 2, 3, 4}), EFI_SUCCESS);  // unchanged
  ASSERT_EQ(Set(u"A", kNvBsRt, {5}), EFI_SUCCESS);           // nv write, 1 byte
  ASSERT_EQ(Set(u"V", kBsRt, {1, 2}), EFI_SUCCESS);          // volatile
  // The variable exists as volatile, so asking for non-volatile storage is a change of attributes
  // and is refused.
  ASSERT_EQ(Set(u"V", kNvBsRt, {1, 2}), EFI_INVALID_PARAMETER);
  ASSERT_EQ(Get(u"A", &data), EFI_SUCCESS);          // two GetVariable calls
  ASSERT_EQ(Get(u"Missing", &data), EFI_NOT_FOUND);  // one
  const VariableCounters &c = vars_.Counters();
  // Every SetVariable call above is counted, including the refused and the unchanged one. The
  // remaining three are two non-volatile writes and one volatile write, and the latter has no part
  // in the nv counters.
  EXPECT_EQ(c.writes, 5u);
  EXPECT_EQ(c.refused_writes, 1u);
  EXPECT_EQ(c.unchanged_writes, 1u);
  EXPECT_EQ(c.nv_writes, 2u);
  EXPECT_EQ(c.nv_bytes_written, 5u);
  EXPECT_EQ(c.reads, 3u);
  EXPECT_THAT(Lines("variable")[1], EndsWith("NV+BS+RT 4 bytes (unchanged)"));
}

class SmallStoreTest : public VariablesTest {
 protected:
  // Static because its result is passed to the base class constructor, at a time when this
  // object's own members do not exist yet.
  static VariablesConfig Small() {
    VariablesConfig c;
    // One byte short of three 3-character variables of 100 bytes.
    c.limits.nv_total_bytes = 3 * VariableFootprint(3, 100) - 1;
    // The volatile limit is separate and roomy, so a volatile write can succeed while the
    // non-volatile store is full.
    c.limits.volatile_total_bytes = 1000;
    return c;
  }
  SmallStoreTest() : VariablesTest(Small()) {}
};

TEST_F(SmallStoreTest, AFullStoreAnswersOutOfResourcesUntilSpaceIsFreed) {
  const Bytes hundred(100, 1);
  ASSERT_EQ(Set(u"Va1", kNvBsRt, hundred), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Va2", kNvBsRt, hundred), EFI_SUCCESS);
  EXPECT_EQ(Set(u"Va3", kNvBsRt, hundred), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(vars_.Store().Find(u"Va3", kVendor), nullptr);
  ASSERT_EQ(Set(u"Va3", kNvBsRt, Bytes(99, 1)), EFI_SUCCESS);  // one byte less fits exactly
  // Growing an existing variable needs room as well; the volatile store is separate.
  EXPECT_EQ(Set(u"Va1", kNvBsRt, Bytes(101, 1)), EFI_OUT_OF_RESOURCES);
  // The refused growth from 100 to 101 bytes leaves the old value in place and does not cut or
  // remove it.
  EXPECT_EQ(vars_.Store().Find(u"Va1", kVendor)->data, hundred);
  EXPECT_EQ(Set(u"Vol", kBsRt, hundred), EFI_SUCCESS);

  UINT64 max = 0, remaining = 0, max_variable = 0;
  // The attributes choose which store is described. The non-volatile one holds 100, 100 and 99
  // bytes with their names, which is exactly its limit, so nothing remains.
  ASSERT_EQ(rt_->QueryVariableInfo(kNvBsRt, &max, &remaining, &max_variable), EFI_SUCCESS);
  EXPECT_EQ(max, Small().limits.nv_total_bytes);
  EXPECT_EQ(remaining, 0u);
  EXPECT_EQ(max_variable, Small().limits.max_variable_bytes);
  ASSERT_EQ(rt_->QueryVariableInfo(kBsRt, &max, &remaining, &max_variable), EFI_SUCCESS);
  EXPECT_EQ(max, 1000u);
  // Only the variable Vol lies in the volatile store, and its name takes up room along with its
  // 100 bytes.
  EXPECT_EQ(remaining, 1000u - VariableFootprint(3, 100));

  ASSERT_EQ(Set(u"Va2", kNvBsRt, {}), EFI_SUCCESS);  // a delete frees room
  EXPECT_EQ(Set(u"Va1", kNvBsRt, Bytes(101, 1)), EFI_SUCCESS);
}

// Boot service access is required and runtime access is not, which the two accepted rows show. The
// append bit is refused because it describes a write, not a kind of stored variable.
TEST_F(VariablesTest, QueryVariableInfoRefusesBadAttributeSets) {
  UINT64 a = 0, b = 0, c = 0;
  struct Case {
    UINT32 attributes;
    EFI_STATUS expected;
  } cases[] = {
      {0, EFI_INVALID_PARAMETER},
      {EFI_VARIABLE_RUNTIME_ACCESS, EFI_INVALID_PARAMETER},
      {EFI_VARIABLE_NON_VOLATILE, EFI_INVALID_PARAMETER},
      {kNvBsRt | EFI_VARIABLE_APPEND_WRITE, EFI_INVALID_PARAMETER},
      {kNvBsRt | 0x100, EFI_INVALID_PARAMETER},
      {kNvBsRt | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, EFI_UNSUPPORTED},
      {kNvBsRt | EFI_VARIABLE_HARDWARE_ERROR_RECORD, EFI_UNSUPPORTED},
      {kNvBs, EFI_SUCCESS},
      {EFI_VARIABLE_BOOTSERVICE_ACCESS, EFI_SUCCESS},
  };
  for (const Case &k : cases) {
    EXPECT_EQ(rt_->QueryVariableInfo(k.attributes, &a, &b, &c), k.expected) << k.attributes;
  }
  EXPECT_EQ(rt_->QueryVariableInfo(kNvBsRt, nullptr, &b, &c), EFI_INVALID_PARAMETER);
}

// ---- GetNextVariableName -------------------------------------------------

class WalkTest : public VariablesTest {
 protected:
  // The whole walk with a buffer that grows on EFI_BUFFER_TOO_SMALL.
  std::vector<std::pair<std::u16string, std::string>> Walk() {
    std::vector<std::pair<std::u16string, std::string>> out;
    // A name holding nothing but its NUL starts the walk. From then on name and guid carry the
    // position, as each call reads the previous variable from them and writes the next one back.
    std::u16string name(1, u'\0');
    EFI_GUID guid{};
    for (;;) {
      // The call overwrites size, so it is set to the full capacity of the buffer before each
      // step.
      UINTN size = name.size() * sizeof(CHAR16);
      EFI_STATUS status = rt_->GetNextVariableName(&size, name.data(), &guid);
      if (status == EFI_BUFFER_TOO_SMALL) {
        EXPECT_GT(size, name.size() * sizeof(CHAR16));
        // Growing the string keeps the characters already in it, so the previous name is still
        // there and the retry continues from the same position.
        name.resize(size / sizeof(CHAR16));
        status = rt_->GetNextVariableName(&size, name.data(), &guid);
      }
      if (status == EFI_NOT_FOUND) return out;
      EXPECT_EQ(status, EFI_SUCCESS);
      // The EXPECT above only records a failure, so without this return an unexpected status could
      // keep the loop running forever.
      if (status != EFI_SUCCESS) return out;
      // Going through c_str() stops at the NUL. The buffer never shrinks, so characters of a
      // longer earlier name may still follow it.
      out.emplace_back(std::u16string(name.c_str()), GuidToText(guid));
    }
  }
};

TEST_F(WalkTest, WalksEveryVariableOnceInNameThenGuidOrder) {
  // The records go in out of order, and Boot0001 exists under two GUIDs. The walk has to sort by
  // name first, with '0' before 'O', and then list the global GUID ahead of the vendor one.
  vars_.Store().Put(Record(u"BootOrder", kNvBsRt, {1, 0}, kEfiGlobalVariableGuid));
  vars_.Store().Put(Record(u"Boot0001", kNvBsRt, {1}, kEfiGlobalVariableGuid));
  vars_.Store().Put(Record(u"Boot0001", kNvBsRt, {2}, kVendor));
  vars_.Store().Put(Record(u"A", kBsRt, {3}));
  auto walk = Walk();
  const std::string global = GuidToText(kEfiGlobalVariableGuid), vendor = GuidToText(kVendor);
  std::vector<std::pair<std::u16string, std::string>> expected = {
      {u"A", vendor}, {u"Boot0001", global}, {u"Boot0001", vendor}, {u"BootOrder", global}};
  EXPECT_EQ(walk, expected);
  EXPECT_TRUE(platform_.Defects().empty());
}

TEST_F(WalkTest, BufferTooSmallGivesTheSizeAndKeepsThePosition) {
  vars_.Store().Put(Record(u"LongerName", kNvBsRt, {1}));
  CHAR16 name[20] = {0};
  // With an empty name the walk starts at the beginning whatever the GUID holds, so a nonzero
  // value can be used here to show that the failed call leaves it alone.
  EFI_GUID guid = kEfiGlobalVariableGuid;
  UINTN size = 4;  // room for one character and the NUL
  EXPECT_EQ(rt_->GetNextVariableName(&size, name, &guid), EFI_BUFFER_TOO_SMALL);
  // The needed size is in bytes and includes the NUL: 10 characters and the NUL make 11, or 22
  // bytes. The next call passes this size on unchanged.
  EXPECT_EQ(size, 11u * sizeof(CHAR16));
  EXPECT_EQ(name[0], 0);                                 // still the empty start
  EXPECT_TRUE(GuidEqual(guid, kEfiGlobalVariableGuid));  // untouched
  EXPECT_EQ(rt_->GetNextVariableName(&size, name, &guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"LongerName");
  EXPECT_TRUE(GuidEqual(guid, kVendor));
  EXPECT_EQ(rt_->GetNextVariableName(&size, name, &guid), EFI_NOT_FOUND);
}

TEST_F(WalkTest, RefusesANameThatIsNotAVariableOrHasNoNul) {
  vars_.Store().Put(Record(u"Var", kNvBsRt, {1}));
  CHAR16 name[8] = {u'V', u'a', u'r', 0};
  EFI_GUID other = kEfiGlobalVariableGuid;
  UINTN size = sizeof name;
  // The position is the pair of name and GUID, so a known name under a GUID that does not hold it
  // is refused. It is not recorded as a defect.
  EXPECT_EQ(rt_->GetNextVariableName(&size, name, &other), EFI_INVALID_PARAMETER);  // Var exists, not there
  EXPECT_EQ(platform_.Defects().size(), 0u);
  EFI_GUID vendor = kVendor;
  // The array does contain the NUL, but it lies beyond the 6 bytes announced here. The service may
  // look no further than the given size, so it refuses the name and records a defect.
  size = 3 * sizeof(CHAR16);  // "Var" without its NUL
  EXPECT_EQ(rt_->GetNextVariableName(&size, name, &vendor), EFI_INVALID_PARAMETER);
  EXPECT_EQ(platform_.Defects().size(), 1u);
  size = sizeof name;
  // The same name with its full size is accepted as a position, and EFI_NOT_FOUND now means that
  // Var was the last variable.
  EXPECT_EQ(rt_->GetNextVariableName(&size, name, &vendor), EFI_NOT_FOUND);
  EXPECT_EQ(rt_->GetNextVariableName(nullptr, name, &vendor), EFI_INVALID_PARAMETER);
}

// ---- Faults --------------------------------------------------------------

TEST_F(VariablesTest, StoreFullFromTheKthNonVolatileWriteOn) {
  // The count covers non-volatile writes that would change the store, and every such write from
  // the third on fails, not just the third itself.
  vars_.FailNonVolatileWritesFrom(3);
  vars_.Store().Put(Record(u"Old", kNvBsRt, {1}));
  EXPECT_EQ(Set(u"A", kNvBsRt, {1}), EFI_SUCCESS);           // 1
  EXPECT_EQ(Set(u"Vol", kBsRt, {1}), EFI_SUCCESS);           // volatile: not counted
  EXPECT_EQ(Set(u"A", kNvBsRt, {1}), EFI_SUCCESS);           // unchanged: not a write
  EXPECT_EQ(Set(u"B", kNvBsRt, {2}), EFI_SUCCESS);           // 2
  EXPECT_EQ(Set(u"C", kNvBsRt, {3}), EFI_OUT_OF_RESOURCES);  // 3
  EXPECT_EQ(Set(u"A", kNvBsRt, {9}), EFI_OUT_OF_RESOURCES);  // 4
  // Deleting is exempt from the fault even though it takes a number in the count, so space can
  // still be freed in a full store.
  EXPECT_EQ(Set(u"Old", kNvBsRt, {}), EFI_SUCCESS);          // 5: a delete still works
  EXPECT_EQ(Set(u"Vol2", kBsRt, {1}), EFI_SUCCESS);
  EXPECT_EQ(vars_.Store().Find(u"C", kVendor), nullptr);
  EXPECT_EQ(vars_.Store().Find(u"A", kVendor)->data, Bytes{1});
  EXPECT_EQ(vars_.Store().Find(u"Old", kVendor), nullptr);
  // Index 4 is the write of C, after A, Vol, the unchanged A and B. Refused and unchanged writes
  // get a line too, so they have to be counted here.
  EXPECT_THAT(Lines("variable")[4], EndsWith("-> EFI_OUT_OF_RESOURCES"));
}

TEST(VariablesFaults, PowerLossAtTheKthWriteEndsTheBootBeforeOrAfterTheWrite) {
  // Each pass builds a new platform, since the previous one ends its boot with the exception and
  // keeps what was written.
  for (PowerLossPoint point : {PowerLossPoint::BeforeWrite, PowerLossPoint::AfterWrite}) {
    Platform platform;
    Variables &vars = platform.Add<Variables>();
    const SystemReset &reset = platform.Add<SystemReset>();
    // First is write 1 and Second is write 2. The volatile write between them is not counted, so
    // it does not trigger the fault.
    vars.PowerLossAtNonVolatileWrite(2, point);
    EFI_RUNTIME_SERVICES *rt = platform.RuntimeServices();
    ASSERT_EQ(rt->SetVariable(u"First", &kVendor, kNvBsRt, 1, "1"), EFI_SUCCESS);
    ASSERT_EQ(rt->SetVariable(u"Volatile", &kVendor, kBsRt, 1, "v"), EFI_SUCCESS);
    try {
      rt->SetVariable(u"Second", &kVendor, kNvBsRt, 1, "2");
      ADD_FAILURE() << "the boot did not end";
    } catch (const BootEnded &ended) {
      EXPECT_EQ(ended.reason, BootEnded::Reason::Reset);
      EXPECT_EQ(ended.reset_type, EfiResetCold);
      EXPECT_EQ(ended.detail, "power lost");
    }
    // The exception looks the same at both points; only the store tells whether the second write
    // was completed. The first write has to survive either way.
    const bool landed = point == PowerLossPoint::AfterWrite;
    EXPECT_EQ(vars.NonVolatile().Find(u"Second", kVendor) != nullptr, landed);
    EXPECT_NE(vars.NonVolatile().Find(u"First", kVendor), nullptr);
    EXPECT_THAT(platform.GetTrace().Events().back().text, HasSubstr("power lost"));
    EXPECT_EQ(platform.GetTrace().Events().back().category, "boot");
    EXPECT_FALSE(reset.LastReset().has_value());  // a fault of the flash, not a ResetSystem call
  }
}

// ---- Across a reset ------------------------------------------------------

TEST(VariablesReset, TheNextBootGetsOnlyTheNonVolatileVariables) {
  // Declared outside the block so that it outlives the first platform, whose destruction stands
  // for the end of that boot.
  VariableStore carried;
  {
    Platform first;
    Variables &vars = first.Add<Variables>();
    first.Add<SystemReset>();
    // No variable of this name is ever created; only the mark exists. It has to travel with the
    // non-volatile store for the last check of the test to hold.
    vars.Store().MarkReadOnly(u"SecureBoot", kEfiGlobalVariableGuid);
    const EFI_GUID guid = kVendor;
    EFI_RUNTIME_SERVICES *rt = first.RuntimeServices();
    ASSERT_EQ(rt->SetVariable(u"Kept", &guid, kNvBsRt, 2, "ab"), EFI_SUCCESS);
    ASSERT_EQ(rt->SetVariable(u"Private", &guid, kNvBs, 1, "c"), EFI_SUCCESS);
    ASSERT_EQ(rt->SetVariable(u"Gone", &guid, kBsRt, 1, "d"), EFI_SUCCESS);
    // ResetSystem does not return: the simulator leaves it by throwing BootEnded, which here stops
    // at this line.
    EXPECT_THROW(rt->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr), BootEnded);
    // Taken after the reset and before the first platform is destroyed at the end of the block.
    carried = vars.NonVolatile();
  }
  Platform second;
  second.Add<Variables>(carried);
  EFI_RUNTIME_SERVICES *rt = second.RuntimeServices();
  const EFI_GUID guid = kVendor;
  char data[4] = {};
  UINTN size = sizeof data;
  EXPECT_EQ(rt->GetVariable(u"Kept", &guid, nullptr, &size, data), EFI_SUCCESS);
  EXPECT_EQ(std::string(data, size), "ab");
  // GetVariable has overwritten size with the length of the data, 2 here, so the full capacity is
  // set again before the next call.
  size = sizeof data;
  EXPECT_EQ(rt->GetVariable(u"Private", &guid, nullptr, &size, data), EFI_SUCCESS);
  size = sizeof data;
  EXPECT_EQ(rt->GetVariable(u"Gone", &guid, nullptr, &size, data), EFI_NOT_FOUND);
  // The second boot refuses to create the variable, because the read-only mark came along with the
  // carried store.
  EXPECT_EQ(rt->SetVariable(u"SecureBoot", &kEfiGlobalVariableGuid, kBsRt, 1, "\1"), EFI_WRITE_PROTECTED);
}

// ---- Trace decoder -------------------------------------------------------

TEST_F(VariablesTest, TheDecoderAddsItsTextToWriteLines) {
  // The decoder gets the written record and its text follows the byte count after a colon. For an
  // empty text the colon is left out as well, as the line for Other shows.
  vars_.decoder = [](const VariableRecord &r) { return r.name == u"BootOrder" ? std::string("0001") : std::string(); };
  ASSERT_EQ(Set(u"BootOrder", kNvBsRt, {1, 0}, kEfiGlobalVariableGuid), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Other", kNvBsRt, {1}), EFI_SUCCESS);
  auto lines = Lines("variable");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], EndsWith("NV+BS+RT 2 bytes: 0001"));
  EXPECT_THAT(lines[1], EndsWith("NV+BS+RT 1 bytes"));
}

}  // namespace
}  // namespace hostsim
