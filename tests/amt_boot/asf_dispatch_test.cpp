// The ASF dispatcher reached through AmtServicesProtocol slot 11: what it
// refuses before doing anything, the special commands it does not carry
// out, and the storage-redirection boot on a platform without a legacy BIOS.
#include <gtest/gtest.h>

#include <algorithm>

#include "amt/amt_services.h"
#include "boot_manager/boot_execution.h"
#include "boot_manager/boot_hooks.h"
#include "platform/csm/legacy_bios.h"
#include "platform/firmware.h"
#include "hostsim/pi/status_code.h"
#include "services/connect.h"
#include "support/status.h"
#include "tests/amt_boot/asf_fixture.h"

namespace asf_test {
namespace {

const char kRedirectionDevice[] = "PciRoot(0x0)/Pci(0x14,0x0)/USB(11,0)";
const char kDisk[] = "PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x0,0xFFFF,0x0)";

std::string BootFile(const char *device) { return std::string(device) + "/\\EFI\\BOOT\\BOOTX64.EFI"; }

json Amt(bool redirection, unsigned special_command) {
  return {{"policy", {{"answers", {{"2", redirection}, {"4", true}}}}},
          {"asf_boot_options", {{"special_command", special_command}}}};
}

// A type 2 platform (redirection port 11) with a fixed disk and the ME's
// virtual device on port 11, both holding a boot file that returns.
json Platform(json amt, json options) {
  json variables = OemVariables(QvOrderHex({1}), QvOrderHex({}));
  for (json &o : options) variables.push_back(std::move(o));
  return {{"pci", json::array({{{"device", "0x1F"}, {"function", 0}, {"vendor_id", "0x8086"}, {"device_id", "0x9D48"},
                                {"class_code", "0x060100"}}})},
          {"variables", variables},
          {"images", json::array({ReturningImage()})},
          {"devices", json::array({BootDisk(kDisk, false), BootDisk(kRedirectionDevice, true)})},
          {"amt", std::move(amt)}};
}

json BootOrder(std::vector<uint16_t> numbers) {
  json list = json::array();
  for (uint16_t n : numbers) list.push_back(n);
  return Variable("BootOrder", {{"u16_list", list}});
}

TEST_F(AsfTest, ARecordWithoutBootOptionsIsNotFoundAndNothingHappens) {
  json amt = {{"policy", {{"answers", {{"2", true}}}}},
              {"asf_boot_options", {{"record", "15 10 000011BE 02 0000 0000 0000"}}}};
  Boot(Platform(amt, {BootOption(1, "Intel USBr CD/DVD", kRedirectionDevice), BootOrder({1})}));
  const uint64_t clears = ClearScreens();
  EXPECT_EQ(AmtBootDispatch(), EFI_NOT_FOUND);
  EXPECT_EQ(ClearScreens(), clears);
  EXPECT_TRUE(Started().empty());
  EXPECT_TRUE(Kbc()->Commands().empty());
}

TEST_F(AsfTest, CommandsWithoutAnActionClearTheScreenAndAreUnsupported) {
  for (unsigned command : {0x00u, 0x04u, 0x06u, 0x80u, 0xFFu}) {
    SCOPED_TRACE(command);
    Boot(Platform(Amt(false, command), {BootOption(1, "disk", BootFile(kDisk)), BootOrder({1})}));
    const uint64_t clears = ClearScreens();
    EXPECT_EQ(AmtBootDispatch(), EFI_UNSUPPORTED);
    EXPECT_EQ(ClearScreens(), clears + 1);
    EXPECT_TRUE(Started().empty());
    EXPECT_TRUE(Kbc()->Commands().empty());
    TearDown();
    host_.reset();
  }
}

TEST_F(AsfTest, RedirectionWithoutItsOptionIsUnsupportedBeforeTheScreenIsCleared) {
  struct Case {
    const char *what;
    json options;
  } cases[] = {
      {"no BootOrder, no BootNext", json::array()},
      {"options, none of them the redirection device",
       json::array({BootOption(1, "disk", BootFile(kDisk)), BootOption(2, "USB CD/DVD", kRedirectionDevice),
                    BootOption(3, "Intel USBr CD/DVD", BootFile(kDisk)), BootOrder({1, 2, 3})})},
      // The legacy form is looked for only with a legacy BIOS.
      {"only a legacy redirection option",
       json::array({LegacyBootOption(4, "Intel USBr CD/DVD", 0x03, 18), BootOrder({4})})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The special command would boot the disk; redirection comes first.
    Boot(Platform(Amt(true, 0x02), c.options));
    const uint64_t clears = ClearScreens();
    EXPECT_EQ(AmtBootDispatch(), EFI_UNSUPPORTED);
    EXPECT_EQ(ClearScreens(), clears);
    EXPECT_TRUE(Started().empty());
    EXPECT_TRUE(Kbc()->Commands().empty());
    TearDown();
    host_.reset();
  }
}

TEST_F(AsfTest, RedirectionBootsTheUefiTargetAfterTheSpaceKey) {
  Boot(Platform(Amt(true, 0x02), {BootOption(1, "disk", BootFile(kDisk)), BootOption(2, "USB CD/DVD", kRedirectionDevice),
                                  BootOption(5, "Intel USBr CD/DVD", kRedirectionDevice), BootOrder({1, 2, 5})}));
  // As the platform's boot code does before it asks: the devices are connected.
  IgnoreStatus(ConnectAllControllers());
  // The image returns, so the dispatch comes back: without a legacy BIOS its
  // result is the failed look-up.
  EXPECT_EQ(AmtBootDispatch(), EFI_NOT_FOUND);
  EXPECT_EQ(Started(), std::vector<std::string>{Canonical(BootFile(kRedirectionDevice))});
  EXPECT_EQ(Kbc()->InjectedKeys(), std::vector<uint8_t>{0x39});

  // The key was in the controller before anything of the boot happened,
  // and ReadyToBoot was signalled before the image was loaded.
  const auto &events = P().GetTrace().Events();
  auto key = std::find_if(events.begin(), events.end(),
                          [](const hostsim::TraceEvent &e) { return e.text.find("scan code 0x39") != std::string::npos; });
  auto ready = std::find_if(events.begin(), events.end(), [](const hostsim::TraceEvent &e) {
    return e.text.rfind("signal group EfiEventReadyToBoot", 0) == 0;
  });
  auto start = std::find_if(events.begin(), events.end(), [](const hostsim::TraceEvent &e) {
    return e.text.rfind("LoadImage ", 0) == 0 && e.text.find("BOOTX64.EFI") != std::string::npos;
  });
  ASSERT_NE(key, events.end());
  ASSERT_NE(ready, events.end());
  ASSERT_NE(start, events.end());
  EXPECT_LT(key, ready);
  EXPECT_LT(ready, start);
  const auto &codes = P().Get<hostsim::StatusCode>().Records();
  EXPECT_TRUE(std::any_of(codes.begin(), codes.end(), [](const hostsim::StatusCodeRecord &r) {
    return r.value == 0x03051001u && (r.type & 0xFF) == EFI_PROGRESS_CODE;
  }));
  // The boot ran as option 5 (the existing Boot0005, no new variable for a
  // free number), and BootCurrent went with the image's return.
  EXPECT_EQ(Record(u"Boot0000"), nullptr);
  EXPECT_EQ(Record(u"BootCurrent"), nullptr);
}

TEST_F(AsfTest, TheRedirectionOptionMustBePermittedToBoot) {
  // QV_BootOptions without USB boot: the option is chosen, the key injected,
  // the boot refused.
  json description = Platform(Amt(true, 0), {BootOption(5, "Intel USBr CD/DVD", kRedirectionDevice), BootOrder({5})});
  description["variables"] = OemVariables(QvOrderHex({5}), QvOrderHex({}), "010000000100");
  description["variables"].push_back(BootOption(5, "Intel USBr CD/DVD", kRedirectionDevice));
  description["variables"].push_back(BootOrder({5}));
  Boot(description);
  IgnoreStatus(ConnectAllControllers());
  EXPECT_EQ(AmtBootDispatch(), EFI_NOT_FOUND);
  EXPECT_TRUE(Started().empty());
  EXPECT_EQ(Kbc()->InjectedKeys(), std::vector<uint8_t>{0x39});
}

// A legacy BIOS whose only trace is its presence: the dispatcher only looks
// it up (any call through it would find no function). The legacy boot
// routine start-up would register notes which options it got, and how many
// images had been started by then.
struct LegacyBoot {
  uint64_t option;
  size_t images_started_before;
};
std::vector<LegacyBoot> *gLegacyBoots = nullptr;
class AsfLegacyTest;
AsfLegacyTest *gTest = nullptr;

class AsfLegacyTest : public AsfTest {
 protected:
  void BootWithLegacyBios(json description) {
    Boot(std::move(description));
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(BS()->InstallProtocolInterface(&handle, (EFI_GUID *)&gEfiLegacyBiosProtocolGuid, EFI_NATIVE_INTERFACE,
                                             &legacy_bios_),
              EFI_SUCCESS);
    IgnoreStatus(ConnectAllControllers());
    gLegacyBoots = &legacy_boots_;
    gTest = this;
    RegisterBootHooks(BootHooks{.LegacyBoot = &Record});
  }
  void TearDown() override {
    gLegacyBoots = nullptr;
    gTest = nullptr;
    AsfTest::TearDown();
  }
  static VOID Record(const BootRequest &Request) {
    LoadOption *Option = Request.Option;
    gLegacyBoots->push_back({Option->OptionNumber, gTest->Started().size()});
    Option->Status = EFI_SUCCESS;
  }
  EFI_LEGACY_BIOS_PROTOCOL legacy_bios_{};
  std::vector<LegacyBoot> legacy_boots_;
};

TEST_F(AsfLegacyTest, WithALegacyBiosTheLegacyTargetBootsAfterTheUefiTargetReturned) {
  BootWithLegacyBios(Platform(Amt(true, 0), {BootOption(5, "Intel USBr CD/DVD", kRedirectionDevice),
                                             LegacyBootOption(6, "Intel USBr CD/DVD", 0x03, 18), BootOrder({6, 5})}));
  EXPECT_EQ(AmtBootDispatch(), EFI_SUCCESS);
  EXPECT_EQ(Started(), std::vector<std::string>{Canonical(BootFile(kRedirectionDevice))});
  ASSERT_EQ(legacy_boots_.size(), 1u);
  EXPECT_EQ(legacy_boots_[0].option, 6u);
  EXPECT_EQ(legacy_boots_[0].images_started_before, 1u);
  // One key for both boots.
  EXPECT_EQ(Kbc()->Commands(), std::vector<uint8_t>{0xD2});
}

TEST_F(AsfLegacyTest, WithALegacyBiosALegacyTargetAloneIsEnough) {
  BootWithLegacyBios(Platform(Amt(true, 0), {BootOption(2, "USB CD/DVD", kRedirectionDevice),
                                             LegacyBootOption(6, "Intel USBr CD/DVD", 0x03, 18), BootOrder({2, 6})}));
  EXPECT_EQ(AmtBootDispatch(), EFI_SUCCESS);
  EXPECT_TRUE(Started().empty());
  ASSERT_EQ(legacy_boots_.size(), 1u);
  EXPECT_EQ(legacy_boots_[0].option, 6u);
  EXPECT_EQ(Kbc()->InjectedKeys(), std::vector<uint8_t>{0x39});
}

}  // namespace
}  // namespace asf_test
