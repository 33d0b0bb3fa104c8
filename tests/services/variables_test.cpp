// Variable reads into pool buffers and the reported variable write.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/amt/driver_identity.h"
#include "platform/firmware.h"
#include "platform/global_variable.h"
#include "platform/pi/status_code.h"
#include "services/variables.h"
#include "tests/boot_manager/option_fixture.h"

namespace option_test {
namespace {

// Fixture for the variable tests. It excuses one kind of platform defect, and only in a test that
// asks for it.
class VariablesTest : public OptionTest {
 protected:
  // A test that calls the write above TPL_CALLBACK on purpose (to reach the
  // report built above TPL_NOTIFY) breaks the variable services' TPL rule
  // itself: the platform's TPL misuse reports for SetVariable are its own.
  bool ExpectedDefect(const hostsim::Defect &defect) override {
    // rfind with position 0 is a starts-with test, so a TPL misuse reported for another service is
    // not excused.
    return writes_above_callback_ && defect.kind == hostsim::DefectKind::TplMisuse &&
           defect.message.rfind("SetVariable called at ", 0) == 0;
  }
  // GoogleTest builds a new fixture for each test, so setting this in one test does not loosen the
  // others.
  bool writes_above_callback_ = false;
};

constexpr EFI_GUID kTestGuid = EFI_GUID_INIT(0x11111111, 0x2222, 0x3333, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB);

// Copies the bytes out, so the result stays usable after the pool block is freed.
Bytes Of(const void *data, size_t size) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  return Bytes(p, p + size);
}

TEST_F(VariablesTest, GetVariableDataReadsTheWholeVariable) {
  const Bytes value(300, 0xC3);
  PutVar(u"Blob", value, kTestGuid);
  // Starts at a wrong value, so that the checks show the call really wrote the size.
  UINTN size = 7;
  VOID *data = GetVariableData(u"Blob", &kTestGuid, &size);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(Of(data, size), value);
  // The buffer comes from the pool and belongs to the caller, who has to free it.
  BS()->FreePool(data);

  // Each row changes one thing about the successful read above, and each has to give null and set
  // the size to 0.
  struct Case {
    const char *what;
    const CHAR16 *name;
    const EFI_GUID *guid;
  } missing[] = {
      {"missing", u"Other", &kTestGuid},
      {"other GUID", u"Blob", &gEfiGlobalVariableGuid},
      {"null name", nullptr, &kTestGuid},
      {"null GUID", u"Blob", nullptr},
  };
  for (const Case &c : missing) {
    size = 7;
    EXPECT_EQ(GetVariableData(c.name, c.guid, &size), nullptr) << c.what;
    EXPECT_EQ(size, 0u) << c.what;
  }
  // Refuses the next pool allocation. The variable does exist, so the null result can only come
  // from the missing buffer.
  PoolModel().FailAllocation(1);
  size = 7;
  EXPECT_EQ(GetVariableData(u"Blob", &kTestGuid, &size), nullptr);
  EXPECT_EQ(size, 0u);
}

TEST_F(VariablesTest, GetVariableWithStatusNamesWhyItFailed) {
  PutVar(u"Blob", {1, 2, 3}, kTestGuid);
  VOID *data = nullptr;
  UINTN size = 0;
  ASSERT_EQ(GetVariableWithStatus(u"Blob", &kTestGuid, &data, &size), EFI_SUCCESS);
  EXPECT_EQ(Of(data, size), (Bytes{1, 2, 3}));
  BS()->FreePool(data);
  ASSERT_EQ(GetVariableWithStatus(u"Blob", &kTestGuid, &data, nullptr), EFI_SUCCESS);  // the size is optional
  BS()->FreePool(data);

  // Any non-null pointer serves here; the call has to replace it with null when it fails.
  data = &size;
  EXPECT_EQ(GetVariableWithStatus(u"Missing", &kTestGuid, &data, &size), EFI_NOT_FOUND);
  EXPECT_EQ(data, nullptr);
  // The previous call cleared the pointer, so it is set again to show that this failure clears it
  // too.
  data = &size;
  PoolModel().FailAllocation(1);
  EXPECT_EQ(GetVariableWithStatus(u"Blob", &kTestGuid, &data, &size), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(GetVariableWithStatus(nullptr, &kTestGuid, &data, &size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetVariableWithStatus(u"Blob", nullptr, &data, &size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetVariableWithStatus(u"Blob", &kTestGuid, nullptr, &size), EFI_INVALID_PARAMETER);
  // Neither the failed reads nor the two freed buffers leave a block behind.
  EXPECT_EQ(LiveBlocks(), 0u);
}

// The failure record an observer of the status codes receives.
Bytes ExpectedFailureRecord(const std::u16string &name, const EFI_GUID &guid, const Bytes &data, EFI_STATUS status,
                            uint32_t attributes) {
  // The fixed part is 48 bytes: a 16-byte GUID, three 64-bit values (name size, data size,
  // status), the 32-bit attributes and 32 zero bits. The name with its terminator follows, then
  // the data.
  Bytes out = Of(&guid, sizeof guid);
  const Bytes wide = Wide(name);
  auto put64 = [&](uint64_t v) {
    // Byte i is the value shifted right by 8 * i, so the lowest byte comes first.
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  put64(wide.size());
  put64(data.size());
  put64(status);
  Put32(out, attributes);
  Put32(out, 0);
  Append(out, wide);
  Append(out, data);
  return out;
}

TEST_F(VariablesTest, ASuccessfulWriteReportsNothing) {
  const Bytes data = {5, 6};
  EXPECT_EQ(SetVariableOrReport(u"Value", &kTestGuid, kNvBsRt, data.size(), data.data()), EFI_SUCCESS);
  EXPECT_EQ(Data(u"Value", kTestGuid), data);
  EXPECT_TRUE(StatusCodes().Find(AMTBOOT_STATUS_VARIABLE_WRITE_FAILED).empty());
}

TEST_F(VariablesTest, AFailedWriteIsReportedWithTheFailureRecord) {
  Store().MarkReadOnly(u"Locked", kTestGuid);
  const Bytes data = {0xDE, 0xAD, 0xBE, 0xEF, 0x01};
  EXPECT_EQ(SetVariableOrReport(u"Locked", &kTestGuid, kNvBsRt, data.size(), data.data()), EFI_WRITE_PROTECTED);
  EXPECT_FALSE(Data(u"Locked", kTestGuid));

  const auto reports = StatusCodes().Find(AMTBOOT_STATUS_VARIABLE_WRITE_FAILED);
  ASSERT_EQ(reports.size(), 1u);
  const hostsim::StatusCodeRecord &report = reports[0];
  EXPECT_EQ(report.type, EFI_ERROR_CODE);
  EXPECT_EQ(report.instance, 0u);
  ASSERT_TRUE(report.caller);
  EXPECT_EQ(std::memcmp(&*report.caller, &gAmtBootDriverGuid, sizeof(EFI_GUID)), 0);
  ASSERT_TRUE(report.has_data);
  EXPECT_EQ(report.data_header_size, sizeof(EFI_STATUS_CODE_DATA));
  EXPECT_EQ(std::memcmp(&report.data_type, &gVariableWriteFailureDataGuid, sizeof(EFI_GUID)), 0);
  const Bytes expected = ExpectedFailureRecord(u"Locked", kTestGuid, data, EFI_WRITE_PROTECTED, kNvBsRt);
  ASSERT_EQ(expected.size(), 48u + 14u + 5u);
  EXPECT_EQ(report.data, expected);
  EXPECT_EQ(LiveBlocks(), 0u);
}

// Where the report is built: pool memory up to TPL_NOTIFY (the 512-byte
// stack buffer when the second allocation fails), the stack buffer alone
// above it, and nothing when the record does not fit there.
TEST_F(VariablesTest, TheReportIsBuiltWhereTheTplAllows) {
  struct Case {
    const char *what;
    EFI_TPL tpl;
    size_t data_size;
    // Which allocation of the call is refused: 1 is the record block, 2 the data block.
    uint64_t fail_allocation;  // 0: none
    bool reported;
    // Counts allocations that succeeded, so a row whose second one is refused expects 1.
    uint64_t pool_allocations;
  } cases[] = {
      {"600 bytes at TPL_APPLICATION", TPL_APPLICATION, 600, 0, true, 2},
      {"600 bytes at TPL_CALLBACK", TPL_CALLBACK, 600, 0, true, 2},
      {"600 bytes at TPL_NOTIFY", TPL_NOTIFY, 600, 0, true, 2},
      {"600 bytes above TPL_NOTIFY", TPL_HIGH_LEVEL, 600, 0, false, 0},
      {"small record above TPL_NOTIFY", TPL_HIGH_LEVEL, 40, 0, true, 0},
      // 20 + 48 + 10 (the name) + 434 = 512: the largest that fits.
      {"512 bytes above TPL_NOTIFY", TPL_HIGH_LEVEL, 434, 0, true, 0},
      {"513 bytes above TPL_NOTIFY", TPL_HIGH_LEVEL, 435, 0, false, 0},
      {"no record block", TPL_CALLBACK, 40, 1, false, 0},
      {"no data block: the stack serves", TPL_CALLBACK, 40, 2, true, 1},
      {"no data block, record too large for the stack", TPL_CALLBACK, 600, 2, false, 1},
  };
  Store().MarkReadOnly(u"Lock", kTestGuid);
  // Five rows write above TPL_CALLBACK, and without this the fixture would not excuse the misuse
  // they cause.
  writes_above_callback_ = true;
  for (const Case &c : cases) {
    const Bytes data(c.data_size, 0x42);
    // Reports and allocation totals add up over the rows, so each row is judged by its difference
    // from these starting values.
    const size_t before = StatusCodes().Find(AMTBOOT_STATUS_VARIABLE_WRITE_FAILED).size();
    const uint64_t allocations = PoolModel().Stats().total_allocations;
    if (c.fail_allocation != 0) PoolModel().FailAllocation(c.fail_allocation);
    // Only the write runs at the raised level; it is lowered again before the checks.
    const EFI_TPL old = BS()->RaiseTPL(c.tpl);
    const EFI_STATUS status = SetVariableOrReport(u"Lock", &kTestGuid, kNvBsRt, data.size(), data.data());
    BS()->RestoreTPL(old);
    // Disarms the refusal so that it cannot carry over into the next row.
    PoolModel().FailAllocation(0);
    // The caller gets the status of the write itself, even where the report could not be built.
    EXPECT_EQ(status, EFI_WRITE_PROTECTED) << c.what;
    const auto reports = StatusCodes().Find(AMTBOOT_STATUS_VARIABLE_WRITE_FAILED);
    ASSERT_EQ(reports.size(), before + (c.reported ? 1 : 0)) << c.what;
    if (c.reported) {
      EXPECT_EQ(reports.back().data, ExpectedFailureRecord(u"Lock", kTestGuid, data, EFI_WRITE_PROTECTED, kNvBsRt))
          << c.what;
    }
    EXPECT_EQ(PoolModel().Stats().total_allocations - allocations, c.pool_allocations) << c.what;
    EXPECT_EQ(LiveBlocks(), 0u) << c.what;
  }
  // The excused defects are counted, so the exemption cannot hide more than expected: one row at
  // TPL_NOTIFY and four at TPL_HIGH_LEVEL make 5.
  size_t misuse = 0;
  for (const hostsim::Defect &d : P().Defects()) misuse += d.kind == hostsim::DefectKind::TplMisuse;
  EXPECT_EQ(misuse, 5u) << "one for each write above TPL_CALLBACK";
}

TEST_F(VariablesTest, ArgumentsThatCannotBeReportedAreRefusedBeforeTheWrite) {
  const uint8_t byte = 1;
  EXPECT_EQ(SetVariableOrReport(nullptr, &kTestGuid, kNvBsRt, 1, &byte), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SetVariableOrReport(u"V", nullptr, kNvBsRt, 1, &byte), EFI_INVALID_PARAMETER);
  // Null data is refused only together with a nonzero size. With size 0, as in the delete below,
  // it is allowed.
  EXPECT_EQ(SetVariableOrReport(u"V", &kTestGuid, kNvBsRt, 1, nullptr), EFI_INVALID_PARAMETER);
  // The write counter shows that the refusal came before the variable service was reached.
  EXPECT_EQ(Counters().writes, 0u);
  EXPECT_TRUE(StatusCodes().Find(AMTBOOT_STATUS_VARIABLE_WRITE_FAILED).empty());
  // Deleting what is not there fails, and is reported without data.
  EXPECT_EQ(SetVariableOrReport(u"V", &kTestGuid, kNvBsRt, 0, nullptr), EFI_NOT_FOUND);
  const auto reports = StatusCodes().Find(AMTBOOT_STATUS_VARIABLE_WRITE_FAILED);
  ASSERT_EQ(reports.size(), 1u);
  // With no data the record is the 48 fixed bytes plus 4 for "V" and its terminator.
  EXPECT_EQ(reports[0].data, ExpectedFailureRecord(u"V", kTestGuid, {}, EFI_NOT_FOUND, kNvBsRt));
}

}  // namespace
}  // namespace option_test
