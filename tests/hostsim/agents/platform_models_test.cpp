// The host models the boot execution and the pre-boot authentication talk to
// refuse what real components would refuse, and report it as a defect of the
// caller.
#include <gtest/gtest.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "hostsim/agents/application_launcher.h"

#include "hostsim/agents/boot_logo.h"
#include "hostsim/scenario/host_platform.h"
#include "hostsim/agents/interactive_section.h"
#include "hostsim/agents/platform_prompt.h"
#include "hostsim/agents/platform_state.h"
#include "platform/firmware.h"

namespace {

using json = nlohmann::json;

// Each test builds a HostPlatform from a small JSON scenario, captures its firmware and calls a
// model through the protocol interface that LocateProtocol hands out, as boot code would. It then
// compares the returned status with the calls the model recorded and the defects the host
// collected. A misuse therefore shows up twice, as an error status and as one defect, while an
// ordinary negative answer such as a missing file leaves no defect. Finish comes last in each
// test, because it ends the host's run and clears the captured firmware.
template <class T>
T *Locate(hostsim::Platform &p, const EFI_GUID &guid) {
  VOID *interface = nullptr;
  // EXPECT is used because ASSERT needs a function returning void. After a failed lookup the null
  // start value is what the caller gets, unless the lookup itself wrote something.
  EXPECT_EQ(p.BootServices()->LocateProtocol(&guid, nullptr, &interface), EFI_SUCCESS);
  return static_cast<T *>(interface);
}

std::vector<std::string> Finish(hostsim::HostPlatform &host) {
  std::vector<std::string> out;
  for (const hostsim::Defect &d : host.Finish()) out.push_back(d.message);
  // Runs after host.Finish, so the captured pointers are not replaced by null while the host is
  // still finishing. Calls through BS() have to come before this helper.
  FirmwareCapture(nullptr, nullptr);
  return out;
}

TEST(PlatformPromptModel, RefusesALineArrayThatDisagreesWithItsCount) {
  hostsim::HostPlatform host(json{{"platform_prompt", json::object()}});
  host.CaptureFirmware();
  auto *prompt = Locate<PlatformPromptProtocol>(*host, gPlatformPromptProtocolGuid);
  // The trailing null is not a line: the array holds two, so a count of 2 agrees with it and 3
  // does not.
  CHAR16 *lines[] = {(CHAR16 *)u"one", (CHAR16 *)u"two", nullptr};
  EFI_INPUT_KEY keys[] = {{0, 0x0D}, {0x17, 0}};
  EFI_INPUT_KEY pressed{};

  // The three refused calls have different mistakes: a count of 3 for two lines, no keys, and a 1
  // after the key count where the accepted call passes 0.
  EXPECT_EQ(prompt->ShowPrompt(u"T", lines, 3, keys, 1, 0, 0, &pressed, TRUE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(prompt->ShowPrompt(u"T", lines, 2, keys, 0, 0, 0, &pressed, TRUE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(prompt->ShowPrompt(u"T", lines, 2, keys, 1, 1, 0, &pressed, TRUE), EFI_INVALID_PARAMETER);
  // Refused calls are not recorded, which is why the accepted one is found at index 0 below.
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
  // The two callers differ in the first GUID field only, so a match on the remaining fields would
  // confuse them.
  const EFI_GUID a = EFI_GUID_INIT(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11);
  const EFI_GUID b = EFI_GUID_INIT(2, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11);

  EXPECT_EQ(section->Begin(&a), EFI_SUCCESS);
  EXPECT_EQ(section->End(&b), EFI_INVALID_PARAMETER);
  // The End for b must leave a's section open, otherwise the next End for a would fail.
  EXPECT_EQ(host->Get<hostsim::InteractiveSection>().OpenSections(), 1u);
  EXPECT_EQ(section->End(&a), EFI_SUCCESS);
  EXPECT_EQ(section->End(&a), EFI_INVALID_PARAMETER);
  // Of the four calls only the accepted Begin and End are recorded; the other two become the two
  // defects.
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
  // The copy carries the real function pointer at another address, so nothing but the This
  // argument can cause the refusal.
  BootLogoProtocol foreign{logo->SetBootLogo};
  EXPECT_EQ(logo->SetBootLogo(&foreign, nullptr, 0, 0, 0, 0), EFI_INVALID_PARAMETER);
  // The logo counts as shown from the start, and the refused call must not change that. The same
  // arguments with the right This then take it away.
  EXPECT_TRUE(host->Get<hostsim::BootLogo>().LogoShown());
  EXPECT_EQ(logo->SetBootLogo(logo, nullptr, 0, 0, 0, 0), EFI_SUCCESS);
  EXPECT_FALSE(host->Get<hostsim::BootLogo>().LogoShown());

  EXPECT_EQ(Finish(host).size(), 2u);
}

// ---- The application launcher and its launch data provider ----------------------------

json Volume(bool with_application) {
  // The unrelated file is there in both variants, so the negative case fails on the path and not
  // on an empty volume.
  json files = {{"EFI/OS/other.efi", "00"}};
  if (with_application) files["EFI/Winmagic/wmsinit64.efi"] = "4D5A";
  return {{"kind", "file_system"}, {"path", "PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)"}, {"files", files}};
}

TEST(ApplicationLauncherModel, AnswersTheResultOnlyWhenAVolumeHoldsThePath) {
  for (bool present : {false, true}) {
    hostsim::HostPlatform host(json{{"application_launcher", {{"result", "0xFF0F"}}}, {"devices", {Volume(present)}}});
    host.CaptureFirmware();
    auto *launcher = Locate<ApplicationLauncherProtocol>(*host, gApplicationLauncherProtocolGuid);
    // With the file present, Launch answers the number the scenario gives as text, 0xFF0F; without
    // it, the configured result is not used.
    EXPECT_EQ(launcher->Launch(PREBOOT_AUTH_APPLICATION_PATH, nullptr, 0), present ? 0xFF0Fu : EFI_NOT_FOUND);
    const auto &calls = host->Get<hostsim::ApplicationLauncher>().Calls();
    // A launch of a missing file is still recorded, with found set to false, and is no defect.
    // Calls with bad arguments, in the next test, are not recorded.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].found, present);
    EXPECT_EQ(calls[0].tpl, TPL_APPLICATION);
    EXPECT_TRUE(Finish(host).empty());
  }
}

TEST(ApplicationLauncherModel, RefusesDataItsSizeDoesNotDescribe) {
  hostsim::HostPlatform host(json{{"application_launcher", json::object()}, {"devices", {Volume(true)}}});
  host.CaptureFirmware();
  auto *launcher = Locate<ApplicationLauncherProtocol>(*host, gApplicationLauncherProtocolGuid);
  VOID *block = nullptr;
  ASSERT_EQ(BS()->AllocatePool(EfiBootServicesData, 8, &block), EFI_SUCCESS);
  std::memset(block, 0x11, 8);
  // The four refusals are a null path, a size without data, data without a size, and 9 bytes
  // claimed for a block of 8.
  EXPECT_EQ(launcher->Launch(nullptr, nullptr, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(launcher->Launch(PREBOOT_AUTH_APPLICATION_PATH, nullptr, 4), EFI_INVALID_PARAMETER);
  EXPECT_EQ(launcher->Launch(PREBOOT_AUTH_APPLICATION_PATH, block, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(launcher->Launch(PREBOOT_AUTH_APPLICATION_PATH, block, 9), EFI_INVALID_PARAMETER);
  EXPECT_EQ(launcher->Launch(PREBOOT_AUTH_APPLICATION_PATH, block, 8), EFI_SUCCESS);
  const auto &calls = host->Get<hostsim::ApplicationLauncher>().Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].data, hostsim::Bytes(8, 0x11));
  // Launch leaves the block with the caller, who frees it here before Finish. The four defects
  // expected below are then just the four refused launches.
  EXPECT_EQ(BS()->FreePool(block), EFI_SUCCESS);
  EXPECT_EQ(Finish(host).size(), 4u);
}

TEST(LaunchDataProviderModel, FreeingTheDataUnclearedIsADefect) {
  for (bool clear : {true, false}) {
    hostsim::HostPlatform host(json{{"launch_data_provider", {{"data", "A1A2A3"}}}});
    host.CaptureFirmware();
    auto *provider = Locate<LaunchDataProviderProtocol>(*host, gLaunchDataProviderProtocolGuid);
    VOID *data = nullptr;
    UINT64 size = 0;
    ASSERT_EQ(provider->GetLaunchData(&data, &size), EFI_SUCCESS);
    ASSERT_EQ(size, 3u);
    EXPECT_EQ(std::memcmp(data, "\xA1\xA2\xA3", 3), 0);
    // Clearing one byte of three leaves A2 and A3 in place, and that must count as uncleared.
    if (clear) std::memset(data, 0, 3);
    else static_cast<uint8_t *>(data)[0] = 0;  // only partly cleared
    // The free succeeds either way. Leftover data is reported through the model's counters and a
    // defect, not through the status.
    EXPECT_EQ(BS()->FreePool(data), EFI_SUCCESS);
    auto &model = host->Get<hostsim::LaunchDataProvider>();
    EXPECT_EQ(model.FreedCleared(), clear ? 1u : 0u);
    EXPECT_EQ(model.FreedUncleared(), clear ? 0u : 1u);
    const auto defects = Finish(host);
    ASSERT_EQ(defects.size(), clear ? 0u : 1u);
    if (!clear) EXPECT_NE(defects[0].find("freed without being cleared"), std::string::npos) << defects[0];
  }
}

TEST(LaunchDataProviderModel, WithoutDataItHandsOutNothing) {
  hostsim::HostPlatform host(json{{"launch_data_provider", json::object()}});
  host.CaptureFirmware();
  auto *provider = Locate<LaunchDataProviderProtocol>(*host, gLaunchDataProviderProtocolGuid);
  // Both outputs start with values other than null and 0, so the checks below prove that the
  // failing call wrote them.
  VOID *data = reinterpret_cast<VOID *>(1);
  UINT64 size = 5;
  EXPECT_EQ(provider->GetLaunchData(&data, &size), EFI_NOT_FOUND);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_TRUE(Finish(host).empty());
}

}  // namespace
