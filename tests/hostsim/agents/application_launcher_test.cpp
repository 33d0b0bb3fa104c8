// The application launcher and its launch data provider: the launcher
// answers EFI_NOT_FOUND when no volume holds the path and refuses a size its
// data does not hold; freeing the launch data uncleared is a defect.
#include <gtest/gtest.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "hostsim/agents/application_launcher.h"
#include "hostsim/scenario/host_platform.h"
#include "platform/firmware.h"

namespace {

using json = nlohmann::json;

// Uses EXPECT_EQ because a function that returns a value cannot use ASSERT_EQ. If the lookup
// fails, the test is marked as failed but goes on with whatever pointer is there.
template <class T>
T *Locate(hostsim::Platform &p, const EFI_GUID &guid) {
  VOID *interface = nullptr;
  EXPECT_EQ(p.BootServices()->LocateProtocol(&guid, nullptr, &interface), EFI_SUCCESS);
  return static_cast<T *>(interface);
}

// Ends the run and returns the defect messages. The firmware capture is dropped only after
// host.Finish(), so it stays in place while the defects are gathered. Tests call this last, since
// BS() depends on the capture.
std::vector<std::string> Finish(hostsim::HostPlatform &host) {
  std::vector<std::string> out;
  for (const hostsim::Defect &d : host.Finish()) out.push_back(d.message);
  FirmwareCapture(nullptr, nullptr);
  return out;
}

json Volume(bool with_application) {
  // This file is present in both variants, so EFI_NOT_FOUND means that the path is missing and not
  // that there is no volume.
  json files = {{"EFI/OS/other.efi", "00"}};
  if (with_application) files["EFI/Winmagic/wmsinit64.efi"] = "4D5A";
  return {{"kind", "file_system"}, {"path", "PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)"}, {"files", files}};
}

TEST(ApplicationLauncherModel, AnswersTheResultOnlyWhenAVolumeHoldsThePath) {
  // Each pass builds its own host, so the call list starts empty and must hold one entry.
  for (bool present : {false, true}) {
    hostsim::HostPlatform host(json{{"application_launcher", {{"result", "0xFF0F"}}}, {"devices", {Volume(present)}}});
    host.CaptureFirmware();
    auto *launcher = Locate<ApplicationLauncherProtocol>(*host, gApplicationLauncherProtocolGuid);
    // 0xFF0F is not a status the launcher would choose by itself, which shows that the configured
    // result is passed through unchanged.
    EXPECT_EQ(launcher->Launch(PREBOOT_AUTH_APPLICATION_PATH, nullptr, 0), present ? 0xFF0Fu : EFI_NOT_FOUND);
    const auto &calls = host->Get<hostsim::ApplicationLauncher>().Calls();
    // A launch whose path was not found is recorded as well, with `found` false.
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
  // The data must be a pool block of known size, as the size passed to Launch is judged against
  // it.
  ASSERT_EQ(BS()->AllocatePool(EfiBootServicesData, 8, &block), EFI_SUCCESS);
  std::memset(block, 0x11, 8);
  // Four refusals: no path, a size without data, data without a size, and 9 bytes claimed for a
  // block of 8. Only the exact size is accepted, and with no "result" configured the answer is
  // EFI_SUCCESS.
  EXPECT_EQ(launcher->Launch(nullptr, nullptr, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(launcher->Launch(PREBOOT_AUTH_APPLICATION_PATH, nullptr, 4), EFI_INVALID_PARAMETER);
  EXPECT_EQ(launcher->Launch(PREBOOT_AUTH_APPLICATION_PATH, block, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(launcher->Launch(PREBOOT_AUTH_APPLICATION_PATH, block, 9), EFI_INVALID_PARAMETER);
  EXPECT_EQ(launcher->Launch(PREBOOT_AUTH_APPLICATION_PATH, block, 8), EFI_SUCCESS);
  const auto &calls = host->Get<hostsim::ApplicationLauncher>().Calls();
  // Refused launches are not recorded, so only the accepted one appears.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].data, hostsim::Bytes(8, 0x11));
  // Launch leaves the block with the caller, who still has to free it.
  EXPECT_EQ(BS()->FreePool(block), EFI_SUCCESS);
  // One defect for each refused launch; the accepted one adds none.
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
    // Stops here on a wrong size, because the comparison and the clearing below touch 3 bytes.
    ASSERT_EQ(size, 3u);
    EXPECT_EQ(std::memcmp(data, "\xA1\xA2\xA3", 3), 0);
    if (clear) std::memset(data, 0, 3);
    else static_cast<uint8_t *>(data)[0] = 0;  // only partly cleared
    // The caller frees the data, and the model looks at the contents at that moment. In the second
    // pass A2 and A3 are still there, so zeroing the first byte alone counts as uncleared.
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
  // Both outputs start with values other than zero, so the checks prove that the failing call
  // resets them.
  VOID *data = reinterpret_cast<VOID *>(1);
  UINT64 size = 5;
  EXPECT_EQ(provider->GetLaunchData(&data, &size), EFI_NOT_FOUND);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_TRUE(Finish(host).empty());
}

}  // namespace
