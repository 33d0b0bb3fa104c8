// The secure boot switch around a redirection boot, as AmtRefresh runs it
// right after the first load of the ASF boot options.
#include <optional>

#include "amt/amt_services.h"
#include "amt_boot/asf_record.h"
#include "amt_boot/secure_boot.h"
#include "hostsim/amt/amt_policy.h"
#include "hostsim/core/variables.h"
#include "platform/amt/oem_variables.h"
#include "services/platform_services.h"
#include "tests/amt/amt_fixture.h"

namespace {

using json = nlohmann::json;

// The platform description takes GUIDs as text, while the checks look the variables up by the
// driver's own GUID constants. Both must name the same variable, or the driver would not find what
// the test stored.
const char kSecureBootEnableGuid[] = "F0A30BC7-AF08-4556-99C4-001009C93A44";
const char kRestoreBootSettingsGuid[] = "118B3C6F-98D6-4D05-96B2-90E4CBB74034";

struct SecureBootCase {
  // Also becomes the suffix of the test's name, so it must be unique and consist of letters,
  // digits and underscores.
  const char *name;
  // The answer to policy query 2, the redirection request.
  bool redirection;
  // The answer to policy query 4. When it is true, secure boot stays on, or is switched back on,
  // even though redirection is requested.
  bool keep;
  std::optional<std::string> secure_boot;  // hex data, nullopt: absent
  // Hex data of RestoreBootSettings, which records that secure boot was switched off for a
  // redirection and has to be restored later.
  std::optional<std::string> marker;
  bool reset;
  std::optional<std::vector<uint8_t>> secure_boot_after;  // nullopt: absent
  std::optional<std::vector<uint8_t>> marker_after;
  uint64_t failing_write = 0;  // the step's n-th non-volatile write fails (EFI_DEVICE_ERROR); 0: none
};

class SecureBootTest : public AmtTest, public ::testing::WithParamInterface<SecureBootCase> {};

// One transition goes from on to off and leaves a marker, for a redirection request without keep.
// The other goes from off to on and removes the marker, once the request is gone or keep is set.
// Each ends in a cold reset, and every other starting state must let AmtRefresh return.
TEST_P(SecureBootTest, SwitchesAndResetsOnlyOnItsTwoTransitions) {
  const SecureBootCase &c = GetParam();
  json variables = json::array();
  // Boot-service access only: the switch is written back with these attributes.
  if (c.secure_boot)
    variables.push_back({{"name", "SecureBootEnable"}, {"guid", kSecureBootEnableGuid}, {"attributes", "NV+BS"},
                         {"data", *c.secure_boot}});
  if (c.marker)
    variables.push_back({{"name", "RestoreBootSettings"}, {"guid", kRestoreBootSettingsGuid}, {"attributes", "NV+BS"},
                         {"data", *c.marker}});
  Boot({{"policy", {{"answers", {{"2", c.redirection}, {"4", c.keep}}}}},
        {"asf_boot_options", {{"special_command", 0u}}}},
       variables);

  // The model counts write attempts from its start, so the attempts already made are added. With 5
  // made so far, a failing_write of 2 arms attempt 7. This has to happen after Boot and before
  // AmtRefresh, or the count would not refer to the step's own writes.
  if (c.failing_write != 0) {
    auto &vars = P().Get<hostsim::Variables>();
    vars.FailNonVolatileWrite(vars.NonVolatileWriteAttempts() + c.failing_write);
  }
  bool reset = false;
  // A simulated reset leaves the driver as an exception. Catching it here lets the test go on to
  // inspect the variables as the next boot would find them.
  try {
    AmtRefresh();
  } catch (const hostsim::BootEnded &end) {
    reset = true;
    EXPECT_EQ(end.reason, hostsim::BootEnded::Reason::Reset);
    EXPECT_EQ(end.reset_type, EfiResetCold);
  }
  EXPECT_EQ(reset, c.reset);

  const auto *sb = Record(u"SecureBootEnable", gSecureBootEnableVendorGuid);
  // Presence is compared first, and the contents only when the variable both exists and is
  // expected, because a failed EXPECT does not stop the test before a null record would be read.
  EXPECT_EQ(sb != nullptr, c.secure_boot_after.has_value());
  if (sb && c.secure_boot_after) {
    EXPECT_EQ(sb->data, *c.secure_boot_after);
    EXPECT_EQ(sb->attributes, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS);
  }
  const auto *marker = Record(u"RestoreBootSettings", gRestoreBootSettingsVendorGuid);
  EXPECT_EQ(marker != nullptr, c.marker_after.has_value());
  if (marker && c.marker_after) {
    EXPECT_EQ(marker->data, *c.marker_after);
    EXPECT_EQ(marker->attributes, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS);
  }
}

using B = std::vector<uint8_t>;

// The rows chain into boots: the first ends with the switch at 0 and the marker at 1, which is
// where both the redirection that goes ahead and the two restores begin. In switch_write_fails the
// marker is write 1 and succeeds, and the switch is write 2 and fails, so the expected absence of
// a marker means that the step has taken it back.
INSTANTIATE_TEST_SUITE_P(
    Cases, SecureBootTest,
    ::testing::Values(
        SecureBootCase{"switch_off_for_redirection", true, false, "01", std::nullopt, true, B{0}, B{1}},
        SecureBootCase{"keep_leaves_secure_boot_on", true, true, "01", std::nullopt, false, B{1}, std::nullopt},
        SecureBootCase{"no_redirection_normal", false, false, "01", std::nullopt, false, B{1}, std::nullopt},
        SecureBootCase{"switched_off_redirection_goes_ahead", true, false, "00", "01", false, B{0}, B{1}},
        SecureBootCase{"restore_when_request_gone", false, false, "00", "01", true, B{1}, std::nullopt},
        SecureBootCase{"restore_when_keep", true, true, "00", "01", true, B{1}, std::nullopt},
        // A marker while secure boot is on (a switch or a restore the power
        // cut short) is false: it goes, and a redirection request switches off.
        SecureBootCase{"false_marker_goes", false, false, "01", "01", false, B{1}, std::nullopt},
        SecureBootCase{"false_marker_then_switch_off", true, false, "01", "01", true, B{0}, B{1}},
        // The marker is written before the switch: when either write fails
        // secure boot stays on, without a marker and without a reset.
        SecureBootCase{"marker_write_fails", true, false, "01", std::nullopt, false, B{1}, std::nullopt, 1},
        SecureBootCase{"switch_write_fails", true, false, "01", std::nullopt, false, B{1}, std::nullopt, 2},
        SecureBootCase{"marker_0_changes_nothing", false, false, "00", "00", false, B{0}, B{0}},
        SecureBootCase{"setup_switched_off_left_alone", true, false, "00", std::nullopt, false, B{0}, std::nullopt},
        SecureBootCase{"marker_of_wrong_size_is_no_marker", false, false, "00", "0100", false, B{0}, B{1, 0}},
        SecureBootCase{"missing_switch_disables_the_step", true, false, std::nullopt, std::nullopt, false,
                       std::nullopt, std::nullopt},
        SecureBootCase{"switch_of_wrong_size_disables_the_step", true, false, "0100", std::nullopt, false, B{1, 0},
                       std::nullopt}),
    [](const auto &info) { return std::string(info.param.name); });

// Keep is set, so the step leaves secure boot on and AmtRefresh returns without a reset. The
// number of times query 4 is asked then shows how often the step ran.
TEST_F(AmtTest, SecureBootStepRunsOnceAfterTheFirstLoad) {
  Boot({{"policy", {{"answers", {{"2", true}, {"4", true}}}}}, {"asf_boot_options", {{"special_command", 0u}}}},
       json::array({{{"name", "SecureBootEnable"}, {"guid", kSecureBootEnableGuid}, {"data", "01"}}}));
  auto &policy = Model<hostsim::AmtPolicyModel>();
  AmtRefresh();
  EXPECT_EQ(policy.Queries(4), 1u);
  AmtRefresh();
  // The request still stands after the second refresh, so the unchanged query count is not due to
  // the request having gone.
  EXPECT_EQ(AmtRedirectionRequested(), TRUE);
  EXPECT_EQ(policy.Queries(4), 1u);
}

// Calls the step directly rather than through AmtRefresh, so the policy has to be located first.
// With no SecureBootEnable variable the step has nothing to switch, and that counts as success
// even with redirection requested.
TEST_F(AmtTest, SecureBootStepReturnsSuccessWithoutItsSwitch) {
  Boot({{"policy", {{"answers", {{"2", true}}}}}});
  ASSERT_TRUE(AmtPolicyLocate());
  EXPECT_EQ(RestoreSecureBootSettings(), EFI_SUCCESS);
}

}  // namespace
