// The host ME/AMT models as scenarios describe them: answers that change
// during a boot, the filter kept by the USB device policy, the ME-ready
// protocol's moment, and descriptions the "amt" member refuses.
#include "hostsim/amt/amt_asf_boot_options.h"
#include "hostsim/amt/amt_usb_device_policy.h"
#include "hostsim/core/events.h"
#include "hostsim/amt/me_ready_notify.h"
#include "hostsim/core/protocol_db.h"
#include "hostsim/scenario/scenario.h"
#include "platform/amt/markers.h"
#include "platform/firmware.h"
#include "services/platform_services.h"
#include "tests/amt/amt_fixture.h"

namespace {

using json = nlohmann::json;

// The fixture boots a platform from an "amt" description, and the tests then advance simulated
// time or call a model directly to see what it answers or publishes. Time moves in explicit steps,
// which lets a test stand just before and exactly on a configured moment. The parameterized suite
// does not boot: it only constructs a host from a bad description and compares the JSON pointer in
// the exception with the expected place.
TEST_F(AmtTest, PolicyAnswersChangeAtTheirTime) {
  Boot(json::parse(R"({"policy": {"answers": {"8": false},
                                  "changes": [{"at_us": 500, "answers": {"8": true}},
                                              {"at_us": 700, "boot": 1, "answers": {"8": false}}]}})"));
  ASSERT_TRUE(AmtPolicyLocate());
  EXPECT_EQ(AmtPolicyQuery(8), FALSE);
  // One step to 1000 passes both change times, 500 and 700. Were the second change applied too,
  // the answer would be FALSE again.
  Model<hostsim::Events>().AdvanceTime(1000);
  // The change of boot 1 does not apply to this boot.
  EXPECT_EQ(AmtPolicyQuery(8), TRUE);
}

// The ME's answers in names: what a policy query asks, and the ASF record
// decoded field by field.
TEST_F(AmtTest, TheTraceNamesThePolicyQueryAndDecodesTheAsfRecord) {
  Boot(json::parse(R"({"policy": {"answers": {"2": true}}})"));
  ASSERT_TRUE(AmtPolicyLocate());
  EXPECT_EQ(AmtPolicyQuery(2), TRUE);
  bool named = false;
  for (const auto &ev : P().GetTrace().Events())
    named = named || ev.text == "AMT policy query 2 (storage redirection) -> TRUE";
  EXPECT_TRUE(named);

  const struct {
    std::vector<uint8_t> record;
    std::string text;
  } cases[] = {
      {hostsim::AsfBootOptionsModel::MakeRecord(0x02, 0x0100, 0x0008),
       "force hard-drive boot (0x02), parameter 0x0100 (redirection interface 1), boot options 0x0008, OEM "
       "parameters 0x0000, IANA 4542 (ASF)"},
      {hostsim::AsfBootOptionsModel::MakeRecord(0x07, 0, 0),
       "unknown special command (0x07), parameter 0x0000 (redirection interface 0), boot options 0x0000, OEM "
       "parameters 0x0000, IANA 4542 (ASF)"},
      {{0x17, 0x10, 0, 0, 0x11, 0xBE, 0, 0, 0, 0, 0, 0, 0}, "no boot options (sub-command 0x17)"},
      {{0x16, 0x10}, "too short for a boot options record"},
  };
  for (const auto &c : cases) EXPECT_EQ(hostsim::DescribeAsfRecord(c.record), c.text);
}

TEST_F(AmtTest, UsbDevicePolicyKeepsTheLastFilter) {
  Boot({{"usb_device_policy", json::object()}});
  auto &policy = Model<hostsim::UsbDevicePolicyModel>();
  // With no filter registered there is no answer at all, which is different from a filter
  // answering FALSE.
  EXPECT_FALSE(policy.CallFilter(1, std::nullopt).has_value());
  VOID *interface = nullptr;
  ASSERT_EQ(BS()->LocateProtocol(const_cast<EFI_GUID *>(&gUsbDevicePolicyProtocolGuid), nullptr, &interface),
            EFI_SUCCESS);
  // This filter refuses everything, so a TRUE answer further down can only come from the filter
  // registered after it.
  USB_DEVICE_FILTER refuse = [](VOID *, EFI_USB_INTERFACE_DESCRIPTOR *, VOID *, UINT8) EFIAPI -> BOOLEAN {
    return FALSE;
  };
  // Testing both context pointers makes the TRUE case also prove that the model passes non-null
  // ones.
  USB_DEVICE_FILTER port_four = [](VOID *c1, EFI_USB_INTERFACE_DESCRIPTOR *d, VOID *c2, UINT8 port) EFIAPI -> BOOLEAN {
    return c1 != nullptr && c2 != nullptr && d != nullptr && d->InterfaceClass == 8 && port == 4;
  };
  auto *usb = static_cast<UsbDevicePolicyProtocol *>(interface);
  ASSERT_EQ(usb->RegisterFilter(refuse), EFI_SUCCESS);
  ASSERT_EQ(usb->RegisterFilter(port_four), EFI_SUCCESS);
  // Both registrations are counted, although only the later filter is kept.
  EXPECT_EQ(policy.Registrations(), 2u);
  EFI_USB_INTERFACE_DESCRIPTOR storage{};
  storage.InterfaceClass = 8;
  EXPECT_EQ(policy.CallFilter(4, storage), true);
  EXPECT_EQ(policy.CallFilter(3, storage), false);
  // The port matches here, so the answer hangs on the descriptor. The filter tests it for null
  // before reading InterfaceClass, so a null one gives FALSE and is not dereferenced.
  EXPECT_EQ(policy.CallFilter(4, std::nullopt), false);
}

