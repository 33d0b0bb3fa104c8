// The F4/F6 hot keys, the MEBx launch, the menu entries and the key
// notifications, run on a host platform with the ME/AMT models. Start-up is
// not run: each test sets what start-up would have established (the HOB
// list, MeFirmwareType, CiraAllowed, the installed AmtServicesProtocol).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "amt/amt_services.h"
#include "amt/hot_keys.h"
#include "amt/menu_entries.h"
#include "hostsim/amt/amt_config_block.h"
#include "hostsim/hardware/console.h"
#include "hostsim/core/events.h"
#include "hostsim/scenario/host_platform.h"
#include "hostsim/amt/me_mebx.h"
#include "hostsim/amt/mebx_readiness.h"
#include "hostsim/core/pool.h"
#include "hostsim/core/protocol_db.h"
#include "platform/amt/amt_config_block.h"
#include "platform/amt/amt_services.h"
#include "platform/amt/driver_guid.h"
#include "platform/amt/hand_off_blocks.h"
#include "platform/amt/menu_entry.h"
#include "platform/amt/oem_variables.h"
#include "platform/firmware.h"
#include "platform/pi/hob.h"
#include "tests/common/host_fixture.h"
#include "services/configuration_table.h"
#include "services/startup_state.h"

namespace {

using json = nlohmann::json;
using hostsim::MebxReadiness;

// Compared character by character, line breaks included: two line feeds at the start, and a line
// feed followed by a carriage return between the two lines.
constexpr char16_t kF4Prompt[] = u"\n\nPress [F4] to initiate CIRA.\n\rPress [F6] to enter the MEBx Setup Menu.";
constexpr char16_t kF6Prompt[] = u"\n\nPress [F6] to enter the MEBx Setup Menu.";

constexpr uint32_t kCiraBit = AMT_CONFIG_REMOTE_ASSISTANCE_REQUEST;  // bit 3
constexpr uint32_t kMebxBit = AMT_CONFIG_MEBX_LAUNCHED;              // bit 11

// "MeBiosExtensionSetup" of `size` bytes with byte 10 (remote console) and
// byte 13 (F4 prompt) as given.
json MebxSetupVariable(uint8_t remote_console, uint8_t cira_prompt, size_t size = 26) {
  // Bytes other than 10 and 13 stay zero, and each of those two is written only when the size
  // covers it. A size of 27 builds a variable one byte longer than the accepted 26, which the code
  // under test treats as unreadable.
  std::vector<uint8_t> bytes(size, 0);
  if (size > 10) bytes[10] = remote_console;
  if (size > 13) bytes[13] = cira_prompt;
  std::string hex;
  for (uint8_t b : bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return {{"name", "MeBiosExtensionSetup"}, {"guid", "AF013532-C828-4FBD-20AE-FEE6AFBEDD4E"}, {"data", hex}};
}

// Everything a prompt needs: a policy without answers, hot keys allowed by
// the platform data, an AMT block, a ready ME in normal mode, a MEBx.
json OpenAmt(uint32_t flags = 0) {
  // The baseline of an open prompt gate. Tests close it by removing or changing one key, and a
  // missing key means that the model or protocol is absent, not that it has default values.
  return {{"policy", json::object()},
          {"platform_data", {{"flags", 1u}}},
          {"config_block", {{"flags", flags}}},
          {"me_interface", json::object()},
          {"mebx", json::object()}};
}

struct Machine {
  json amt = OpenAmt();
  json variables = json::array();
  // Not part of the scenario JSON: this value and the next are start-up results that Boot sets
  // directly.
  UINT8 me_firmware_type = 0;
  UINT8 cira_allowed = 1;
  // AtStart has the readiness protocol in place before the test acts. No value leaves the model
  // out altogether, so readiness never arrives.
  std::optional<MebxReadiness::When> readiness = MebxReadiness::When::AtStart;
  uint64_t readiness_at_us = 0;  // for When::AtTime
};

// Only the bit that marks the shift state as valid is set, with no shift key held. The remaining
// fields are zero from the initializer.
EFI_KEY_DATA Key(UINT16 scan) {
  EFI_KEY_DATA key{};
  key.Key.ScanCode = scan;
  key.KeyState.KeyShiftState = EFI_SHIFT_STATE_VALID;
  return key;
}

// A text input device that is not a console keyboard: records what is
// registered on it (copying the key data, as UEFI requires).
struct FakeTextInputEx {
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL protocol{};  // first: the interface is this record's address
  std::vector<EFI_KEY_DATA> keys;
  std::vector<EFI_KEY_NOTIFY_FUNCTION> functions;

  // Registration is the one service provided; the other protocol members stay null and must not be
  // called.
  FakeTextInputEx() { protocol.RegisterKeyNotify = &Register; }
  static EFI_STATUS EFIAPI Register(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, EFI_KEY_DATA *KeyData,
                                    EFI_KEY_NOTIFY_FUNCTION Function, VOID **NotifyHandle) {
    auto *self = reinterpret_cast<FakeTextInputEx *>(This);
    // Stored by value because the caller may free or reuse its key list as soon as the
    // registration returns.
    self->keys.push_back(*KeyData);
    self->functions.push_back(Function);
    *NotifyHandle = self;
    return EFI_SUCCESS;
  }
};

class HotKeysTest : public host_test::HostTest {
 protected:
  void Boot(const Machine &setup = Machine{}) {
    // The readiness model is added while the platform is being built, before it starts. The two
    // setters come afterwards and take the place of start-up. A test may call Boot repeatedly, and
    // each call begins with a fresh machine and an unused first key.
    HostTest::Boot(
        [&](hostsim::Platform &p) {
          if (setup.readiness) p.Add<MebxReadiness>(*setup.readiness, setup.readiness_at_us);
        },
        json{{"amt", setup.amt}, {"variables", setup.variables}});
    SetMeFirmwareType(setup.me_firmware_type);
    SetCiraAllowed(setup.cira_allowed);
  }

  uint32_t Flags() { return P().Get<hostsim::AmtConfigBlockModel>().Flags().value(); }
  uint64_t Launches() { return P().Get<hostsim::MebxModel>().Launches(); }

  // What start-up step 4 does.
  void InstallAmtServices() {
    // A null handle asks for a new one. Tests that depend on KeyPressed need this step, since that
    // function reaches the hot keys through the installed protocol.
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(BS()->InstallProtocolInterface(&handle, &gAmtServicesProtocolGuid, EFI_NATIVE_INTERFACE,
                                             AmtServicesInterface()),
              EFI_SUCCESS);
  }

  // Goes straight to HotKeyHandle without a keyboard or a registration, so it tests the key rules
  // alone.
  EFI_STATUS Press(UINT16 scan) {
    EFI_KEY_DATA key = Key(scan);
    return HotKeyHandle(&key);
  }
};

// ---- The prompt --------------------------------------------------------------------

struct GateCase {
  const char *what;
  std::function<void(Machine &)> change;
  bool open;
};

TEST_F(HotKeysTest, PromptGateConditions) {
  // Each row departs from the open baseline. A requested remote console closes the gate, but a
  // setup variable that forbids the console cancels the request and opens it again. Removing the
  // policy leaves the gate open, because no query can then withhold the keys, while missing
  // platform data or a missing ME interface closes it.
  const std::vector<GateCase> cases = {
      {"everything in place", [](Machine &) {}, true},
      {"remote console requested, no MEBx setup variable",
       [](Machine &s) { s.amt["policy"]["answers"] = {{"12", true}}; }, false},
      {"remote console requested and allowed by the MEBx setup",
       [](Machine &s) {
         s.amt["policy"]["answers"] = {{"12", true}};
         s.variables.push_back(MebxSetupVariable(1, 0));
       },
       false},
      {"remote console requested but not allowed by the MEBx setup",
       [](Machine &s) {
         s.amt["policy"]["answers"] = {{"12", true}};
         s.variables.push_back(MebxSetupVariable(0, 0));
       },
       true},
      {"policy query 8 withholds the keys", [](Machine &s) { s.amt["policy"]["answers"] = {{"8", true}}; }, false},
      {"no AMT policy at all", [](Machine &s) { s.amt.erase("policy"); }, true},
      {"no AMT platform data", [](Machine &s) { s.amt.erase("platform_data"); }, false},
      {"platform data without the hot-key bit", [](Machine &s) { s.amt["platform_data"]["flags"] = 6u; }, false},
      {"no ME interface", [](Machine &s) { s.amt.erase("me_interface"); }, false},
      {"ME not in normal mode", [](Machine &s) { s.amt["me_interface"]["mode"] = 1u; }, false},
      {"mode query fails and writes nothing",
       [](Machine &s) { s.amt["me_interface"]["mode_query_status"] = "EFI_DEVICE_ERROR"; }, false},
      {"ME firmware type 3", [](Machine &s) { s.me_firmware_type = ME_FIRMWARE_TYPE_NONE; }, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Machine setup;
    c.change(setup);
    Boot(setup);
    UINTN index = 0;
    // A stale pointer in the output shows that a refusal really writes null and does not just
    // leave the argument untouched.
    CHAR16 *prompt = (CHAR16 *)u"stale";
    EXPECT_EQ(HotKeyGetPrompt(&index, &prompt), c.open ? EFI_SUCCESS : EFI_NOT_FOUND);
    EXPECT_EQ(prompt != nullptr, c.open);
    // A delivered prompt moves the index from 0 to 1, ready for the next call of an enumeration. A
    // refusal leaves it at 0.
    EXPECT_EQ(index, c.open ? 1u : 0u);
    // The keys follow the same gate: a closed gate refuses F6 and launches nothing.
    EXPECT_EQ(Press(AMT_HOT_KEY_SCAN_F6), c.open ? EFI_SUCCESS : EFI_NOT_FOUND);
    EXPECT_EQ(Launches(), c.open ? 1u : 0u);
  }
}

struct TextCase {
  const char *what;
  uint32_t flags;
  std::optional<json> variable;
  UINT8 cira_allowed;
  bool config_block;
  const char16_t *text;
};

TEST_F(HotKeysTest, PromptTextOffersF4OnlyWhenTheMebxSetupAsks) {
  // Byte 13 must be exactly 1; the value 2 is not enough. Flags bit 12 (0x1000), an unreadable
  // variable or a missing AMT block brings the F6 text. cira_allowed has no influence on the text,
  // although it decides whether the F4 key itself acts.
  const std::vector<TextCase> cases = {
      {"setup byte 13 is 1", 0, MebxSetupVariable(0, 1), 1, true, kF4Prompt},
      {"setup byte 13 is 1, CIRA not allowed", 0, MebxSetupVariable(0, 1), 0, true, kF4Prompt},
      {"F4 prompt withheld by flags bit 12", 0x1000, MebxSetupVariable(0, 1), 1, true, kF6Prompt},
      {"setup byte 13 is 2", 0, MebxSetupVariable(0, 2), 1, true, kF6Prompt},
      {"setup byte 13 is 0", 0, MebxSetupVariable(0, 0), 1, true, kF6Prompt},
      {"no setup variable", 0, std::nullopt, 1, true, kF6Prompt},
      {"setup variable too long to read", 0, MebxSetupVariable(0, 1, 27), 1, true, kF6Prompt},
      {"no AMT block", 0, MebxSetupVariable(0, 1), 1, false, kF6Prompt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Machine setup;
    setup.amt = OpenAmt(c.flags);
    if (!c.config_block) setup.amt.erase("config_block");
    if (c.variable) setup.variables.push_back(*c.variable);
    setup.cira_allowed = c.cira_allowed;
    Boot(setup);
    UINTN index = 0;
    CHAR16 *prompt = nullptr;
    ASSERT_EQ(HotKeyGetPrompt(&index, &prompt), EFI_SUCCESS);
    ASSERT_NE(prompt, nullptr);
    EXPECT_EQ(std::u16string(prompt), std::u16string(c.text));
    EXPECT_EQ(index, 1u);
  }
}

TEST_F(HotKeysTest, PromptIndexOneIsNotFoundWithNullPrompt) {
  Boot();
  // There is a single prompt, at index 0. Index 1 is therefore the end of the enumeration: the
  // output becomes null and the index does not advance further.
  UINTN index = 1;
  CHAR16 *prompt = (CHAR16 *)u"stale";
  EXPECT_EQ(HotKeyGetPrompt(&index, &prompt), EFI_NOT_FOUND);
  EXPECT_EQ(prompt, nullptr);
  EXPECT_EQ(index, 1u);
}

TEST_F(HotKeysTest, PromptRefusesNullArguments) {
  Boot();
  UINTN index = 0;
  CHAR16 *prompt = nullptr;
  EXPECT_EQ(HotKeyGetPrompt(nullptr, &prompt), EFI_INVALID_PARAMETER);
  EXPECT_EQ(HotKeyGetPrompt(&index, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(index, 0u);
}

TEST_F(HotKeysTest, MebxSetupIsReadOncePerBoot) {
  Machine setup;
  setup.variables.push_back(MebxSetupVariable(0, 1));
  Boot(setup);
  UINTN index = 0;
  CHAR16 *prompt = nullptr;
  ASSERT_EQ(HotKeyGetPrompt(&index, &prompt), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(prompt), kF4Prompt);
  // A later change of the variable does not reach this boot's prompt.
  UINT8 changed[26] = {};
  // Attribute value 7 combines non-volatile, boot service and runtime access. The new contents are
  // 26 zero bytes, which would select the F6 text if they were read again.
  ASSERT_EQ(RS()->SetVariable(u"MeBiosExtensionSetup", &gMeBiosExtensionSetupGuid, 7, sizeof(changed), changed),
            EFI_SUCCESS);
  // The first call left the index at 1, which would end the enumeration before any text could be
  // compared.
  index = 0;
  ASSERT_EQ(HotKeyGetPrompt(&index, &prompt), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(prompt), kF4Prompt);
}

// ---- The keys ----------------------------------------------------------------------

TEST_F(HotKeysTest, F6ThenF4OnlyF6Acts) {
  Machine setup;
  // Bit 4 (0x10) belongs to neither key and shows that other flags are preserved. The flags start
  // at 0x18; F6 clears bit 3 and its launch sets bit 11, giving 0x810.
  setup.amt = OpenAmt(kCiraBit | 0x10);
  Boot(setup);
  EXPECT_EQ(Press(AMT_HOT_KEY_SCAN_F6), EFI_SUCCESS);
  EXPECT_EQ(Launches(), 1u);
  EXPECT_EQ(Flags(), kMebxBit | 0x10u);  // bit 3 cleared, bit 11 set by the successful launch
  // The first accepted key settles the boot. Neither the other key nor a repeat of the same one
  // changes the flags or launches again.
  EXPECT_EQ(Press(AMT_HOT_KEY_SCAN_F4), EFI_NOT_FOUND);
  EXPECT_EQ(Press(AMT_HOT_KEY_SCAN_F6), EFI_NOT_FOUND);
  EXPECT_EQ(Flags(), kMebxBit | 0x10u);
  EXPECT_EQ(Launches(), 1u);
}

TEST_F(HotKeysTest, F4ThenF6OnlyF4Acts) {
  Machine setup;
  // The mirror case: the flags start as 0x1800, and F4 clears bit 11 and sets bit 3, which gives
  // 0x1008 with bit 12 kept.
  setup.amt = OpenAmt(kMebxBit | 0x1000);
  Boot(setup);
  EXPECT_EQ(Press(AMT_HOT_KEY_SCAN_F4), EFI_SUCCESS);
  EXPECT_EQ(Flags(), kCiraBit | 0x1000u);  // bit 11 cleared, bit 3 set, others kept
  EXPECT_EQ(Press(AMT_HOT_KEY_SCAN_F6), EFI_NOT_FOUND);
  EXPECT_EQ(Press(AMT_HOT_KEY_SCAN_F4), EFI_NOT_FOUND);
  EXPECT_EQ(Flags(), kCiraBit | 0x1000u);
  EXPECT_EQ(Launches(), 0u);
}

TEST_F(HotKeysTest, KeysThatDoNotActLeaveTheNextKeyFree) {
  Machine setup;
  setup.cira_allowed = 0;
  setup.amt = OpenAmt(kMebxBit);
  Boot(setup);
  EXPECT_EQ(Press(AMT_HOT_KEY_SCAN_F4), EFI_NOT_FOUND);  // no CIRA on this machine
  EXPECT_EQ(Press(SCAN_F5), EFI_NOT_FOUND);
  // Refused keys must leave bit 11 as it was. Had F4 cleared the flags before checking whether
  // CIRA is allowed, this would read 0.
  EXPECT_EQ(Flags(), kMebxBit);
  EXPECT_EQ(Press(AMT_HOT_KEY_SCAN_F6), EFI_SUCCESS);
  EXPECT_EQ(Launches(), 1u);
}

TEST_F(HotKeysTest, F6WithAFailingLaunchLeavesBit11Clear) {
  Machine setup;
  setup.amt = OpenAmt(kMebxBit | kCiraBit);
  setup.amt["mebx"]["launch_status"] = "EFI_DEVICE_ERROR";
  Boot(setup);
  // The status reports that the key was accepted, not that the MEBx ran well. Bits 3 and 11 are
  // both cleared, so 0x808 becomes 0, and bit 11 is not set again because the launch failed.
  EXPECT_EQ(Press(AMT_HOT_KEY_SCAN_F6), EFI_SUCCESS);
  EXPECT_EQ(Launches(), 1u);
  EXPECT_EQ(Flags(), 0u);
}

TEST_F(HotKeysTest, F6WithoutMebxLeavesBit11Clear) {
  Machine setup;
  setup.amt = OpenAmt(kMebxBit);
  setup.amt.erase("mebx");
  Boot(setup);
  EXPECT_EQ(Press(AMT_HOT_KEY_SCAN_F6), EFI_SUCCESS);
  EXPECT_EQ(Flags(), 0u);
  // F6 used up this boot's choice even though there was no MEBx to launch.
  EXPECT_EQ(Press(AMT_HOT_KEY_SCAN_F4), EFI_NOT_FOUND);
}

TEST_F(HotKeysTest, NullKeyIsRefusedAndLeavesTheKeysFree) {
  Boot();
  EXPECT_EQ(HotKeyHandle(nullptr), EFI_INVALID_PARAMETER);
  // F4 still acts, so the null argument was refused before a key was counted as chosen.
  EXPECT_EQ(Press(AMT_HOT_KEY_SCAN_F4), EFI_SUCCESS);
}

// ---- The key list ------------------------------------------------------------------

TEST_F(HotKeysTest, KeyListHasF4AndF6) {
  Boot();
  UINTN count = 0;
  EFI_KEY_DATA *list = nullptr;
  ASSERT_EQ(HotKeyGetList(&count, &list), EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list[0].Key.ScanCode, 0x0E);
  EXPECT_EQ(list[1].Key.ScanCode, 0x10);
  // Every byte, the three padding bytes after the toggle state included: a
  // caller may compare records as bytes.
  const Bytes f4 = {0x0E, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 0, 0};
  const Bytes f6 = {0x10, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 0, 0};
  EXPECT_EQ(host_test::BytesOf(&list[0], sizeof(EFI_KEY_DATA)), f4);
  EXPECT_EQ(host_test::BytesOf(&list[1], sizeof(EFI_KEY_DATA)), f6);
  EXPECT_EQ(BS()->FreePool(list), EFI_SUCCESS);  // the caller owns the list
}

TEST_F(HotKeysTest, KeyListWithoutCiraKeepsAZeroFirstRecord) {
  Machine setup;
  setup.cira_allowed = 0;
  Boot(setup);
  UINTN count = 0;
  EFI_KEY_DATA *list = nullptr;
  ASSERT_EQ(HotKeyGetList(&count, &list), EFI_SUCCESS);
  // The count does not shrink without CIRA. F6 keeps position 1, and callers have to cope with an
  // all-zero record at position 0.
  ASSERT_EQ(count, 2u);
  const EFI_KEY_DATA zero{};
  EXPECT_EQ(std::memcmp(&list[0], &zero, sizeof(zero)), 0);
  EXPECT_EQ(list[1].Key.ScanCode, 0x10);
  EXPECT_EQ(list[1].KeyState.KeyShiftState, 0x80000000u);
  EXPECT_EQ(BS()->FreePool(list), EFI_SUCCESS);
}

TEST_F(HotKeysTest, NoPromptAndNoListWithMeFirmwareType3) {
  Machine setup;
  setup.me_firmware_type = ME_FIRMWARE_TYPE_NONE;
  Boot(setup);
  // The outputs start with values that cannot be results, so the 0 and the null below prove that a
  // refusal resets both.
  UINTN count = 7;
  EFI_KEY_DATA *list = (EFI_KEY_DATA *)&count;
  EXPECT_EQ(HotKeyGetList(&count, &list), EFI_NOT_FOUND);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(list, nullptr);
  UINTN index = 0;
  CHAR16 *prompt = nullptr;
  EXPECT_EQ(HotKeyGetPrompt(&index, &prompt), EFI_NOT_FOUND);
}

TEST_F(HotKeysTest, KeyListOnlyAsksWhetherTheMeIsReady) {
  // The list ignores the rest of the prompt gate: policy query 8 and the
  // platform data's hot-key bit do not withhold it.
  Machine setup;
  setup.amt["policy"]["answers"] = {{"8", true}};
  setup.amt["platform_data"]["flags"] = 0u;
  Boot(setup);
  UINTN count = 0;
  EFI_KEY_DATA *list = nullptr;
  ASSERT_EQ(HotKeyGetList(&count, &list), EFI_SUCCESS);
  EXPECT_EQ(BS()->FreePool(list), EFI_SUCCESS);
  // The same description is booted again with only the ME mode changed, so the refusal can be
  // traced to the mode.
  setup.amt["me_interface"]["mode"] = 2u;
  Boot(setup);
  EXPECT_EQ(HotKeyGetList(&count, &list), EFI_NOT_FOUND);
}

TEST_F(HotKeysTest, KeyListOutOfPool) {
  Boot();
  // Makes the next pool allocation fail, which here is the one for the key list.
  P().Get<hostsim::Pool>().FailAllocation(1);
  UINTN count = 0;
  EFI_KEY_DATA *list = (EFI_KEY_DATA *)&count;
  EXPECT_EQ(HotKeyGetList(&count, &list), EFI_OUT_OF_RESOURCES);
  // The count is already written when the allocation fails, so callers must go by the status and
  // not by the count.
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(HotKeyGetList(nullptr, &list), EFI_INVALID_PARAMETER);
  EXPECT_EQ(HotKeyGetList(&count, nullptr), EFI_INVALID_PARAMETER);
}

// ---- The MEBx launch ---------------------------------------------------------------

TEST_F(HotKeysTest, LaunchMebxRunsAtOnceWhenReady) {
  Boot();
  EXPECT_EQ(LaunchMebx(), EFI_SUCCESS);
  EXPECT_EQ(Launches(), 1u);
  EXPECT_EQ(P().Get<hostsim::MebxModel>().LaunchTpl(), TPL_APPLICATION);
  EXPECT_EQ(Flags(), kMebxBit);
}

TEST_F(HotKeysTest, LaunchMebxWaitsForTheReadinessProtocol) {
  Machine setup;
  // Manual leaves the moment to the test, which installs the readiness protocol itself further
  // down.
  setup.readiness = MebxReadiness::When::Manual;
  Boot(setup);
  // Success here means that the launch has been arranged. Bit 11 stays clear until the MEBx has
  // actually run.
  EXPECT_EQ(LaunchMebx(), EFI_SUCCESS);
  EXPECT_EQ(Launches(), 0u);
  EXPECT_EQ(Flags(), 0u);
  P().Get<MebxReadiness>().Install();
  EXPECT_EQ(Launches(), 1u);
  // The notification's level, restored after the dance.
  EXPECT_EQ(P().Get<hostsim::MebxModel>().LaunchTpl(), TPL_CALLBACK);
  EXPECT_EQ(P().Get<hostsim::Events>().CurrentTpl(), TPL_APPLICATION);
  EXPECT_EQ(Flags(), kMebxBit);
}

TEST_F(HotKeysTest, F6LaunchesTheMebxWhenReadinessArrivesLater) {
  Machine setup;
  setup.readiness = std::nullopt;
  Boot(setup);
  EXPECT_EQ(Press(AMT_HOT_KEY_SCAN_F6), EFI_SUCCESS);
  EXPECT_EQ(Launches(), 0u);
  EXPECT_EQ(Flags(), 0u);
  // The choice is made when the key is accepted, not when the launch happens, so a second F6
  // cannot queue another launch.
  EXPECT_EQ(Press(AMT_HOT_KEY_SCAN_F6), EFI_NOT_FOUND);  // accepted once, even before the launch
  EXPECT_EQ(Launches(), 0u);
}

TEST_F(HotKeysTest, LaunchMebxOnReadinessAtAVirtualTime) {
  Machine setup;
  setup.readiness = MebxReadiness::When::AtTime;
  // The two steps below fall on either side of this moment: 150000 us is still too early, and the
  // further 100000 us reach 250000.
  setup.readiness_at_us = 200000;
  Boot(setup);
  EXPECT_EQ(Press(AMT_HOT_KEY_SCAN_F6), EFI_SUCCESS);
  P().Get<hostsim::Events>().AdvanceTime(150000);
  EXPECT_EQ(Launches(), 0u);
  P().Get<hostsim::Events>().AdvanceTime(100000);
  EXPECT_EQ(Launches(), 1u);
  EXPECT_EQ(Flags(), kMebxBit);
}

TEST_F(HotKeysTest, LaunchLetsPendingNotificationsRunFirst) {
  Boot();
  struct Seen {
    bool ran = false;
    // 99 cannot come from a real launch count, so a notification that never ran is not mistaken
    // for one that ran before the MEBx.
    uint64_t launches_then = 99;
    hostsim::MebxModel *mebx;
  } seen{false, 99, &P().Get<hostsim::MebxModel>()};
  EFI_EVENT event = nullptr;
  ASSERT_EQ(BS()->CreateEvent(
                EVT_NOTIFY_SIGNAL, TPL_CALLBACK,
                [](EFI_EVENT, VOID *context) EFIAPI -> VOID {
                  auto *s = static_cast<Seen *>(context);
                  s->ran = true;
                  s->launches_then = s->mebx->Launches();
                },
                &seen, &event),
            EFI_SUCCESS);
  // Raising the level to that of the event's notification keeps the signal pending, so it can run
  // only once something lowers the level.
  EFI_TPL old = BS()->RaiseTPL(TPL_CALLBACK);
  ASSERT_EQ(BS()->SignalEvent(event), EFI_SUCCESS);
  EXPECT_FALSE(seen.ran);  // pending: the level is TPL_CALLBACK
  // Called at TPL_CALLBACK, the launch has to drop the level for a moment so that waiting
  // notifications run, then go back up before the MEBx starts. The checks below cover both halves:
  // seen.ran with a count of 0, and a launch level of TPL_CALLBACK.
  EXPECT_EQ(LaunchMebx(), EFI_SUCCESS);
  EXPECT_TRUE(seen.ran);
  EXPECT_EQ(seen.launches_then, 0u);  // it ran before the MEBx
  EXPECT_EQ(Launches(), 1u);
  EXPECT_EQ(P().Get<hostsim::MebxModel>().LaunchTpl(), TPL_CALLBACK);
  EXPECT_EQ(P().Get<hostsim::Events>().CurrentTpl(), TPL_CALLBACK);
  BS()->RestoreTPL(old);
  // The event holds a pointer to the local variable seen, so it is closed before that variable
  // goes out of scope.
  EXPECT_EQ(BS()->CloseEvent(event), EFI_SUCCESS);
}

// ---- Menu entries ------------------------------------------------------------------

struct EntryCase {
  const char *what;
  EFI_STATUS (*install)();
  const EFI_GUID *protocol;
  EFI_STRING_ID string_id;
  MENU_ENTRY_ACTION action;
  uint32_t flags_after;  // from bits 3 and 11 both set
  uint64_t launches;
};

TEST_F(HotKeysTest, MenuEntriesAreInstalledOnNewHandlesAndAct) {
  // Both actions start from flags 0x808. RequestCira keeps bit 3 and clears bit 11, leaving 0x008
  // without a launch. RequestMebx clears bit 3, and its successful launch sets bit 11, leaving
  // 0x800.
  const std::vector<EntryCase> cases = {
      {"CIRA", InstallCiraMenuEntry, &gCiraMenuEntryProtocolGuid, 2, RequestCira, kCiraBit, 0},
      {"MEBx", InstallMebxMenuEntry, &gMebxMenuEntryProtocolGuid, 3, RequestMebx, kMebxBit, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Machine setup;
    setup.amt = OpenAmt(kCiraBit | kMebxBit);
    Boot(setup);
    auto &db = P().Get<hostsim::ProtocolDb>();
    const size_t handles_before = db.Handles().size();
    ASSERT_EQ(c.install(), EFI_SUCCESS);
    // The second install must not reuse the first one's handle or record, hence the checks for two
    // handles and two different interfaces.
    ASSERT_EQ(c.install(), EFI_SUCCESS);
    std::vector<EFI_HANDLE> with = db.HandlesWith(*c.protocol);
    ASSERT_EQ(with.size(), 2u);
    EXPECT_NE(with[0], with[1]);
    EXPECT_EQ(db.Handles().size(), handles_before + 2);
    auto *entry = static_cast<MenuEntry *>(db.InterfaceOf(with[0], *c.protocol));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->StringId, c.string_id);
    EXPECT_EQ(entry->PackageListGuid, &gAmtBootDriverGuid);
    EXPECT_EQ(entry->Action, c.action);
    EXPECT_EQ(entry->Enabled, TRUE);
    EXPECT_NE(entry, db.InterfaceOf(with[1], *c.protocol));  // a record of its own each
    entry->Action();
    EXPECT_EQ(Flags(), c.flags_after);
    EXPECT_EQ(Launches(), c.launches);
  }
}

TEST_F(HotKeysTest, MenuEntryOutOfPoolInstallsNothing) {
  Boot();
  P().Get<hostsim::Pool>().FailAllocation(1);
  EXPECT_EQ(InstallMebxMenuEntry(), EFI_OUT_OF_RESOURCES);
  // The record is allocated before the protocol is installed, so a failed allocation leaves no
  // handle behind.
  EXPECT_TRUE(P().Get<hostsim::ProtocolDb>().HandlesWith(gMebxMenuEntryProtocolGuid).empty());
}

// ---- Key notifications -------------------------------------------------------------

TEST_F(HotKeysTest, KeyNotificationsServeKeyboardsArrivingLater) {
  Boot();
  InstallAmtServices();
  auto &console = P().Get<hostsim::Console>();
  // Registered before the new keyboard appears, so the registrations counted on it come from its
  // arrival and not from the scan of devices already present.
  EFI_EVENT event = RegisterHotKeyNotifications();
  ASSERT_NE(event, nullptr);
  console.AddKeyboard(hostsim::Console::DefaultKeyboardPath());
  ASSERT_EQ(console.KeyboardCount(), 2u);
  EXPECT_EQ(console.Keyboard(1).Registrations(), 2u);  // F4 and F6
  // A press on the keyboard that came later reaches HotKeyHandle.
  console.PressKey(EFI_INPUT_KEY{SCAN_F6, 0}, 1);
  EXPECT_EQ(Launches(), 1u);
  EXPECT_EQ(Flags(), kMebxBit);
  // F4 comes from the same keyboard but is refused, because the choice belongs to the boot. The
  // third keyboard below is bound by it as well.
  console.PressKey(EFI_INPUT_KEY{SCAN_F4, 0}, 1);
  EXPECT_EQ(Flags(), kMebxBit);  // F6 won
  // A third keyboard: served as well, and the first key still stands.
  console.AddKeyboard(hostsim::Console::DefaultKeyboardPath());
  EXPECT_EQ(console.Keyboard(2).Registrations(), 2u);
  console.PressKey(EFI_INPUT_KEY{SCAN_F6, 0}, 2);
  EXPECT_EQ(Launches(), 1u);
}

TEST_F(HotKeysTest, KeyNotificationsServeTheKeyboardsPresentAlready) {
  Boot();
  InstallAmtServices();
  auto &console = P().Get<hostsim::Console>();
  ASSERT_EQ(console.KeyboardCount(), 1u);
  // Zero beforehand shows that the registrations found later were made by
  // RegisterHotKeyNotifications.
  ASSERT_EQ(console.Keyboard(0).Registrations(), 0u);
  ASSERT_NE(RegisterHotKeyNotifications(), nullptr);  // its first signal serves what is there
  EXPECT_GE(console.Keyboard(0).Registrations(), 2u);
  console.PressKey(EFI_INPUT_KEY{SCAN_F6, 0}, 0);
  EXPECT_EQ(Launches(), 1u);
  EXPECT_EQ(Flags(), kMebxBit);
}

TEST_F(HotKeysTest, KeyNotificationsOnAnyTextInputDeviceWithTheListCopied) {
  Boot();
  InstallAmtServices();
  ASSERT_NE(RegisterHotKeyNotifications(), nullptr);
  // A device that arrives later, after a handle whose text input protocol
  // has no interface: that one is passed over.
  EFI_HANDLE empty = nullptr;
  FakeTextInputEx fake;
  EFI_HANDLE device = nullptr;
  // The protocol is present with a null interface. The handler must pass this handle over, and it
  // must still serve the device that arrives next.
  ASSERT_EQ(BS()->InstallProtocolInterface(&empty, &gEfiSimpleTextInputExProtocolGuid, EFI_NATIVE_INTERFACE,
                                           nullptr),
            EFI_SUCCESS);
  ASSERT_EQ(BS()->InstallProtocolInterface(&device, &gEfiSimpleTextInputExProtocolGuid, EFI_NATIVE_INTERFACE,
                                           &fake.protocol),
            EFI_SUCCESS);
  ASSERT_EQ(fake.keys.size(), 2u);
  EXPECT_EQ(fake.keys[0].Key.ScanCode, 0x0E);
  EXPECT_EQ(fake.keys[1].Key.ScanCode, 0x10);
  EXPECT_EQ(fake.keys[1].KeyState.KeyShiftState, 0x80000000u);
  EXPECT_EQ(fake.functions[0], &KeyPressed);
  EXPECT_EQ(fake.functions[1], &KeyPressed);
  // The notification function answers as HotKeyHandle does.
  EFI_KEY_DATA f4 = fake.keys[0];
  EXPECT_EQ(fake.functions[0](&f4), EFI_SUCCESS);
  EXPECT_EQ(Flags(), kCiraBit);
  EXPECT_EQ(fake.functions[0](&f4), EFI_NOT_FOUND);
  // The fake device is a local variable, so its protocol must leave the database before the test
  // ends.
  ASSERT_EQ(BS()->UninstallProtocolInterface(device, &gEfiSimpleTextInputExProtocolGuid, &fake.protocol),
            EFI_SUCCESS);
  ASSERT_EQ(BS()->UninstallProtocolInterface(empty, &gEfiSimpleTextInputExProtocolGuid, nullptr), EFI_SUCCESS);
}

TEST_F(HotKeysTest, NoKeyNotificationsWhenTheMeHandedOverBootOptions) {
  Machine setup;
  setup.amt["asf_boot_options"] = {{"special_command", 1u}};
  Boot(setup);
  InstallAmtServices();
  auto &console = P().Get<hostsim::Console>();
  // An event is returned even though no keys will be registered: the decision falls when a
  // keyboard is served, not when the watch is set up.
  ASSERT_NE(RegisterHotKeyNotifications(), nullptr);
  console.AddKeyboard(hostsim::Console::DefaultKeyboardPath());
  EXPECT_EQ(console.ConIn().Registrations(), 0u);
  EXPECT_EQ(console.Keyboard(0).Registrations(), 0u);
  EXPECT_EQ(console.Keyboard(1).Registrations(), 0u);
  console.PressKey(EFI_INPUT_KEY{SCAN_F6, 0}, 1);
  EXPECT_EQ(Launches(), 0u);
}

TEST_F(HotKeysTest, KeyNotificationsWhenTheAsfRecordCarriesNoBootOptions) {
  Machine setup;
  // Thirteen zero bytes: a record is handed over, but it carries no boot options. The mere
  // presence of a record therefore does not suppress the hot keys.
  setup.amt["asf_boot_options"] = {{"record", "00000000000000000000000000"}};
  Boot(setup);
  InstallAmtServices();
  ASSERT_NE(RegisterHotKeyNotifications(), nullptr);
  auto &console = P().Get<hostsim::Console>();
  console.AddKeyboard(hostsim::Console::DefaultKeyboardPath());
  EXPECT_EQ(console.Keyboard(1).Registrations(), 2u);
}

TEST_F(HotKeysTest, NoKeyNotificationsWithoutAReadyMe) {
  Machine setup;
  setup.me_firmware_type = ME_FIRMWARE_TYPE_NONE;
  Boot(setup);
  InstallAmtServices();
  // As with boot options, the watch is created all the same. The missing ME shows only in the
  // keyboard's count of 0, since HotKeyGetList has no list to offer.
  ASSERT_NE(RegisterHotKeyNotifications(), nullptr);
  auto &console = P().Get<hostsim::Console>();
  console.AddKeyboard(hostsim::Console::DefaultKeyboardPath());
  EXPECT_EQ(console.Keyboard(1).Registrations(), 0u);
}

TEST_F(HotKeysTest, KeyPressedWithoutAmtServicesIsNotFound) {
  // InstallAmtServices is left out on purpose: KeyPressed looks the protocol up, finds none and
  // must answer without launching, although the gate itself would be open.
  Boot();
  EFI_KEY_DATA key = Key(AMT_HOT_KEY_SCAN_F6);
  EXPECT_EQ(KeyPressed(&key), EFI_NOT_FOUND);
  EXPECT_EQ(Launches(), 0u);
}

}  // namespace
