// The ME and AMT firmware services: policy queries, the ME readiness test,
// the configuration block walk over well-formed and hostile tables, the AMT
// platform data block and the Boolean PCD tokens.
#include <cstring>

#include "hostsim/amt/amt_config_block.h"
#include "hostsim/amt/amt_policy.h"
#include "hostsim/amt/me_mebx.h"
#include "hostsim/pi/pcd.h"
#include "hostsim/core/protocol_db.h"
#include "platform/amt/amt_config_block.h"
#include "platform/amt/pcd_tokens.h"
#include "services/platform_services.h"
#include "tests/amt/amt_fixture.h"

namespace {

using hostsim::AmtConfigBlockModel;
using hostsim::AmtPolicyModel;
using json = nlohmann::json;

// ---- AMT policy ------------------------------------------------------------------

TEST_F(AmtTest, PolicyQueriesAnswerFalseWithoutAPolicy) {
  Boot(json::object());
  EXPECT_FALSE(AmtPolicyLocate());
  EXPECT_FALSE(AmtPolicyPresent());
  // These are the slots the query knows; the unknown-slot test below takes its numbers from the
  // gaps between them and from beyond 12.
  for (UINTN slot : {2u, 4u, 6u, 7u, 8u, 9u, 10u, 12u}) EXPECT_EQ(AmtPolicyQuery(slot), FALSE) << slot;
}

TEST_F(AmtTest, PolicyQueriesForwardEachSlotAndTakeTheAnswerWhateverTheStatus) {
  Boot(json::parse(R"({"policy": {"answers": {"2": true, "6": {"answer": true, "status": "EFI_DEVICE_ERROR"},
                                              "8": false, "12": true}}})"));
  // Not located yet: the pointer is AmtRefresh's to set.
  EXPECT_EQ(AmtPolicyQuery(2), FALSE);
  // Slot 2 is set up to answer true, so the FALSE above came from the missing pointer; the zero
  // count confirms that the policy was not called.
  EXPECT_EQ(Model<AmtPolicyModel>().Queries(2), 0u);
  ASSERT_TRUE(AmtPolicyLocate());
  EXPECT_EQ(AmtPolicyQuery(2), TRUE);
  EXPECT_EQ(AmtPolicyQuery(6), TRUE);
  EXPECT_EQ(AmtPolicyQuery(8), FALSE);
  EXPECT_EQ(AmtPolicyQuery(12), TRUE);
  // Slot 4 has no answer in the description, and the model then reports FALSE.
  EXPECT_EQ(AmtPolicyQuery(4), FALSE);
  // One call per slot: each located query was forwarded once, and the early query of slot 2 added
  // nothing.
  for (unsigned slot : {2u, 4u, 6u, 8u, 12u}) EXPECT_EQ(Model<AmtPolicyModel>().Queries(slot), 1u) << slot;
}

TEST_F(AmtTest, PolicyQueryOfAnUnknownSlotCallsNothing) {
  Boot({{"policy", {{"answers", {{"2", true}}}}}});
  ASSERT_TRUE(AmtPolicyLocate());
  for (UINTN slot : {0u, 1u, 3u, 5u, 11u, 13u, 1000u}) EXPECT_EQ(AmtPolicyQuery(slot), FALSE) << slot;
  // FALSE alone could also be the model's own answer, so the counters of all its slots must still
  // be zero.
  for (unsigned slot = 0; slot < AmtPolicyModel::kSlots; ++slot) EXPECT_EQ(Model<AmtPolicyModel>().Queries(slot), 0u);
}

TEST_F(AmtTest, PolicyForgottenAnswersFalseUntilLocatedAgain) {
  Boot({{"policy", {{"answers", {{"9", true}}}}}});
  ASSERT_TRUE(AmtPolicyLocate());
  // Forgetting drops only the located pointer. The policy stays installed, which is why the second
  // locate succeeds.
  AmtPolicyForget();
  EXPECT_FALSE(AmtPolicyPresent());
  EXPECT_EQ(AmtPolicyQuery(9), FALSE);
  ASSERT_TRUE(AmtPolicyLocate());
  EXPECT_EQ(AmtPolicyQuery(9), TRUE);
}

// ---- ME interface -------------------------------------------------------------

struct ReadinessCase {
  const char *name;
  json me;  // null: no ME interface
  bool ready;
};

// Combines the AmtTest fixture, which supplies Boot, with a parameter, so that each case boots its
// own platform.
class MeReadinessTest : public AmtTest, public ::testing::WithParamInterface<ReadinessCase> {};

