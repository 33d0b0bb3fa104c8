// The ME state warnings: which of the six messages each firmware status
// word calls for, read from the ME function's configuration space or, with
// the function hidden, from its hand-off block copy; and the power-off of a
// machine whose security override jumper the unlock policy does not allow.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "amt/me_warnings.h"
#include "hostsim/hardware/console.h"
#include "hostsim/scenario/host_platform.h"
#include "hostsim/scenario/machine.h"
#include "hostsim/amt/me_unlock_policy.h"
#include "hostsim/scenario/scenario.h"
#include "hostsim/scenario/scenario_models.h"
#include "hostsim/core/system_reset.h"
#include "hostsim/text/text_encoding.h"
#include "platform/firmware.h"
#include "platform/pi/hob.h"
#include "platform/protocols/simple_text_out.h"
#include "tests/common/host_fixture.h"
#include "services/configuration_table.h"
#include "services/startup_state.h"

namespace me_warnings_test {
namespace {

using json = nlohmann::json;

// The trailing \r is part of each expected call. The screen comparison cuts exactly one character
// off the end, so a message without it would lose a letter there.
const std::u16string kM1 = u"WARNING!! - Machine is not in committed state!\r";
const std::u16string kM2 = u"Soft Temporary Disable. To enable ME, check Active Management (AMT) option in F10 Setup\r";
const std::u16string kM3 = u"ME Unlock is forbidden in production mode.\r";
const std::u16string kM4 = u"Asserted HDA_SDO.\r";
const std::u16string kM5 = u"HDA_SDO. To lock SPI, do global reset or remove AC & DC then boot after updating SPI.\r";
const std::u16string kM6 =
    u"HMRFPO Enable MEI. To lock ME, do global reset or remove AC & DC then boot after updating ME.\r";
// Between two warnings of one call: down a row.
const std::u16string kNext = u"\n";

// Description() files the status copy in the hand-off list under this GUID.
constexpr char kStatusCopyGuid[] = "E212D565-7DAA-4557-9672-0D485B41046B";

// What the driver handed to OutputString, exactly, call by call. The test
// puts itself in front of the platform's console and passes every call on.
struct OutputRecorder {
  std::vector<std::u16string> calls;
  // The console's own OutputString. It has to be saved before RecordOutput is installed, since
  // RecordOutput calls it without a null check.
  EFI_TEXT_STRING forward = nullptr;
};
// OutputString has a fixed signature with no room for a context pointer, so the recorder is
// reached through this global. It must be set whenever RecordOutput is installed, and it is
// cleared once the console is restored.
OutputRecorder *gRecorder = nullptr;

// Copies the text before forwarding it, so the record does not depend on the driver's buffer, and
// returns the console's own status to the caller.
EFI_STATUS EFIAPI RecordOutput(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String) {
  gRecorder->calls.emplace_back(String);
  return gRecorder->forward(This, String);
}

// Writes the bytes lowest first, as they lie in configuration space: 0x00042014 becomes
// "14200400". The buffer holds eight digits and the terminator.
std::string Le32(uint32_t v) {
  char text[9];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, v >> 24);
  return text;
}

// A platform with the ME function at bus 0 device 0x16 function 0 holding
// `status` (none: the function is hidden), the status copy (none: not handed
// off; a string: its data as given) and the unlock policy (none: absent).
struct Machine {
  // A value of 0 is not the same as none: 0 is a present function whose status reads zero, none
  // leaves the function out of the description.
  std::optional<uint32_t> pci_status;
  // Hex bytes, lowest first and not passed through Le32: "10000300" is the status 0x00030010. An
  // empty string still produces a hand-off block, one with no data.
  std::optional<std::string> copy;
  std::optional<bool> unlock_allowed;

  // Writes only the members that are set, so an unset one is absent from the scenario instead of
  // present with a default.
  json Description() const {
    json d = json::object();
    if (pci_status) {
      d["pci"] = json::array({{{"device", "0x16"}, {"function", 0}, {"device_id", "0x9D3A"},
                               {"class_code", "0x078000"}, {"config", {{"0x40", Le32(*pci_status)}}}}});
    }
    if (copy) d["hobs"] = json::array({{{"guid", kStatusCopyGuid}, {"data", *copy}}});
    if (unlock_allowed) d["me_unlock_policy"] = {{"allowed", *unlock_allowed}};
    return d;
  }
};

// What the entry point's library start-up does before the hook can run.
VOID TakeHobList() {
  VOID *list = nullptr;
  // Without a hand-off list in the configuration table nothing is set and no error is raised.
  if (!EFI_ERROR(FindConfigurationTable(&gEfiHobListGuid, &list))) SetHobList(list);
}

class MeWarningsTest : public host_test::HostTest {
 protected:
  // The platform has to be up first, because ConOut belongs to it. Saving the old pointer must
  // come before replacing it, or RecordOutput would forward to itself without end. Output from the
  // boot itself is not recorded.
  void Boot(const Machine &machine) {
    HostTest::Boot(machine.Description());
    recorder_.forward = ST()->ConOut->OutputString;
    ST()->ConOut->OutputString = &RecordOutput;
    gRecorder = &recorder_;
  }
  void TearDown() override {
    // A test that never booted has no system table to restore.
    if (!host_) return;
    // The original function goes back before the base class tears the platform down, so later
    // output cannot reach a recorder that is no longer set.
    ST()->ConOut->OutputString = recorder_.forward;
    gRecorder = nullptr;
    HostTest::TearDown();
  }
  unsigned PolicyCalls() {
    auto *policy = host_->Get().Find<hostsim::MeUnlockPolicyModel>();
    // A machine described without a policy has no such model, which counts as zero calls.
    return policy ? policy->Calls() : 0;
  }

