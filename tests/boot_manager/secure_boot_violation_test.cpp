// An image that fails authentication: the Secure Boot prompt when Secure
// Boot is on, the load-error code and the status in the record either way.
#include <gtest/gtest.h>

#include "tests/boot_manager/boot_fixture.h"
#include "hostsim/text/guid_text.h"
#include "hostsim/agents/interactive_section.h"
#include "hostsim/agents/platform_prompt.h"
#include "platform/amt/driver_guid.h"

namespace boot_test {
namespace {

struct ViolationCase {
  const char *name;
  std::optional<std::string> secure_boot;  // the variable's data
  bool prompt_present;
  bool prompt_shown;
};

class SecureBootViolationTest : public BootTest, public ::testing::WithParamInterface<ViolationCase> {};

TEST_P(SecureBootViolationTest, PromptOnlyWithSecureBootOnAndTheFailureRecorded) {
  const ViolationCase &c = GetParam();
  json description = BasePlatform();
  if (c.secure_boot) {
    description["variables"].push_back(
        {{"name", "SecureBoot"}, {"attributes", "BS+RT"}, {"data", *c.secure_boot}, {"read_only", true}});
  }
  if (c.prompt_present) description["platform_prompt"] = json::object();
  description["interactive_section"] = json::object();
  Boot(description, [](hostsim::Platform &p) {
    p.Get<hostsim::Images>().SetImageVerdict("loader", EFI_SECURITY_VIOLATION);
  });
  LoadOption *option = Option(kLoaderPath);

  BootLoadOption(option);

  EXPECT_EQ(option->Status, EFI_SECURITY_VIOLATION);
  EXPECT_FALSE(seen_.ran);
  auto codes = Codes(0x03051002);
  ASSERT_EQ(codes.size(), 1u);
  EXPECT_EQ(codes[0].type, 0x40000002u);
  EXPECT_TRUE(Codes(0x03058001).empty());

  auto *prompt = P().Find<hostsim::PlatformPrompt>();
  const auto &sections = P().Get<hostsim::InteractiveSection>().Calls();
  if (!c.prompt_shown) {
    if (prompt != nullptr) EXPECT_TRUE(prompt->Calls().empty());
    EXPECT_TRUE(sections.empty());
    return;
  }
  ASSERT_NE(prompt, nullptr);
  ASSERT_EQ(prompt->Calls().size(), 1u);
  const hostsim::PromptCall &call = prompt->Calls()[0];
  EXPECT_EQ(call.title, u"Secure Boot");
  EXPECT_EQ(call.lines, (std::vector<std::u16string>{u"Selected boot image did not authenticate.",
                                                     u"Please press enter to attempt boot to next device."}));
  ASSERT_EQ(call.keys.size(), 1u);
  EXPECT_EQ(call.keys[0].ScanCode, 0);
  EXPECT_EQ(call.keys[0].UnicodeChar, 0x000D);
  EXPECT_TRUE(call.wait);
  // The prompt runs inside one interactive section of this driver.
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_TRUE(sections[0].begin);
  EXPECT_FALSE(sections[1].begin);
  EXPECT_EQ(hostsim::GuidToText(sections[0].caller), hostsim::GuidToText(gAmtBootDriverGuid));
  EXPECT_EQ(hostsim::GuidToText(sections[1].caller), hostsim::GuidToText(gAmtBootDriverGuid));
  EXPECT_LT(sections[0].time_us, call.time_us + 1);
  EXPECT_LT(TraceIndex("interactive section begin"), TraceIndex("prompt \"Secure Boot\" shown"));
  EXPECT_LT(TraceIndex("prompt \"Secure Boot\" answered"), TraceIndex("interactive section end"));
  EXPECT_EQ(P().Get<hostsim::InteractiveSection>().OpenSections(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SecureBootViolationTest,
    ::testing::Values(ViolationCase{"SecureBootOn", "01", true, true},
                      ViolationCase{"SecureBootOff", "00", true, false},
                      ViolationCase{"NoSecureBootVariable", std::nullopt, true, false},
                      ViolationCase{"OnWithoutPrompt", "01", false, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(BootTest, AccessDeniedShowsNoPromptButFailsTheSameWay) {
  json description = BasePlatform();
  description["variables"].push_back({{"name", "SecureBoot"}, {"attributes", "BS+RT"}, {"data", "01"}});
  description["platform_prompt"] = json::object();
  Boot(description, [](hostsim::Platform &p) {
    p.Get<hostsim::Images>().SetImageVerdict("loader", EFI_ACCESS_DENIED);
  });
  LoadOption *option = Option(kLoaderPath);

  BootLoadOption(option);

  EXPECT_EQ(option->Status, EFI_ACCESS_DENIED);
  EXPECT_TRUE(P().Get<hostsim::PlatformPrompt>().Calls().empty());
  EXPECT_EQ(Codes(0x03051002).size(), 1u);
}

}  // namespace
}  // namespace boot_test
