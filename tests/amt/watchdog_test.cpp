// AmtWatchdogControl: the start and stop watchdog messages byte for byte,
// and every condition that keeps them from going out.
#include "amt/amt_services.h"
#include "hostsim/core/protocol_db.h"
#include "platform/amt/markers.h"
#include "tests/amt/amt_fixture.h"

namespace {

using json = nlohmann::json;

// Timeouts 300 (0x012C) and 600 (0x0258) of OpenWatchdogAmt.
const char kFirmwareStart[] = "02 12 13 10 2C 01 23 6F 00 00 10 FF FF 00 00 40 02 00 00 00";
// Besides the timeout in bytes 4 and 5 (58 02 is 0x0258, low byte first), this differs from the
// firmware message only in bytes 9 and 16, counted from zero.
const char kOsStart[] = "02 12 13 10 58 02 23 6F 00 48 10 FF FF 00 00 40 04 00 00 00";
const char kStop[] = "02 02 14 10";

// The result and the messages are separate expectations, because the control call also returns
// TRUE for a known request whose message is held back.
struct WatchdogCase {
  const char *name;
  json patch;  // merged over OpenWatchdogAmt (null removes a component)
  UINTN request;
  bool result;
  std::vector<std::string> messages;
};

class WatchdogTest : public AmtTest, public ::testing::WithParamInterface<WatchdogCase> {};

TEST_P(WatchdogTest, SendsExactlyTheExpectedMessages) {
  const WatchdogCase &c = GetParam();
  json amt = OpenWatchdogAmt();
  // The merge goes into nested objects key by key, so a patch that names only the ME mode keeps
  // the other me_interface settings of the open configuration.
  amt.merge_patch(c.patch);
  Boot(amt);
  // Boot itself must send nothing; otherwise the comparison below would include messages that the
  // control call did not cause.
  EXPECT_TRUE(MeMessages().empty());
  EXPECT_EQ(AmtWatchdogControl(c.request), c.result ? TRUE : FALSE);
  EXPECT_EQ(MeMessages(), c.messages);
}

// The OS timeout comes before the firmware timeout. Flags 7 sets bits 0 to 2, 5 clears bit 1 and 3
// clears bit 2. As a patch it replaces just these three values.
json PlatformData(unsigned flags, unsigned os, unsigned fw) {
  return {{"platform_data", {{"flags", flags}, {"os_watchdog_timeout", os}, {"firmware_watchdog_timeout", fw}}}};
}

// Only requests 0 and 5 return FALSE. Every other case returns TRUE, even when a condition holds
// the message back or the send fails. 0xFFFFFFEF sets every configuration flag except 0x10, so
// that single bit decides. A zero timeout blocks only its own start request: with the OS timeout
// at 0 the firmware watchdog still starts. 0xFFFE goes out as FE FF.
INSTANTIATE_TEST_SUITE_P(
    Cases, WatchdogTest,
    ::testing::Values(
        WatchdogCase{"start_firmware", json::object(), 1, true, {kFirmwareStart}},
        WatchdogCase{"start_os", json::object(), 4, true, {kOsStart}},
        WatchdogCase{"stop", json::object(), 2, true, {kStop}},
        WatchdogCase{"high_timeout_bytes", PlatformData(7, 0xFFFE, 0x0102), 4, true,
                     {"02 12 13 10 FE FF 23 6F 00 48 10 FF FF 00 00 40 04 00 00 00"}},
        WatchdogCase{"request_5", json::object(), 5, false, {}},
        WatchdogCase{"request_0", json::object(), 0, false, {}},
        WatchdogCase{"firmware_timeout_0", PlatformData(7, 600, 0), 1, true, {}},
        WatchdogCase{"os_timeout_0", PlatformData(7, 0, 300), 4, true, {}},
        WatchdogCase{"os_timeout_0_firmware_starts", PlatformData(7, 0, 300), 1, true, {kFirmwareStart}},
        WatchdogCase{"not_allowed_by_config_block_start", {{"config_block", {{"flags", "0xFFFFFFEF"}}}}, 1, true, {}},
        WatchdogCase{"not_allowed_by_config_block_stop", {{"config_block", {{"flags", "0xFFFFFFEF"}}}}, 2, true, {}},
        WatchdogCase{"no_config_block", {{"config_block", nullptr}}, 4, true, {}},
        WatchdogCase{"platform_flag_1_clear_start", PlatformData(5, 600, 300), 1, true, {}},
        WatchdogCase{"platform_flag_1_clear_stop", PlatformData(5, 600, 300), 2, true, {}},
        WatchdogCase{"platform_flag_2_clear_stop", PlatformData(3, 600, 300), 2, true, {}},
        WatchdogCase{"no_platform_data", {{"platform_data", nullptr}}, 2, true, {}},
        WatchdogCase{"me_not_normal_mode", {{"me_interface", {{"mode", 2u}}}}, 1, true, {}},
        WatchdogCase{"me_status_busy", {{"me_interface", {{"status", "0x1000"}}}}, 2, true, {}},
        WatchdogCase{"me_status_ignored_bits", {{"me_interface", {{"status", "0x180"}}}}, 2, true, {kStop}},
        WatchdogCase{"me_mode_query_fails", {{"me_interface", {{"mode_query_status", "EFI_DEVICE_ERROR"}}}}, 4, true, {}},
        WatchdogCase{"send_failure_still_true", {{"me_interface", {{"send_status", "EFI_DEVICE_ERROR"}}}}, 1, true,
                     {kFirmwareStart}},
        WatchdogCase{"no_policy_still_sends", {{"policy", nullptr}}, 2, true, {kStop}},
        WatchdogCase{"serial_console_marker_sends_nothing", json::object(), 3, true, {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(AmtTest, WatchdogMessagesGoToTheAsfClientAddresses) {
  Boot(OpenWatchdogAmt());
  ASSERT_EQ(AmtWatchdogControl(AMT_WATCHDOG_START_OS), TRUE);
  ASSERT_EQ(AmtWatchdogControl(AMT_WATCHDOG_STOP), TRUE);
  const auto &sent = Model<hostsim::MeInterfaceModel>().Messages();
  // Asserted because the checks after the loop index both messages: the start takes 20 bytes, the
  // stop 4.
  ASSERT_EQ(sent.size(), 2u);
  for (const auto &m : sent) {
    EXPECT_EQ(m.device, 0u);
    EXPECT_EQ(m.host_address, 1u);
    EXPECT_EQ(m.me_address, 2u);
  }
  EXPECT_EQ(sent[0].bytes.size(), 20u);
  EXPECT_EQ(sent[1].bytes.size(), 4u);
}

TEST_F(AmtTest, SerialConsoleMarkerIsInstalledOnANewHandleEachTime) {
  // An empty description is enough, because the marker request needs no ME interface,
  // configuration block or platform data.
  Boot(json::object());
  auto &db = Model<hostsim::ProtocolDb>();
  EXPECT_TRUE(db.HandlesWith(gSerialConsoleMarkerProtocolGuid).empty());
  EXPECT_EQ(AmtWatchdogControl(AMT_WATCHDOG_SERIAL_CONSOLE_MARKER), TRUE);
  EXPECT_EQ(AmtWatchdogControl(AMT_WATCHDOG_SERIAL_CONSOLE_MARKER), TRUE);
  auto handles = db.HandlesWith(gSerialConsoleMarkerProtocolGuid);
  ASSERT_EQ(handles.size(), 2u);
  // Two requests leave two handles; a second marker on the first handle would not add one.
  EXPECT_NE(handles[0], handles[1]);
  // The marker carries no interface, so its presence on a handle is all that a reader can test.
  EXPECT_EQ(db.InterfaceOf(handles[0], gSerialConsoleMarkerProtocolGuid), nullptr);
}

}  // namespace