  OutputRecorder recorder_;
};

struct Case {
  const char *what;
  Machine machine;
  std::vector<std::u16string> printed;
  unsigned policy_calls;
};

class MeWarningsCases : public MeWarningsTest, public ::testing::WithParamInterface<Case> {};

// These are the cases in which the machine keeps running: the hook returns EFI_NOT_FOUND whether
// or not it printed, simulated time stands still and no reset is recorded.
TEST_P(MeWarningsCases, PrintsTheWarningsTheStatusCallsFor) {
  const Case &c = GetParam();
  Boot(c.machine);
  const uint64_t before = host_->Get().GetClock().NowUs();
  EXPECT_EQ(HookMeStateWarnings(), EFI_NOT_FOUND);
  EXPECT_EQ(recorder_.calls, c.printed);
  // Every warning stays on the screen, a line of its own (the long ones
  // wrap and are shown joined).
  std::vector<std::string> shown;
  // Rebuilds the screen from the expected calls: the row feeds are dropped and the final \r is
  // cut. {kM1, kNext, kM6} thus gives two lines.
  for (const std::u16string &text : c.printed)
    if (text != kNext) shown.push_back(hostsim::Utf16ToUtf8Lossy(text.substr(0, text.size() - 1)));
  hostsim::Console &console = host_->Get().Get<hostsim::Console>();
  console.Out()->ShowCursorRow();
  EXPECT_EQ(console.Lines(), shown);
  EXPECT_EQ(PolicyCalls(), c.policy_calls);
  EXPECT_EQ(host_->Get().GetClock().NowUs(), before);
  EXPECT_FALSE(host_->Get().Get<hostsim::SystemReset>().LastReset().has_value());
}

// In the status word, state is bits 0-3, the manufacturing bit is bit 4, error is bits 12-15 and
// mode is bits 16-19. So 0x00042014 is state 4, manufacturing bit set, error 2, mode 4. The policy
// is asked only in the two mode 4 cases; elsewhere a count of 0 proves it was left alone even
// where it is present. Tests are named by index because a gtest name cannot hold the spaces of the
// descriptions.
INSTANTIATE_TEST_SUITE_P(
    Statuses, MeWarningsCases,
    ::testing::Values(
        Case{"manufacturing bit in mode 0", {0x00000010u, {}, true}, {kM1}, 0},
        Case{"state 4, error 2, mode 4, unlock allowed", {0x00042014u, {}, true}, {kM4}, 1},
        Case{"state 4, error 2, mode 2", {0x00022014u, {}, true}, {}, 0},
        Case{"mode 5 without the manufacturing bit", {0x00050000u, {}, {}}, {kM6}, 0},
        Case{"mode 5 with the manufacturing bit", {0x00050010u, {}, {}}, {kM1, kNext, kM6}, 0},
        Case{"mode 3 with the manufacturing bit", {0x00030010u, {}, {}}, {kM1, kNext, kM2}, 0},
        Case{"mode 4 allowed without the manufacturing bit", {0x00040000u, {}, true}, {kM5}, 1},
        Case{"state 4, error 2 in mode 0 is still a manufacturing warning", {0x00002014u, {}, {}}, {kM1}, 0},
        Case{"status 0", {0u, {}, true}, {}, 0},
        Case{"hidden function, no status copy", {{}, {}, true}, {}, 0},
        Case{"hidden function, the copy tells mode 3", {{}, "10000300", true}, {kM1, kNext, kM2}, 0},
        Case{"hidden function, the copy is 0", {{}, "00000000", true}, {}, 0},
        Case{"hidden function, a copy without data", {{}, "", true}, {}, 0},
        Case{"a present function wins over the copy", {0x00050000u, "10000300", {}}, {kM6}, 0}),
    [](const ::testing::TestParamInfo<Case> &info) { return "Case" + std::to_string(info.index); });

TEST(MeUnlockPolicyModel, AnswersAsDescribedAndRefusesUnknownMembers) {
  for (bool allowed : {false, true}) {
    hostsim::HostPlatform host({{"me_unlock_policy", {{"allowed", allowed}}}});
    host.Start();
    VOID *interface = nullptr;
    ASSERT_EQ(host->BootServices()->LocateProtocol(&gMeUnlockPolicyProtocolGuid, nullptr, &interface), EFI_SUCCESS);
    EXPECT_EQ(static_cast<MeUnlockPolicyProtocol *>(interface)->UnlockAllowed(), allowed ? TRUE : FALSE);
    // One call to UnlockAllowed counts as one, which the policy_calls column above relies on.
    EXPECT_EQ(host->Get<hostsim::MeUnlockPolicyModel>().Calls(), 1u);
    EXPECT_TRUE(host.Finish().empty());
  }
  // First a misspelt member name, then a number where a boolean belongs; both must be refused
  // while the platform is being built.
  EXPECT_THROW(hostsim::HostPlatform({{"me_unlock_policy", {{"allow", true}}}}), hostsim::ScenarioInvalid);
  EXPECT_THROW(hostsim::HostPlatform({{"me_unlock_policy", {{"allowed", 3}}}}), hostsim::ScenarioInvalid);
}

// ---- The power-off -------------------------------------------------------------------

EFI_STATUS EFIAPI CapturingEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  FirmwareCapture(ImageHandle, SystemTable);
  TakeHobList();
  return EFI_SUCCESS;
}

