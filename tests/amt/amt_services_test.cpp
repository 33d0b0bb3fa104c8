// AmtServicesProtocol operations 0 to 11: the refresh and its one-time
// record load, AmtGetInfo kinds 1 to 3, the policy forwards, the remote
// console request and the boot dispatch gate.
#include <cstring>

#include "amt/amt_services.h"
#include "amt/hot_keys.h"
#include "amt_boot/asf_record.h"
#include "hostsim/amt/amt_asf_boot_options.h"
#include "hostsim/amt/amt_policy.h"
#include "hostsim/text/device_path_text.h"
#include "hostsim/amt/me_pci_function.h"
#include "hostsim/core/pool.h"
#include "platform/device_path.h"
#include "platform/firmware.h"
#include "platform/terminal.h"
#include "services/platform_services.h"
#include "support/device_path_lib.h"
#include "tests/amt/amt_fixture.h"

namespace {

using json = nlohmann::json;
using hostsim::AmtPolicyModel;
using hostsim::AsfBootOptionsModel;

const char kQvGuid[] = "FB3B9ECE-4ABA-4933-B49D-B4D67D892351";
const char kMebxSetupGuid[] = "AF013532-C828-4FBD-20AE-FEE6AFBEDD4E";

// ---- Refresh -------------------------------------------------------------------------

TEST_F(AmtTest, RefreshLoadsTheRecordOnceAndKeepsIt) {
  // An empty policy object still counts as a policy, and that presence is what the refresh needs
  // before it asks for the record. Leaving the key out gives the opposite outcome in
  // RefreshLoadsNoRecordWithoutAPolicy.
  Boot({{"policy", json::object()}, {"asf_boot_options", {{"special_command", 2u}}}});
  auto &asf = Model<AsfBootOptionsModel>();
  EXPECT_EQ(AsfBootOptionsRecordPointer(), nullptr);
  AmtRefresh();
  ASSERT_NE(AsfBootOptionsRecordPointer(), nullptr);
  // Compares addresses, not contents: the driver keeps a pointer to the model's own record and
  // makes no copy.
  EXPECT_EQ(AsfBootOptionsRecordPointer(), asf.Record().data());
  EXPECT_EQ(AmtPolicyQuery6(), FALSE);
  EXPECT_EQ(AmtInitialize(nullptr, nullptr), EFI_SUCCESS);
  // Counted after AmtRefresh, AmtPolicyQuery6 and AmtInitialize, so a load repeated by either
  // later call would raise it above 1.
  EXPECT_EQ(asf.Requests(), 1u);
}

TEST_F(AmtTest, RefreshLoadsNoRecordWithoutAPolicy) {
  Boot({{"asf_boot_options", {{"special_command", 2u}}}});
  AmtRefresh();
  EXPECT_EQ(AsfBootOptionsRecordPointer(), nullptr);
  EXPECT_EQ(Model<AsfBootOptionsModel>().Requests(), 0u);
  // EFI_NOT_FOUND means the gate stayed shut. A dispatch that ran would give its own status, such
  // as the EFI_UNSUPPORTED in BootDispatchRunsTheAsfDispatchWithPolicyAndRecord.
  EXPECT_EQ(AmtBootDispatch(), EFI_NOT_FOUND);
}

TEST_F(AmtTest, RefreshTriesAgainAfterAFailedLoadAndSkipsTheSecureBootStep) {
  Boot({{"policy", json::object()}, {"asf_boot_options", {{"special_command", 2u}, {"status", "EFI_NOT_READY"}}}});
  AmtRefresh();
  AmtRefresh();
  EXPECT_EQ(AsfBootOptionsRecordPointer(), nullptr);
  // Two refreshes give two requests: a failed load is not remembered, so the null pointer leads to
  // another attempt. Policy slot 4 stays unasked because that step comes after a successful load.
  EXPECT_EQ(Model<AsfBootOptionsModel>().Requests(), 2u);
  EXPECT_EQ(Model<AmtPolicyModel>().Queries(4), 0u);
}

TEST_F(AmtTest, ClearStateForgetsPolicyAndRecord) {
  Boot({{"policy", json::object()}, {"asf_boot_options", {{"special_command", 2u}}}});
  AmtRefresh();
  // Without a loaded record here, the null check after AmtClearState would pass even if the call
  // did nothing.
  ASSERT_NE(AsfBootOptionsRecordPointer(), nullptr);
  AmtClearState();
  EXPECT_EQ(AsfBootOptionsRecordPointer(), nullptr);
  EXPECT_FALSE(AmtPolicyPresent());
}

// ---- Boot options and dispatch -------------------------------------------------------------

TEST_F(AmtTest, BootOptionsPresentDoesNotRefresh) {
  Boot({{"policy", json::object()}, {"asf_boot_options", {{"special_command", 1u}}}});
  // Asked before any refresh, the answer is FALSE and the request count stays 0, so this operation
  // looks at state already held. The same call turns TRUE once AmtRefresh has loaded the record.
  EXPECT_EQ(AmtBootOptionsPresent(), FALSE);
  EXPECT_EQ(Model<AsfBootOptionsModel>().Requests(), 0u);
  AmtRefresh();
  EXPECT_EQ(AmtBootOptionsPresent(), TRUE);
}

TEST_F(AmtTest, BootOptionsPresentNeedsTheSubCommand) {
  // The record is spelled out as raw bytes instead of being built from special_command. It loads
  // like any other, so the FALSE below comes from its contents and not from a missing pointer.
  Boot({{"policy", json::object()}, {"asf_boot_options", {{"record", "00 10 00 00 11 BE 01 00 00 00 00 00 00"}}}});
  AmtRefresh();
  ASSERT_NE(AsfBootOptionsRecordPointer(), nullptr);
  EXPECT_EQ(AmtBootOptionsPresent(), FALSE);
}

TEST_F(AmtTest, BootDispatchRunsTheAsfDispatchWithPolicyAndRecord) {
  // A forced diagnostic boot is a request the ASF dispatch does not carry out.
  Boot({{"policy", json::object()}, {"asf_boot_options", {{"special_command", 4u}}}});
  EXPECT_EQ(AmtBootDispatch(), EFI_UNSUPPORTED);
}

TEST_F(AmtTest, BootDispatchWithoutARecordIsNotFound) {
  Boot({{"policy", json::object()}});
  EXPECT_EQ(AmtBootDispatch(), EFI_NOT_FOUND);
}

// ---- Policy forwards ---------------------------------------------------------------------------

TEST_F(AmtTest, OperationsFourToNineForwardTheirQueries) {
  // The answers are keyed by policy slot number and are mixed, so a forward that returned a
  // constant would fail. The counts below add that each listed slot was asked exactly once, with
  // no repeated query behind a result.
  Boot(json::parse(R"({"policy": {"answers": {"2": true, "6": false, "7": true, "8": false, "9": true, "10": true}}})"));
  EXPECT_EQ(AmtRedirectionRequested(), TRUE);
  EXPECT_EQ(AmtPolicyQuery6(), FALSE);
  EXPECT_EQ(AmtPolicyQuery7(), TRUE);
  EXPECT_EQ(AmtPolicyQuery8(), FALSE);
  EXPECT_EQ(AmtPolicyQuery9(), TRUE);
  EXPECT_EQ(AmtPolicyQuery10(), TRUE);
  for (unsigned slot : {2u, 6u, 7u, 8u, 9u, 10u}) EXPECT_EQ(Model<AmtPolicyModel>().Queries(slot), 1u) << slot;
}

TEST_F(AmtTest, OperationsAnswerFalseWithoutAPolicy) {
  Boot(json::object());
  EXPECT_EQ(AmtRedirectionRequested(), FALSE);
  EXPECT_EQ(AmtPolicyQuery6(), FALSE);
  EXPECT_EQ(AmtPolicyQuery10(), FALSE);
  EXPECT_EQ(RemoteConsoleRequested(), FALSE);
}

TEST_F(AmtTest, TableHoldsTheOperationsInSlotOrder) {
  Boot(json::object());
  AmtServicesProtocol *table = AmtServicesInterface();
  ASSERT_NE(table, nullptr);
  // Two calls return the same table, and the last check finds it is no live pool block. Callers
  // share one table and must not free it.
  EXPECT_EQ(table, AmtServicesInterface());
  EXPECT_EQ(table->AmtInitialize, &AmtInitialize);
  EXPECT_EQ(table->AmtGetInfo, &AmtGetInfo);
  EXPECT_EQ(table->AmtWatchdogControl, &AmtWatchdogControl);
  EXPECT_EQ(table->AmtBootOptionsPresent, &AmtBootOptionsPresent);
  EXPECT_EQ(table->AmtRedirectionRequested, &AmtRedirectionRequested);
  EXPECT_EQ(table->AmtPolicyQuery6, &AmtPolicyQuery6);
  EXPECT_EQ(table->AmtPolicyQuery10, &AmtPolicyQuery10);
  EXPECT_EQ(table->RemoteConsoleRequested, &RemoteConsoleRequested);
  EXPECT_EQ(table->AmtBootDispatch, &AmtBootDispatch);
  EXPECT_EQ(table->HotKeyGetPrompt, &HotKeyGetPrompt);
  EXPECT_EQ(table->HotKeyHandle, &HotKeyHandle);
  EXPECT_EQ(table->HotKeyGetList, &HotKeyGetList);
  EXPECT_FALSE(P().Get<hostsim::Pool>().IsLive(table));
}

// ---- AmtGetInfo kind 1: the terminal path ------------------------------------------------------

struct TerminalCase {
  // Becomes the suffix of the generated test name, so it may hold only letters, digits and
  // underscores and must be unique within the suite.
  const char *name;
  // No value means the variable is not created at all, which is a different case from a variable
  // that is present but too short.
  std::optional<std::string> me_options;  // hex data
  bool vt100plus;
};

class TerminalPathTest : public AmtTest, public ::testing::WithParamInterface<TerminalCase> {};

TEST_P(TerminalPathTest, ChoosesTheTerminalTypeByMeOptions) {
  const TerminalCase &c = GetParam();
  json variables = json::array();
  if (c.me_options) variables.push_back({{"name", "MeOptions"}, {"guid", kQvGuid}, {"data", *c.me_options}});
  Boot(json::object(), variables);
  EFI_DEVICE_PATH_PROTOCOL *path = nullptr;
  ASSERT_EQ(AmtGetInfo(AMT_INFO_TERMINAL_DEVICE_PATH, &path), TRUE);
  ASSERT_NE(path, nullptr);
  // The 256 bounds the walk over the path. The first three nodes are the same in both variants,
  // and only the last one depends on MeOptions.
  EXPECT_EQ(hostsim::DevicePathToText(path, 256),
            std::string("PciRoot(0x0)/Pci(0x16,0x3)/Uart(115200,8,N,1)/") + (c.vt100plus ? "VenVt100Plus()" : "VenPcAnsi()"));
  // Static: not a pool block the caller would have to free.
  EXPECT_FALSE(P().Get<hostsim::Pool>().IsLive(path));
}

// Builds the hex text of a zeroed variable with byte 1 set. Byte 1 occupies characters 2 and 3, so
// its low digit is hex[3]: size 2 and terminal 2 give "0002". The terminal value must be 0 to 9,
// and with size 1 it is ignored because there is no byte 1.
std::string MeOptionsBytes(size_t size, uint8_t terminal) {
  std::string hex(size * 2, '0');
  if (size > 1) hex[3] = static_cast<char>('0' + terminal);
  return hex;
}

// The sizes mark the limits of the read. Two bytes are enough to reach byte 1, one byte leaves it
// zero, and 43 bytes exceed the 42 that are accepted, so the PC-ANSI default applies although byte
// 1 is set.
INSTANTIATE_TEST_SUITE_P(Cases, TerminalPathTest,
                         ::testing::Values(TerminalCase{"missing", std::nullopt, false},
                                           TerminalCase{"byte1_zero", MeOptionsBytes(42, 0), false},
                                           TerminalCase{"byte1_set", MeOptionsBytes(42, 1), true},
                                           TerminalCase{"short_variable_byte1_set", MeOptionsBytes(2, 2), true},
                                           TerminalCase{"one_byte_variable", MeOptionsBytes(1, 0), false},
                                           TerminalCase{"longer_than_42_bytes", MeOptionsBytes(43, 1), false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(AmtTest, TerminalPathsAreWellFormed) {
  Boot(json::object());
  EFI_DEVICE_PATH_PROTOCOL *path = nullptr;
  ASSERT_EQ(AmtGetInfo(AMT_INFO_TERMINAL_DEVICE_PATH, &path), TRUE);
  EXPECT_TRUE(DevicePathIsValid(path, 256));
  // The terms are the ACPI, PCI, UART, vendor and end nodes in path order, 61 bytes together. A
  // wrong length field in one node would change the sum or make the path invalid.
  EXPECT_EQ(DevicePathSize(path), 12u + 6u + 19u + 20u + 4u);
}

// ---- AmtGetInfo kind 2: the boot options mask ------------------------------------------------------

TEST_F(AmtTest, BootOptionsMaskIsCopiedFromTheRecord) {
  // The two bytes of 0xA55A differ, so a swapped copy would show up as 0x5AA5.
  Boot({{"policy", json::object()}, {"asf_boot_options", {{"boot_options", "0xA55A"}}}});
  UINT16 mask = 0;
  EXPECT_EQ(AmtGetInfo(AMT_INFO_BOOT_OPTIONS, &mask), TRUE);
  EXPECT_EQ(mask, 0xA55A);
}

TEST_F(AmtTest, BootOptionsMaskWithoutARecordCopiesNothing) {
  Boot({{"asf_boot_options", {{"boot_options", "0xA55A"}}}});
  // A marker value: it must survive, because without a policy no record is loaded and the caller's
  // variable is left alone.
  UINT16 mask = 0xBEEF;
  EXPECT_EQ(AmtGetInfo(AMT_INFO_BOOT_OPTIONS, &mask), FALSE);
  EXPECT_EQ(mask, 0xBEEF);
}

// ---- AmtGetInfo kind 3: the serial-over-LAN controller ------------------------------------------------

TEST_F(AmtTest, SolControllerIsDevice16Function3Only) {
  // Entries 0 and 3 match on device and function, and the bus number plays no part. Entries 1 and
  // 2 each miss one of the two numbers. Entry 4 would match, but its location query fails, which
  // counts as no.
  Boot({{"pci_functions", json::array({{{"device", "0x16"}, {"function", 3u}},
                                       {{"device", "0x16"}, {"function", 2u}},
                                       {{"device", "0x1F"}, {"function", 3u}},
                                       {{"bus", 2u}, {"device", "0x16"}, {"function", 3u}},
                                       {{"bus", 3u}, {"device", "0x16"}, {"function", 3u},
                                        {"location_status", "EFI_DEVICE_ERROR"}}})}});
  const auto &handles = Model<hostsim::MePciFunctions>().Handles();
  ASSERT_EQ(handles.size(), 5u);
  const UINTN expected[] = {1, 0, 0, 1, 0};
  for (size_t i = 0; i < handles.size(); ++i) {
    // The data argument works in both directions: the handle goes in and the 0 or 1 answer
    // overwrites it. The TRUE result says that the question was answered, not that the controller
    // matched.
    UINTN data = reinterpret_cast<UINTN>(handles[i]);
    EXPECT_EQ(AmtGetInfo(AMT_INFO_IS_SOL_CONTROLLER, &data), TRUE) << i;
    EXPECT_EQ(data, expected[i]) << i;
  }
  // A handle without PCI I/O.
  UINTN data = reinterpret_cast<UINTN>(ImageHandle());
  EXPECT_EQ(AmtGetInfo(AMT_INFO_IS_SOL_CONTROLLER, &data), TRUE);
  EXPECT_EQ(data, 0u);
}

TEST_F(AmtTest, GetInfoOfAnotherKindWritesNothing) {
  Boot(json::object());
  UINTN data = 0x1234;
  // These kinds lie just below, just above and far beyond the valid range of 1 to 3. The final
  // check uses a valid kind with a null data pointer, which is refused as well.
  for (UINTN kind : {0u, 4u, 99u}) {
    EXPECT_EQ(AmtGetInfo(kind, &data), FALSE) << kind;
    EXPECT_EQ(data, 0x1234u);
  }
  EXPECT_EQ(AmtGetInfo(AMT_INFO_TERMINAL_DEVICE_PATH, nullptr), FALSE);
}

// ---- RemoteConsoleRequested ---------------------------------------------------------------------------

struct RemoteConsoleCase {
  const char *name;
  bool query12;
  std::optional<std::string> setup;  // "MeBiosExtensionSetup" hex data
  bool requested;
};

// Produces the hex text of a zeroed variable with byte 10 set when the size reaches it. Size 11
// with 0x01 gives twenty zeros followed by "01"; size 10 leaves the argument unused.
std::string SetupBytes(size_t size, uint8_t byte10) {
  std::vector<uint8_t> b(size, 0);
  if (size > 10) b[10] = byte10;
  std::string hex;
  for (uint8_t x : b) hex += "0123456789abcdef"[x >> 4], hex += "0123456789abcdef"[x & 15];
  return hex;
}

class RemoteConsoleTest : public AmtTest, public ::testing::WithParamInterface<RemoteConsoleCase> {};

TEST_P(RemoteConsoleTest, HonoursTheRequestByTheMebxSetupBit) {
  const RemoteConsoleCase &c = GetParam();
  json variables = json::array();
  if (c.setup) variables.push_back({{"name", "MeBiosExtensionSetup"}, {"guid", kMebxSetupGuid}, {"data", *c.setup}});
  Boot({{"policy", {{"answers", {{"12", c.query12}}}}}}, variables);
  EXPECT_EQ(RemoteConsoleRequested(), c.requested ? TRUE : FALSE);
  // The gate must agree with the published operation, so both are held to the same expectation.
  EXPECT_EQ(RemoteConsoleGate(), c.requested ? TRUE : FALSE);
}

// Bit 0 of byte 10 decides, so 0xFE refuses. A missing variable, or one of 27 bytes that exceeds
// the 26-byte limit, leaves the request standing. A 10-byte variable is read, but its absent byte
// 10 counts as zero and refuses. Without the policy's request the setup bit alone grants nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, RemoteConsoleTest,
    ::testing::Values(RemoteConsoleCase{"no_request_no_setup", false, std::nullopt, false},
                      RemoteConsoleCase{"request_no_setup", true, std::nullopt, true},
                      RemoteConsoleCase{"request_allowed", true, SetupBytes(26, 0x01), true},
                      RemoteConsoleCase{"request_not_allowed", true, SetupBytes(26, 0x00), false},
                      RemoteConsoleCase{"request_other_bits_only", true, SetupBytes(26, 0xFE), false},
                      RemoteConsoleCase{"no_request_allowed", false, SetupBytes(26, 0x01), false},
                      RemoteConsoleCase{"request_setup_too_long", true, SetupBytes(27, 0x00), true},
                      RemoteConsoleCase{"request_setup_shorter_allowed", true, SetupBytes(11, 0x01), true},
                      RemoteConsoleCase{"request_setup_too_short_for_byte_10", true, SetupBytes(10, 0x00), false}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
