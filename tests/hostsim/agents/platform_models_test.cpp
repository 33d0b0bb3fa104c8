// The host models the boot execution talks to refuse what real components
// would refuse, and report it as a defect of the caller.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "hostsim/agents/boot_logo.h"
#include "hostsim/scenario/host_platform.h"
#include "hostsim/agents/interactive_section.h"
#include "hostsim/agents/platform_prompt.h"
#include "hostsim/agents/platform_state.h"
#include "platform/firmware.h"

namespace {

using json = nlohmann::json;

template <class T>
T *Locate(hostsim::Platform &p, const EFI_GUID &guid) {
  VOID *interface = nullptr;
  EXPECT_EQ(p.BootServices()->LocateProtocol(&guid, nullptr, &interface), EFI_SUCCESS);
  return static_cast<T *>(interface);
}

std::vector<std::string> Finish(hostsim::HostPlatform &host) {
  std::vector<std::string> out;
  for (const hostsim::Defect &d : host.Finish()) out.push_back(d.message);
  FirmwareCapture(nullptr, nullptr);
  return out;
}

TEST(PlatformPromptModel, RefusesALineArrayThatDisagreesWithItsCount) {
  hostsim::HostPlatform host(json{{"platform_prompt", json::object()}});
  host.CaptureFirmware();
  auto *prompt = Locate<PlatformPromptProtocol>(*host, gPlatformPromptProtocolGuid);
  CHAR16 *lines[] = {(CHAR16 *)u"one", (CHAR16 *)u"two", nullptr};
  EFI_INPUT_KEY keys[] = {{0, 0x0D}, {0x17, 0}};
  EFI_INPUT_KEY pressed{};

  EXPECT_EQ(prompt->ShowPrompt(u"T", lines, 3, keys, 1, 0, 0, &pressed, TRUE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(prompt->ShowPrompt(u"T", lines, 2, keys, 0, 0, 0, &pressed, TRUE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(prompt->ShowPrompt(u"T", lines, 2, keys, 1, 1, 0, &pressed, TRUE), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(host->Get<hostsim::PlatformPrompt>().Calls().empty());
  EXPECT_EQ(prompt->ShowPrompt(u"T", lines, 2, keys, 2, 0, 0, &pressed, FALSE), EFI_SUCCESS);
  EXPECT_EQ(pressed.UnicodeChar, 0x0D) << "the first given key is pressed";
  ASSERT_EQ(host->Get<hostsim::PlatformPrompt>().Calls().size(), 1u);
  EXPECT_FALSE(host->Get<hostsim::PlatformPrompt>().Calls()[0].wait);

  EXPECT_EQ(Finish(host).size(), 3u);
}

TEST(InteractiveSectionModel, EndWithoutBeginOfTheSameCallerIsADefect) {
  hostsim::HostPlatform host(json{{"interactive_section", json::object()}});
  host.CaptureFirmware();
  auto *section = Locate<INTERACTIVE_SECTION_PROTOCOL>(*host, gInteractiveSectionProtocolGuid);
  const EFI_GUID a = EFI_GUID_INIT(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11);
  const EFI_GUID b = EFI_GUID_INIT(2, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11);

  EXPECT_EQ(section->Begin(&a), EFI_SUCCESS);
  EXPECT_EQ(section->End(&b), EFI_INVALID_PARAMETER);
  EXPECT_EQ(host->Get<hostsim::InteractiveSection>().OpenSections(), 1u);
  EXPECT_EQ(section->End(&a), EFI_SUCCESS);
  EXPECT_EQ(section->End(&a), EFI_INVALID_PARAMETER);
  EXPECT_EQ(host->Get<hostsim::InteractiveSection>().Calls().size(), 2u);

  EXPECT_EQ(Finish(host).size(), 2u);
}

TEST(PlatformStateAndLogoModels, NullPointersAndForeignThisAreDefects) {
  hostsim::HostPlatform host(json{{"platform_state", {{"state", 7u}}}, {"boot_logo", json::object()}});
  host.CaptureFirmware();
  auto *state = Locate<PlatformStateProtocol>(*host, gPlatformStateProtocolGuid);
  auto *logo = Locate<BootLogoProtocol>(*host, gBootLogoProtocolGuid);
  UINT32 value = 0;

  EXPECT_EQ(state->GetState(&value), EFI_SUCCESS);
  EXPECT_EQ(value, 7u);
  EXPECT_EQ(state->SetState(nullptr), EFI_INVALID_PARAMETER);
  BootLogoProtocol foreign{logo->SetBootLogo};
  EXPECT_EQ(logo->SetBootLogo(&foreign, nullptr, 0, 0, 0, 0), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(host->Get<hostsim::BootLogo>().LogoShown());
  EXPECT_EQ(logo->SetBootLogo(logo, nullptr, 0, 0, 0, 0), EFI_SUCCESS);
  EXPECT_FALSE(host->Get<hostsim::BootLogo>().LogoShown());

  EXPECT_EQ(Finish(host).size(), 2u);
}

}  // namespace