struct PowerOffCase {
  const char *what;
  Machine machine;
  std::vector<std::u16string> printed;
};

TEST(MeWarningsPowerOff, AForbiddenUnlockPowersTheMachineOffAfterFiveSeconds) {
  // A missing policy counts as a refusal. The third status has bit 4 set, yet kM3 is expected
  // alone. "00000400" is 0x00040000, lowest byte first.
  const PowerOffCase cases[] = {
      {"no unlock policy", {0x00040000u, {}, {}}, {kM3}},
      {"the unlock policy says no", {0x00040000u, {}, false}, {kM3}},
      {"with the manufacturing bit: no manufacturing warning first", {0x00042014u, {}, false}, {kM3}},
      {"hidden function, the copy tells mode 4", {{}, "00000400", {}}, {kM3}},
  };
  for (const PowerOffCase &c : cases) {
    const json description = c.machine.Description();
    // A full Machine is used because the hook is expected to end the boot instead of returning,
    // and the machine reports how each boot ended.
    hostsim::Machine machine([&](hostsim::Platform &platform) {
      hostsim::BuildPlatform(platform, hostsim::Node(description, "/platform"), hostsim::BuildContext{});
    });
    machine.SetDriverEntry(&CapturingEntry);
    OutputRecorder recorder;
    std::optional<uint64_t> start_us;
    // Stays false unless control comes back from the hook, so it tells a real power-off from a
    // hook that merely printed and returned.
    bool returned = false;
    machine.SetBootActions(0, {[&](hostsim::Platform &p) {
                             recorder.forward = ST()->ConOut->OutputString;
                             ST()->ConOut->OutputString = &RecordOutput;
                             gRecorder = &recorder;
                             start_us = p.GetClock().NowUs();
                             EXPECT_EQ(HookMeStateWarnings(), EFI_NOT_FOUND);
                             returned = true;
                           }});
    std::optional<uint64_t> end_us;
    std::optional<hostsim::ResetRecord> reset;
    // Cleanup sits here because the rest of the boot action does not run after a shutdown. The
    // clock and the last reset are also read here, from the platform the hook is given.
    machine.SetBootEndHook([&](hostsim::Platform &p, const hostsim::BootResult &) {
      end_us = p.GetClock().NowUs();
      reset = p.Get<hostsim::SystemReset>().LastReset();
      ST()->ConOut->OutputString = recorder.forward;
      gRecorder = nullptr;
    });
    const auto &results = machine.Run();

    // Fatal, because results[0] is read next; a failure here also skips the remaining cases.
    ASSERT_EQ(results.size(), 1u) << c.what;  // a shutdown starts no further boot
    EXPECT_EQ(results[0].end, hostsim::BootEnd::Shutdown) << c.what;
    EXPECT_FALSE(returned) << c.what;
    EXPECT_EQ(recorder.calls, c.printed) << c.what;
    ASSERT_TRUE(start_us && end_us) << c.what;
    // The clock is simulated and counts microseconds, so the five seconds can be compared exactly,
    // as 5000000.
    EXPECT_EQ(*end_us - *start_us, 5000000u) << c.what;
    ASSERT_TRUE(reset.has_value()) << c.what;
    EXPECT_EQ(reset->type, EfiResetShutdown) << c.what;
    EXPECT_EQ(reset->status, EFI_SUCCESS) << c.what;
    for (const auto &d : results[0].defects) ADD_FAILURE() << c.what << ": " << d.message;
  }
}

}  // namespace
}  // namespace me_warnings_test
