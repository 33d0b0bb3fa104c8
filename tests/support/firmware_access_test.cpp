// support/firmware_access.h on a bare platform: the sized read's rules, the
// locate-once cache, the walk over every handle with a protocol and the drop
// to TPL_APPLICATION.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/support/support_fixture.h"
#include "support/firmware_access.h"

namespace {

using FirmwareAccessTest = SupportTest;

constexpr EFI_GUID kProbeGuid = EFI_GUID_INIT(0x2F1B7C3E, 0x0D44, 0x4E51, 0x9A, 0x61, 0x3C, 0x55, 0x0E, 0x8B, 0x21, 0x7D);

// A firmware call that reports its answer's size: the first call (no
// buffer) answers `probe` with `first_size`; the second writes `data` and
// reports `second_size`.
struct Answer {
  const char *name;
  EFI_STATUS probe;
  UINTN first_size;
  UINTN second_size;
  EFI_STATUS read;
  SizedRead rule;
  EFI_STATUS expected;
  bool filled;
  int calls;  // how many times the firmware is asked
};

class ProbeThenReadCase : public FirmwareAccessTest, public ::testing::WithParamInterface<Answer> {};

TEST_P(ProbeThenReadCase, FollowsTheRule) {
  const Answer &a = GetParam();
  int calls = 0;
  auto ask = [&](UINTN *Size, VOID *Buffer) -> EFI_STATUS {
    ++calls;
    if (Buffer == nullptr) {
      *Size = a.first_size;
      return a.probe;
    }
    memset(Buffer, 0xAB, a.second_size < a.first_size ? a.second_size : a.first_size);
    *Size = a.second_size;
    return a.read;
  };
  PoolPtr<UINT8> buffer;
  UINTN size = 99;
  EXPECT_EQ(ProbeThenRead(ask, a.rule, &buffer, &size), a.expected);
  EXPECT_EQ(calls, a.calls);
  EXPECT_EQ(static_cast<bool>(buffer), a.filled);
  if (!a.filled) {
    EXPECT_EQ(size, 0u);
    return;
  }
  EXPECT_EQ(size, a.second_size);
  EXPECT_EQ(firmware_.BlockSize(buffer.Get()), a.first_size + a.rule.Extra);
  for (UINTN i = a.first_size; i < a.first_size + a.rule.Extra; ++i) EXPECT_EQ(buffer[i], 0) << "byte " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ProbeThenReadCase,
    ::testing::Values(
        Answer{"read", EFI_BUFFER_TOO_SMALL, 8, 8, EFI_SUCCESS, {}, EFI_SUCCESS, true, 2},
        Answer{"shorter_second_answer", EFI_BUFFER_TOO_SMALL, 8, 5, EFI_SUCCESS, {}, EFI_SUCCESS, true, 2},
        Answer{"room_for_a_terminator", EFI_BUFFER_TOO_SMALL, 6, 6, EFI_SUCCESS, {.Extra = 2}, EFI_SUCCESS, true, 2},
        Answer{"probe_fails", EFI_NOT_FOUND, 0, 0, EFI_SUCCESS, {}, EFI_NOT_FOUND, false, 1},
        Answer{"probe_succeeds_with_nothing", EFI_SUCCESS, 0, 0, EFI_SUCCESS, {}, EFI_SUCCESS, false, 1},
        Answer{"read_fails", EFI_BUFFER_TOO_SMALL, 8, 8, EFI_DEVICE_ERROR, {}, EFI_DEVICE_ERROR, false, 2},
        Answer{"second_answer_larger_than_the_first", EFI_BUFFER_TOO_SMALL, 8, 9, EFI_SUCCESS, {},
               EFI_BAD_BUFFER_SIZE, false, 2},
        Answer{"first_answer_below_the_least", EFI_BUFFER_TOO_SMALL, 3, 3, EFI_SUCCESS,
               {.Least = 4, .Refused = EFI_DEVICE_ERROR}, EFI_DEVICE_ERROR, false, 1},
        Answer{"second_answer_below_the_least", EFI_BUFFER_TOO_SMALL, 8, 3, EFI_SUCCESS, {.Least = 4},
               EFI_BAD_BUFFER_SIZE, false, 2}),
    [](const ::testing::TestParamInfo<Answer> &info) { return std::string(info.param.name); });

TEST_F(FirmwareAccessTest, ProbeThenReadReportsARefusedPoolAndAsksOnce) {
  int calls = 0;
  auto ask = [&](UINTN *Size, VOID *Buffer) -> EFI_STATUS {
    ++calls;
    *Size = 16;
    return Buffer == nullptr ? EFI_BUFFER_TOO_SMALL : EFI_SUCCESS;
  };
  firmware_.FailAllocation(1);
  PoolPtr<UINT8> buffer;
  UINTN size = 0;
  EXPECT_EQ(ProbeThenRead(ask, {}, &buffer, &size), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(buffer);
}

// A DRIVER_STATE-like cache: NULL until the protocol is found, then kept.
TEST_F(FirmwareAccessTest, LocateOnceLooksAgainUntilFoundThenKeeps) {
  UINT32 *cache = nullptr;
  EXPECT_EQ(LocateOnce(cache, kProbeGuid), nullptr);
  EXPECT_EQ(firmware_.LocateCalls(), 1u);
  static UINT32 interface = 7;
  firmware_.Install(kProbeGuid, &interface);
  EXPECT_EQ(LocateOnce(cache, kProbeGuid), &interface);
  EXPECT_EQ(LocateOnce(cache, kProbeGuid), &interface);
  EXPECT_EQ(firmware_.LocateCalls(), 2u);
}

TEST_F(FirmwareAccessTest, ForEachHandleWithVisitsEveryHandleInOrderWithItsInterface) {
  static UINT32 first = 1, second = 2;
  const EFI_HANDLE a = firmware_.Install(kProbeGuid, &first);
  const EFI_HANDLE b = firmware_.Install(kProbeGuid, &second);
  std::vector<std::pair<EFI_HANDLE, UINT32 *>> seen;
  EXPECT_EQ(ForEachHandleWith<UINT32>(kProbeGuid, [&](EFI_HANDLE Handle, UINT32 *Interface) {
              seen.emplace_back(Handle, Interface);
            }),
            EFI_SUCCESS);
  EXPECT_EQ(seen, (std::vector<std::pair<EFI_HANDLE, UINT32 *>>{{a, &first}, {b, &second}}));
}

TEST_F(FirmwareAccessTest, ForEachHandleWithReportsAnEmptySearch) {
  int visits = 0;
  EXPECT_EQ(ForEachHandleWith<UINT32>(kProbeGuid, [&](EFI_HANDLE, UINT32 *) { ++visits; }), EFI_NOT_FOUND);
  EXPECT_EQ(visits, 0);
}

TEST_F(FirmwareAccessTest, ApplicationLevelDropRunsAtApplicationAndRaisesBack) {
  const EFI_TPL caller = BS()->RaiseTPL(TPL_CALLBACK);
  {
    const ApplicationLevelDrop drop;
    EXPECT_EQ(CurrentTpl(), TPL_APPLICATION);
  }
  EXPECT_EQ(CurrentTpl(), TPL_CALLBACK);
  BS()->RestoreTPL(caller);
}

}  // namespace