TEST_P(MeReadinessTest, ReadyOnlyInNormalModeWithNoStatusBitBesides0x180) {
  const ReadinessCase &c = GetParam();
  json amt = json::object();
  // A null description leaves the key out, so no interface exists. An empty object is different:
  // it gives an interface with the model's defaults, which is the "normal" case.
  if (!c.me.is_null()) amt["me_interface"] = c.me;
  Boot(amt);
  EXPECT_EQ(MeReadyForMessage(), c.ready ? TRUE : FALSE);
}

// 0x180 is bits 7 and 8, which do not count against readiness. 0x181 adds bit 0 and 0x200 is bit
// 9, and either one makes the ME not ready. A failing mode or status query also counts as not
// ready.
INSTANTIATE_TEST_SUITE_P(
    Cases, MeReadinessTest,
    ::testing::Values(ReadinessCase{"normal", json::object(), true},
                      ReadinessCase{"ignored_bits", {{"status", "0x180"}}, true},
                      ReadinessCase{"status_bit_0", {{"status", "0x181"}}, false},
                      ReadinessCase{"status_bit_9", {{"status", "0x200"}}, false},
                      ReadinessCase{"mode_1", {{"mode", 1u}}, false},
                      ReadinessCase{"mode_query_fails", {{"mode_query_status", "EFI_DEVICE_ERROR"}}, false},
                      ReadinessCase{"status_query_fails", {{"status_query_status", "EFI_NOT_READY"}}, false},
                      ReadinessCase{"no_me", json(nullptr), false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(AmtTest, MeSendAddressesTheAsfClient) {
  // The send is made to fail so that the test sees both sides: the status comes back to the caller
  // unchanged, and the model still records the message with its addresses.
  Boot({{"me_interface", {{"send_status", "EFI_DEVICE_ERROR"}}}});
  const UINT8 message[] = {0x02, 0x02, 0x14, 0x10};
  EXPECT_EQ(MeSend(message, sizeof message), EFI_DEVICE_ERROR);
  const auto &sent = Model<hostsim::MeInterfaceModel>().Messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].device, 0u);
  EXPECT_EQ(sent[0].host_address, 1u);
  EXPECT_EQ(sent[0].me_address, 2u);
  EXPECT_EQ(sent[0].bytes, std::vector<uint8_t>(message, message + 4));
}

TEST_F(AmtTest, MeCallsWithoutAnMeInterface) {
  Boot(json::object());
  const UINT8 message[] = {0x02};
  EXPECT_EQ(MeSend(message, sizeof message), EFI_NOT_FOUND);
  // The preset 3 shows whether the query writes its output; without an interface it must stay as
  // the caller left it.
  UINT32 mode = 3;
  EXPECT_EQ(MeModeQuery(&mode), EFI_NOT_FOUND);
  EXPECT_EQ(mode, 3u);
  // There is no interface here either, so this status instead of EFI_NOT_FOUND shows that the null
  // argument is checked first.
  EXPECT_EQ(MeModeQuery(nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(AmtTest, MeModeQueryLeavesThePresetOnFailure) {
  // The model's mode 5 differs from the preset 3, so a value copied out despite the failing status
  // would show up below.
  Boot({{"me_interface", {{"mode", 5u}, {"mode_query_status", "EFI_TIMEOUT"}}}});
  UINT32 mode = 3;
  EXPECT_EQ(MeModeQuery(&mode), EFI_TIMEOUT);
  EXPECT_EQ(mode, 3u);
}

// ---- MEBx -------------------------------------------------------------------------

TEST_F(AmtTest, MebxCallsSlotsZeroAndFiveOnly) {
  // The two entry points return different statuses, so a call that reached the wrong one would be
  // noticed.
  Boot({{"mebx", {{"prepare_status", "EFI_SUCCESS"}, {"launch_status", "EFI_ABORTED"}}}});
  EXPECT_EQ(MebxCall(MEBX_SLOT_LAUNCH), EFI_ABORTED);
  EXPECT_EQ(MebxCall(MEBX_SLOT_PREPARE_MANAGEMENT_APPLICATION), EFI_SUCCESS);
  EXPECT_EQ(MebxCall(1), EFI_INVALID_PARAMETER);
  // Counted after the call with slot 1: the refused slot reached neither function.
  EXPECT_EQ(Model<hostsim::MebxModel>().Launches(), 1u);
  EXPECT_EQ(Model<hostsim::MebxModel>().Prepares(), 1u);
}

TEST_F(AmtTest, MebxCallWithoutMebx) {
  Boot(json::object());
  EXPECT_EQ(MebxCall(MEBX_SLOT_LAUNCH), EFI_NOT_FOUND);
}

// ---- AMT configuration block: the walk ----------------------------------------------

constexpr EFI_GUID kOtherBlock = EFI_GUID_INIT(0x11111111, 0x2222, 0x3333, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB);

// Has no bounds check, so both bytes at the offset must lie inside the table.
void Put16(std::vector<uint8_t> &t, size_t at, uint16_t v) {
  t[at] = static_cast<uint8_t>(v);
  t[at + 1] = static_cast<uint8_t>(v >> 8);
}

struct WalkCase {
  const char *name;
  std::vector<uint8_t> table;  // exactly these bytes on the heap: a read past them is caught
  EFI_STATUS status;
  size_t block_offset;  // of the AMT block when found
};

// An 8-byte other block, then the AMT block at 36 + 32.
std::vector<uint8_t> TwoBlocks() {
  // The table header takes 36 bytes and each block starts with a 24-byte header, so the first
  // block takes 24 + 8 = 32 bytes and the AMT block begins at 68.
  return AmtConfigBlockModel::BuildTable(
      {{kOtherBlock, std::vector<uint8_t>(8, 0xEE)}, AmtConfigBlockModel::AmtBlock(0x10)});
}

// Starts from a well-formed table and patches single fields, low byte first: the total length at
// offset 2, the block count at 30, and the first block's length at 36 + 2. The AMT block is often
// still present behind the damage, so EFI_NOT_FOUND shows that the walk stopped because of the
// damaged field.
std::vector<WalkCase> WalkCases() {
  std::vector<WalkCase> cases;
  cases.push_back({"amt_block_second", TwoBlocks(), EFI_SUCCESS, 36 + 32});
  {
    auto t = TwoBlocks();
    // The AMT block is still in the table, but a count of zero means that no block may be looked
    // at.
    Put16(t, 30, 0);
    cases.push_back({"count_zero", t, EFI_NOT_FOUND, 0});
  }
  {
    auto t = TwoBlocks();
    Put16(t, 30, 1);
    cases.push_back({"count_stops_before_amt_block", t, EFI_NOT_FOUND, 0});
  }
  {
    auto t = AmtConfigBlockModel::BuildTable({{kOtherBlock, {}}});
    // The only block ends at 36 + 24 = 60, the end of the table, while the count promises 499
    // more. The total length has to stop the walk.
    Put16(t, 30, 500);
    cases.push_back({"count_runs_past_total", t, EFI_NOT_FOUND, 0});
  }
  {
    auto t = TwoBlocks();
    // A length of zero would not move the walk on to the next block.
    Put16(t, 36 + 2, 0);
    cases.push_back({"block_length_zero", t, EFI_NOT_FOUND, 0});
  }
  {
    auto t = TwoBlocks();
    // One byte less than the 24-byte block header; stepping by it would land inside the block
    // itself.
    Put16(t, 36 + 2, 23);
    cases.push_back({"block_length_below_header", t, EFI_NOT_FOUND, 0});
  }
  {
    auto t = TwoBlocks();
    // 0xFFF0 is 65520 bytes, so the step to the next block would leave the table.
    Put16(t, 36 + 2, 0xFFF0);
    cases.push_back({"block_runs_past_total", t, EFI_NOT_FOUND, 0});
  }
  {
    // The AMT block's header fits, its flags word does not.
    auto t = TwoBlocks();
    t.resize(t.size() - 4);
    // The total length follows the shortened vector, while the AMT block's own length still
    // includes the four bytes cut off.
    Put16(t, 2, static_cast<uint16_t>(t.size()));
    cases.push_back({"amt_flags_past_total", t, EFI_NOT_FOUND, 0});
  }
  {
    // Total length cut inside the second block's header.
    auto t = TwoBlocks();
    // Leaves 10 of the 24 header bytes of the second block.
    t.resize(36 + 32 + 10);
    Put16(t, 2, static_cast<uint16_t>(t.size()));
    cases.push_back({"header_past_total", t, EFI_NOT_FOUND, 0});
  }
  {
    // Named as the AMT block but too short for the flags word, then a real one.
    auto t = AmtConfigBlockModel::BuildTable({{gAmtConfigBlockGuid, {}}, AmtConfigBlockModel::AmtBlock(0x10)});
    // The first block is a bare 24-byte header, so the one that counts starts at 60. A matching
    // GUID that is too short must not end the search.
    cases.push_back({"short_amt_block_passed_over", t, EFI_SUCCESS, 36 + 24});
  }
  {
    auto t = std::vector<uint8_t>(36, 0);
    // A total of 20 is less than the 36-byte table header, so the three blocks of the count cannot
    // be inside it.
    Put16(t, 2, 20);
    Put16(t, 30, 3);
    cases.push_back({"total_below_header", t, EFI_NOT_FOUND, 0});
  }
  return cases;
}

class ConfigBlockWalkTest : public ::testing::TestWithParam<WalkCase> {};

TEST_P(ConfigBlockWalkTest, StaysInsideTheTotalLength) {
  const WalkCase &c = GetParam();
  std::unique_ptr<uint8_t[]> table(new uint8_t[c.table.size()]);
  std::memcpy(table.get(), c.table.data(), c.table.size());
  // Starts as a non-null pointer so that the failing cases prove the function clears its output.
  UINT8 *block = reinterpret_cast<UINT8 *>(1);
  EXPECT_EQ(FindAmtConfigBlockInTable(table.get(), &block), c.status);
  if (c.status == EFI_SUCCESS) {
    EXPECT_EQ(block, table.get() + c.block_offset);
  } else {
    EXPECT_EQ(block, nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Tables, ConfigBlockWalkTest, ::testing::ValuesIn(WalkCases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ConfigBlockWalk, RefusesNullArguments) {
  UINT8 *block = nullptr;
  // A null table gives the same status as a missing protocol, while a null output is the caller's
  // error.
  EXPECT_EQ(FindAmtConfigBlockInTable(nullptr, &block), EFI_UNSUPPORTED);
  auto t = TwoBlocks();
  EXPECT_EQ(FindAmtConfigBlockInTable(t.data(), nullptr), EFI_INVALID_PARAMETER);
}

// ---- AMT configuration block: the protocol and the flags -------------------------------

TEST_F(AmtTest, ConfigBlockMissingProtocolIsUnsupported) {
  Boot(json::object());
  UINT8 *block = nullptr;
  EXPECT_EQ(FindAmtConfigBlock(&block), EFI_UNSUPPORTED);
  // The preset value shows that a failed read leaves the caller's flags alone.
  UINT32 flags = 0xABCD;
  EXPECT_FALSE(AmtConfigFlags(&flags));
  EXPECT_EQ(flags, 0xABCDu);
  AmtConfigFlagsUpdate(0, AMT_CONFIG_REMOTE_ASSISTANCE_REQUEST);  // nothing to write
}

TEST_F(AmtTest, ConfigBlockHostileTableIsNotFound) {
  auto t = TwoBlocks();
  Put16(t, 36 + 2, 0);
  std::string hex;
  // Writes each byte as two hex digits, high half first, the form in which the description takes a
  // raw table.
  for (uint8_t b : t) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
  Boot({{"config_block", {{"raw", hex}}}});
  UINT8 *block = nullptr;
  EXPECT_EQ(FindAmtConfigBlock(&block), EFI_NOT_FOUND);
  EXPECT_EQ(block, nullptr);
}

TEST_F(AmtTest, ConfigBlockAddressIsKeptOnceFound) {
  Boot({{"config_block", {{"flags", "0x10"}}}});
  UINT8 *first = nullptr;
  ASSERT_EQ(FindAmtConfigBlock(&first), EFI_SUCCESS);
  // The AMT block is the only one here, so it follows the 36-byte table header directly.
  EXPECT_EQ(first, Model<AmtConfigBlockModel>().Table() + 36);
  // The table's protocol goes away: the kept address still serves.
  auto &db = Model<hostsim::ProtocolDb>();
  auto handles = db.HandlesWith(gAmtConfigBlockTableProtocolGuid);
  // With a single handle, the uninstall below removes the last instance, and a new look-up of the
  // protocol would find nothing.
  ASSERT_EQ(handles.size(), 1u);
  ASSERT_EQ(db.Uninstall(handles[0], &gAmtConfigBlockTableProtocolGuid,
                         db.InterfaceOf(handles[0], gAmtConfigBlockTableProtocolGuid)),
            EFI_SUCCESS);
  UINT8 *again = nullptr;
  EXPECT_EQ(FindAmtConfigBlock(&again), EFI_SUCCESS);
  EXPECT_EQ(again, first);
}

TEST_F(AmtTest, ConfigFlagsUpdateClearsThenSetsAndKeepsOtherBits) {
  Boot({{"config_block", {{"flags", "0xF0000818"}}}});
  UINT32 flags = 0;
  ASSERT_TRUE(AmtConfigFlags(&flags));
  EXPECT_EQ(flags, 0xF0000818u);
  // The first argument is cleared, then the second is set, so a bit in both ends up set. Here
  // 0x800 goes and 0x8 stays: 0xF0000818 becomes 0xF0000018. The next call swaps them, giving
  // 0xF0000810. The top four bits belong to neither mask and must survive.
  AmtConfigFlagsUpdate(AMT_CONFIG_MEBX_LAUNCHED | AMT_CONFIG_REMOTE_ASSISTANCE_REQUEST, AMT_CONFIG_REMOTE_ASSISTANCE_REQUEST);
  EXPECT_EQ(Model<AmtConfigBlockModel>().Flags(), 0xF0000018u);
  AmtConfigFlagsUpdate(AMT_CONFIG_REMOTE_ASSISTANCE_REQUEST, AMT_CONFIG_MEBX_LAUNCHED);
  EXPECT_EQ(Model<AmtConfigBlockModel>().Flags(), 0xF0000810u);
}

// ---- AMT platform data --------------------------------------------------------------------

TEST_F(AmtTest, PlatformDataIsFoundWithItsSize) {
  Boot({{"platform_data", {{"flags", 6u}, {"os_watchdog_timeout", "0x1234"}}}});
  const UINT8 *data = nullptr;
  UINTN size = 0;
  ASSERT_EQ(GetAmtPlatformData(&data, &size), EFI_SUCCESS);
  // Asserted rather than expected, because the lines below index up to byte 33 of the data.
  ASSERT_GE(size, 36u);
  EXPECT_EQ(data[28], 6);
  // The OS watchdog timeout is stored low byte first: 0x1234 gives 0x34, then 0x12.
  EXPECT_EQ(data[32], 0x34);
  EXPECT_EQ(data[33], 0x12);
}

TEST_F(AmtTest, PlatformDataShortOrMissingIsUnsupported) {
  // 28 bytes of data (32 with the HOB list's padding): the flags byte and
  // the timeouts lie past it.
  Boot({{"platform_data", {{"data", std::string(56, '7')}}}});
  // Both outputs start with values that are neither null nor zero, so the checks below prove that
  // a refusal resets them.
  const UINT8 *data = reinterpret_cast<const UINT8 *>(1);
  UINTN size = 99;
  EXPECT_EQ(GetAmtPlatformData(&data, &size), EFI_UNSUPPORTED);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(GetAmtPlatformData(nullptr, &size), EFI_INVALID_PARAMETER);
}

TEST_F(AmtTest, PlatformDataMissing) {
  Boot(json::object());
  const UINT8 *data = nullptr;
  UINTN size = 0;
  EXPECT_EQ(GetAmtPlatformData(&data, &size), EFI_UNSUPPORTED);
}

// ---- PCD ------------------------------------------------------------------------------------

TEST_F(AmtTest, BooleanPcdTokensThroughBothProtocols) {
  Boot(json::object());
  EXPECT_EQ(PcdGetBool(PCD_TOKEN_AMT_POLICY_QUERY10), FALSE);
  EXPECT_EQ(PcdSetBool(PCD_TOKEN_AMT_POLICY_QUERY10, TRUE), EFI_SUCCESS);
  // Reads the model's stored value directly, so a set and a get that were wrong in the same way
  // could not hide each other.
  EXPECT_EQ(Model<hostsim::Pcd>().Value(PCD_TOKEN_AMT_POLICY_QUERY10), 1u);
  EXPECT_EQ(PcdGetBool(PCD_TOKEN_AMT_POLICY_QUERY10), TRUE);

  // The same steps through the second protocol, where a token is named by its token space GUID as
  // well as its number.
  EXPECT_EQ(PcdExGetBool(&gPrebootAuthTokenSpaceGuid, PCD_TOKEN_PREBOOT_AUTH_RUNNING), FALSE);
  EXPECT_EQ(PcdExSetBool(&gPrebootAuthTokenSpaceGuid, PCD_TOKEN_PREBOOT_AUTH_RUNNING, TRUE), EFI_SUCCESS);
  EXPECT_EQ(Model<hostsim::Pcd>().ValueEx(gPrebootAuthTokenSpaceGuid, PCD_TOKEN_PREBOOT_AUTH_RUNNING), 1u);
  EXPECT_EQ(PcdExGetBool(&gPrebootAuthTokenSpaceGuid, PCD_TOKEN_PREBOOT_AUTH_RUNNING), TRUE);
  // The dynamic token of the same number is another token.
  EXPECT_EQ(PcdGetBool(PCD_TOKEN_PREBOOT_AUTH_RUNNING), FALSE);
}

}  // namespace