TEST_F(AmtTest, MeReadyProtocolAppearsAtItsTime) {
  Boot({{"me_ready_at_us", 2000u}});
  auto &db = Model<hostsim::ProtocolDb>();
  EXPECT_TRUE(db.HandlesWith(gMeReadyNotifyProtocolGuid).empty());
  // 1999 is one microsecond short of the configured 2000; the further step of 1 lands exactly on
  // it, and that is enough.
  Model<hostsim::Events>().AdvanceTime(1999);
  EXPECT_TRUE(db.HandlesWith(gMeReadyNotifyProtocolGuid).empty());
  Model<hostsim::Events>().AdvanceTime(1);
  EXPECT_EQ(db.HandlesWith(gMeReadyNotifyProtocolGuid).size(), 1u);
  Model<hostsim::MeReadyNotifyModel>().Install();  // once per boot
  EXPECT_EQ(db.HandlesWith(gMeReadyNotifyProtocolGuid).size(), 1u);
}

// The pointer is the JSON pointer the exception must carry, counted from the root of the whole
// scenario and not from the "amt" member.
struct InvalidCase {
  const char *name;
  const char *amt;
  const char *pointer;
};

class AmtDescriptionTest : public ::testing::TestWithParam<InvalidCase> {};

TEST_P(AmtDescriptionTest, IsRefusedWhereItIsWrong) {
  const InvalidCase &c = GetParam();
  json description = {{"amt", json::parse(c.amt)}};
  try {
    hostsim::HostPlatform host(description);
    // Reached only if the constructor did not throw. An exception of another type is not caught
    // here and fails the test through the framework.
    ADD_FAILURE() << "accepted";
  } catch (const hostsim::ScenarioInvalid &e) {
    EXPECT_EQ(e.Pointer(), c.pointer) << e.what();
  }
}

// A pointer normally ends at the offending member, with array positions counted from 0: slot 11 in
// the second boot gives boots/1/11. Two cases, the short record and the two table forms, point at
// the enclosing object instead. The names become test names, so they must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, AmtDescriptionTest,
    ::testing::Values(
        InvalidCase{"unknown_member", R"({"heci": {}})", "/platform/amt/heci"},
        InvalidCase{"unanswerable_slot", R"({"policy": {"answers": {"3": true}}})", "/platform/amt/policy/answers/3"},
        InvalidCase{"per_boot_slot", R"({"policy": {"boots": [{}, {"11": true}]}})", "/platform/amt/policy/boots/1/11"},
        InvalidCase{"change_at_start", R"({"policy": {"changes": [{"at_us": 0, "answers": {}}]}})",
                    "/platform/amt/policy/changes/0/at_us"},
        InvalidCase{"record_and_fields", R"({"asf_boot_options": {"record": "16", "special_command": 1}})",
                    "/platform/amt/asf_boot_options/record"},
        InvalidCase{"short_record", R"({"asf_boot_options": {"record": "1610"}})", "/platform/amt/asf_boot_options"},
        InvalidCase{"two_table_forms", R"({"config_block": {"flags": 16, "raw": "00"}})", "/platform/amt/config_block"},
        InvalidCase{"raw_below_header", R"({"config_block": {"raw": "0000"}})", "/platform/amt/config_block/raw"},
        InvalidCase{"firmware_type_too_large", R"({"me_platform_data": {"firmware_type": 16}})",
                    "/platform/amt/me_platform_data/firmware_type"},
        InvalidCase{"small_setup_data", R"({"me_setup_data": {"size": 16}})", "/platform/amt/me_setup_data/size"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
