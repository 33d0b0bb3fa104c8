// DriverEntry on the host platform: each start-up step's effect and the
// order of the steps, with small stand-ins for the platform components that
// start-up asks (AMT policy, ME setup data, platform mode, USB device
// policy, ME interface, AMT configuration block).
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "amt_boot/usb_filter.h"
#include "boot_manager/boot_execution.h"
#include "boot_manager/boot_hooks.h"
#include "boot_manager/refresh.h"
#include "core/driver_entry.h"
#include "legacy/legacy_boot.h"
#include "legacy/legacy_options.h"
#include "legacy/legacy_refresh.h"
#include "preboot_auth/preboot_auth.h"
#include "tests/core/core_fixture.h"
#include "hostsim/pi/hii_database.h"
#include "hostsim/pi/pcd.h"
#include "platform/amt/amt_config_block.h"
#include "platform/amt/amt_policy.h"
#include "platform/amt/amt_services.h"
#include "platform/amt/driver_guid.h"
#include "platform/amt/markers.h"
#include "platform/amt/me_interface.h"
#include "platform/amt/me_setup_data.h"
#include "platform/amt/menu_entry.h"
#include "platform/amt/platform_mode.h"
#include "platform/amt/usb_device_policy.h"
#include "tests/common/bytes.h"
#include "services/core_services.h"

namespace core_test {
namespace {

using nlohmann::json;

// ---- Stand-ins for the platform components ------------------------------------------

struct Components {
  // Indexed by the query's position in gPolicy, so 13 entries cover slots 0 to 12. Zero
  // initialization makes each query answer FALSE until a test sets its slot.
  BOOLEAN answers[13] = {};
  std::vector<USB_DEVICE_FILTER> filters;
  // Holds copies of the bytes passed to Send, so a test can compare them after the sender's buffer
  // is gone.
  std::vector<Bytes> messages;
};
Components gComponents;

// Set by Run before the driver starts, because RegisterFilter writes to its trace. It is not an
// owner: the platform belongs to host_.
hostsim::Platform *gPlatform = nullptr;

// Reports success even for FALSE, so the driver sees a definite "no" and not a failed query. The
// slot is not range checked and must stay below 13.
EFI_STATUS EFIAPI Answer(UINTN slot, BOOLEAN *out) {
  *out = gComponents.answers[slot];
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI Q2(AmtPolicyProtocol *, BOOLEAN *a) { return Answer(2, a); }
EFI_STATUS EFIAPI Q4(AmtPolicyProtocol *, BOOLEAN *a) { return Answer(4, a); }
EFI_STATUS EFIAPI Q6(AmtPolicyProtocol *, BOOLEAN *a) { return Answer(6, a); }
EFI_STATUS EFIAPI Q7(AmtPolicyProtocol *, BOOLEAN *a) { return Answer(7, a); }
EFI_STATUS EFIAPI Q8(AmtPolicyProtocol *, BOOLEAN *a) { return Answer(8, a); }
EFI_STATUS EFIAPI Q9(AmtPolicyProtocol *, BOOLEAN *a) { return Answer(9, a); }
EFI_STATUS EFIAPI Q10(AmtPolicyProtocol *, BOOLEAN *a) { return Answer(10, a); }
EFI_STATUS EFIAPI Q12(AmtPolicyProtocol *, BOOLEAN *a) { return Answer(12, a); }
AmtPolicyProtocol gPolicy = {nullptr, nullptr, &Q2, nullptr, &Q4, nullptr, &Q6,
                             &Q7,     &Q8,     &Q9, &Q10,    nullptr, &Q12};

// Records the filter for the pointer check and also adds a trace line in the "test" category,
// which Steps keeps. That is how the registration gets its place among the ordered steps.
EFI_STATUS EFIAPI RegisterFilter(USB_DEVICE_FILTER filter) {
  gComponents.filters.push_back(filter);
  gPlatform->GetTrace().Add("test", "UsbPolicy RegisterFilter");
  return EFI_SUCCESS;
}
UsbDevicePolicyProtocol gUsbPolicy = {nullptr, nullptr, &RegisterFilter};

EFI_STATUS EFIAPI Send(UINT32, VOID *message, UINT32 length, UINT8, UINT8) {
  const auto *p = static_cast<const uint8_t *>(message);
  gComponents.messages.emplace_back(p, p + length);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI MeStatus(UINT32 *status) {
  *status = 0;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI MeMode(UINT32 *mode) {
  *mode = ME_MODE_NORMAL;
  return EFI_SUCCESS;
}
// Only sending, status and mode are filled in, so the ME path under test may use no other entry.
// Status and mode report zero and normal, the state in which the driver is expected to send.
MeInterfaceProtocol gMe = {nullptr, nullptr, &Send, nullptr, nullptr, nullptr, nullptr, &MeStatus, &MeMode};

EFI_STATUS EFIAPI ModeIsRequest(UINT32 *mode) {
  *mode = PLATFORM_MODE_REQUEST;
  return EFI_SUCCESS;
}
PlatformModeProtocol gPlatformMode = {&ModeIsRequest};

// A configuration block table holding the AMT block with the watchdog allowed.
struct ConfigTable {
  // The block follows directly after the header, so one TotalLength of sizeof gConfig spans both.
  ConfigBlockTableHeader header;
  AmtConfigBlock amt;
};
ConfigTable gConfig;

MeSetupData gSetup;

// What a test platform carries besides the description.
struct Parts {
  // The defaults give a platform with policy, setup data and USB policy but no ME; a test changes
  // only the parts it is about.
  bool policy = true;
  bool setup_data = true;
  bool usb_policy = true;
  // Brings in two protocols, the ME interface and the configuration block table, since the
  // watchdog test needs both.
  bool me = false;
  bool platform_mode = false;
  std::vector<EFI_GUID> preinstalled;
};

const char *kFactoryFlagsGuid = "20AB3EB1-3C8F-4A4C-B87E-372426066D97";
const char *kMePlatformDataGuid = "992C52C8-BC01-4ECD-20BF-F957160E9EF7";

// Two hex digits make one data byte, so "02" is a one-byte variable and "0000" a two-byte one.
json FactoryFlags(const std::string &hex) {
  return {{"name", "MeoptionsFactoryConfigFlags"}, {"guid", kFactoryFlagsGuid}, {"attributes", "NV+BS+RT"},
          {"data", hex}};
}

class StartupTest : public CoreTest {
 protected:
  void SetUp() override {
    gComponents = Components{};
    // The 0xEE pattern tells written bytes from untouched ones; a zero fill would hide the driver
    // writing a zero.
    std::memset(&gSetup, 0xEE, sizeof gSetup);
    std::memset(&gConfig, 0, sizeof gConfig);
    gConfig.header.TotalLength = sizeof gConfig;
    gConfig.header.NumberOfBlocks = 1;
    gConfig.amt.Header.Size = sizeof gConfig.amt;
    gConfig.amt.Header.Guid = gAmtConfigBlockGuid;
    gConfig.amt.Flags = AMT_CONFIG_WATCHDOG_ALLOWED;
  }
  void TearDown() override {
    CoreTest::TearDown();
    gPlatform = nullptr;
  }

  // Builds the platform, installs the stand-ins and runs the entry point.
  EFI_STATUS Run(const json &description, const Parts &setup) {
    host_ = host_test::PlatformBuilder::From(description).Build();
    gPlatform = &host_->Get();
    host_->Start();
    for (const EFI_GUID &g : setup.preinstalled) InstallNew(g, nullptr);
    if (setup.policy) InstallNew(gAmtPolicyProtocolGuid, &gPolicy);
    if (setup.setup_data) InstallNew(gMeSetupDataProtocolGuid, &gSetup);
    if (setup.usb_policy) InstallNew(gUsbDevicePolicyProtocolGuid, &gUsbPolicy);
    if (setup.platform_mode) InstallNew(gPlatformModeProtocolGuid, &gPlatformMode);
    if (setup.me) {
      InstallNew(gMeInterfaceProtocolGuid, &gMe);
      InstallNew(gAmtConfigBlockTableProtocolGuid, &gConfig);
    }
    trace_start_ = P().GetTrace().Events().size();
    return host_->StartDriver(&DriverEntry);
  }

  // Trace lines since the entry point began, of the categories that show
  // the start-up steps (the dispatcher's Loaded Image installs left out).
  std::vector<std::string> Steps() {
    std::vector<std::string> out;
    const auto &events = P().GetTrace().Events();
    for (size_t i = trace_start_; i < events.size(); ++i) {
      const hostsim::TraceEvent &e = events[i];
      if (e.text.find("EfiLoadedImage") != std::string::npos) continue;
      // Variable reads are kept only for the factory flags, and protocol events only for installs
      // and notify registrations. Other reads and lookups would tie the expected list to details
      // that are not steps.
      if (e.category == "hii" || e.category == "test" || e.category == "pcd" ||
          (e.category == "variable-read" && e.text.find("MeoptionsFactoryConfigFlags") != std::string::npos) ||
          (e.category == "protocol" && (e.text.rfind("InstallProtocol ", 0) == 0 ||
                                        e.text.rfind("RegisterProtocolNotify ", 0) == 0))) {
        // Cuts the line at its second space, leaving the action and its object: "SetBool 337 x"
        // becomes "SetBool 337". With fewer than two spaces the search gives npos and the whole
        // text is kept.
        out.push_back(e.text.substr(0, e.text.find(' ', e.text.find(' ') + 1)));
      }
    }
    return out;
  }
  // Asks with a zero-sized buffer, so a match comes back as EFI_BUFFER_TOO_SMALL with the bytes
  // needed. With 8-byte handles a size of 16 means two; any other status, such as not found,
  // counts as none.
  size_t HandlesWith(const EFI_GUID &guid) {
    UINTN size = 0;
    EFI_STATUS status = BS()->LocateHandle(ByProtocol, &guid, nullptr, &size, nullptr);
    return status == EFI_BUFFER_TOO_SMALL ? size / sizeof(EFI_HANDLE) : 0;
  }
  MenuEntry *Entry(const EFI_GUID &guid) {
    VOID *interface = nullptr;
    return EFI_ERROR(BS()->LocateProtocol(&guid, nullptr, &interface)) ? nullptr
                                                                      : static_cast<MenuEntry *>(interface);
  }

  size_t trace_start_ = 0;
};

// A platform whose request is confirmed: CMOS bit set, the policy's query 6,
// query 10 for the PCD token.
json RequestPlatform() {
  // The nonzero factory flag keeps CIRA allowed, so its menu entry shows up among the steps.
  return {{"cmos", {{"107", 1u}}}, {"variables", json::array({FactoryFlags("01")})}};
}

TEST_F(StartupTest, StepsRunInOrder) {
  gComponents.answers[6] = TRUE;
  gComponents.answers[10] = TRUE;
  ASSERT_EQ(Run(RequestPlatform(), Parts{}), EFI_SUCCESS);
  // Installs name their GUID (the second word of each line).
  const std::vector<std::string> expected = {
      "InstallProtocol AmtServices",
      "InstallProtocol RequestMarker",
      "GetVariable MeoptionsFactoryConfigFlags",
      "NewPackageList AmtBootDriver:",
      "InstallProtocol CiraMenuEntry",
      "InstallProtocol MebxMenuEntry",
      "UsbPolicy RegisterFilter",
      "SetBool 337",
      "RegisterProtocolNotify MeReadyNotify",
  };
  // Compares the whole list, so a missing, extra or swapped step fails, not just a wrong name.
  EXPECT_EQ(Steps(), expected);
}

TEST_F(StartupTest, AmtServicesGoOnTheImageHandle) {
  ASSERT_EQ(Run(json::object(), Parts{}), EFI_SUCCESS);
  VOID *interface = nullptr;
  // Asks the image handle itself; LocateProtocol would also succeed if the services sat on some
  // other handle.
  ASSERT_EQ(BS()->HandleProtocol(ImageHandle(), &gAmtServicesProtocolGuid, &interface), EFI_SUCCESS);
  auto *services = static_cast<AmtServicesProtocol *>(interface);
  EXPECT_NE(services->HotKeyGetList, nullptr);
  EXPECT_EQ(HiiDatabase(), P().Get<hostsim::HiiDatabase>().Database());
  EXPECT_EQ(HiiString(), P().Get<hostsim::HiiDatabase>().Strings());
  EXPECT_NE(HobList(), nullptr);
  EXPECT_NE(DxeServices(), nullptr);
}

struct FirmwareTypeCase {
  const char *name;
  json hobs;
  UINT8 expected;
};

class MeFirmwareTypeTest : public StartupTest, public ::testing::WithParamInterface<FirmwareTypeCase> {};

TEST_P(MeFirmwareTypeTest, ComesFromTheMePlatformDataBlock) {
  ASSERT_EQ(Run({{"hobs", GetParam().hobs}}, Parts{}), EFI_SUCCESS);
  EXPECT_EQ(MeFirmwareType(), GetParam().expected);
}

// Data offset 28 holds the word whose bits 8 to 11 are the type.
std::string MeData(const std::string &word, size_t bytes = 32) {
  // 56 hex digits are 28 bytes, which puts the word at data offset 28. The final resize pads or
  // cuts to the wanted length, by default 32 bytes, so the word just fits.
  std::string hex(56, '0');
  hex += word;
  hex.resize(bytes * 2, '0');
  return hex;
}

// The word is stored low byte first. "00FA0000" reads as 0x0000FA00, whose bits 8 to 11 are 0xA,
// hence 10. "FFF0FFFF" reads as 0xFFFFF0FF and gives 0, which shows that the neighbouring bits are
// masked off. Without a usable block the type is 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, MeFirmwareTypeTest,
    ::testing::Values(
        FirmwareTypeCase{"NoBlock", json::array(), 3},
        FirmwareTypeCase{"TypeFive", json::array({{{"guid", kMePlatformDataGuid}, {"data", MeData("00FA0000")}}}), 10},
        FirmwareTypeCase{"TypeZero", json::array({{{"guid", kMePlatformDataGuid}, {"data", MeData("FFF0FFFF")}}}), 0},
        // Too short to hold the word: no block.
        FirmwareTypeCase{"ShortBlock", json::array({{{"guid", kMePlatformDataGuid}, {"data", "0011223344556677"}}}),
                         3}),
    [](const ::testing::TestParamInfo<FirmwareTypeCase> &info) { return std::string(info.param.name); });

struct CiraCase {
  const char *name;
  json variables;
  UINT8 cira;
  uint8_t setup_byte;  // 0xEE: untouched
};

class FactoryFlagsTest : public StartupTest, public ::testing::WithParamInterface<CiraCase> {};

TEST_P(FactoryFlagsTest, DecideCiraAndTheMenuEntries) {
  const CiraCase &c = GetParam();
  ASSERT_EQ(Run({{"variables", c.variables}}, Parts{}), EFI_SUCCESS);
  EXPECT_EQ(CiraAllowed(), c.cira);
  EXPECT_EQ(gSetup.MeoptionsFactoryConfigFlags, c.setup_byte);
  EXPECT_EQ(gSetup.Reserved0[0xC2], 0xEE) << "only the one byte is written";
  // Any nonzero value, 2 included, yields the CIRA entry; only zero removes it. The ME setup entry
  // does not depend on the flags.
  EXPECT_EQ(HandlesWith(gCiraMenuEntryProtocolGuid), c.cira != 0 ? 1u : 0u);
  EXPECT_EQ(HandlesWith(gMebxMenuEntryProtocolGuid), 1u);
}

// A two-byte variable is treated like a missing one: CIRA falls back to 1 and the setup data keeps
// its 0xEE. A valid byte is passed on unchanged to both places.
INSTANTIATE_TEST_SUITE_P(Cases, FactoryFlagsTest,
                         ::testing::Values(CiraCase{"Missing", json::array(), 1, 0xEE},
                                           CiraCase{"Zero", json::array({FactoryFlags("00")}), 0, 0x00},
                                           CiraCase{"Two", json::array({FactoryFlags("02")}), 2, 0x02},
                                           CiraCase{"TooLong", json::array({FactoryFlags("0000")}), 1, 0xEE}),
                         [](const ::testing::TestParamInfo<CiraCase> &info) { return std::string(info.param.name); });

TEST_F(StartupTest, MenuEntriesNameTheDriversStrings) {
  ASSERT_EQ(Run(json::object(), Parts{}), EFI_SUCCESS);
  MenuEntry *cira = Entry(gCiraMenuEntryProtocolGuid);
  MenuEntry *mebx = Entry(gMebxMenuEntryProtocolGuid);
  ASSERT_NE(cira, nullptr);
  ASSERT_NE(mebx, nullptr);
  // In an HII string package id 1 is the language name, so the driver's own strings start at 2.
  // The loop below ties these ids to their texts, so reordering the strings breaks the test.
  EXPECT_EQ(cira->StringId, 2u);
  EXPECT_EQ(mebx->StringId, 3u);

  std::vector<EFI_HII_HANDLE> lists = P().Get<hostsim::HiiDatabase>().HandlesOf(gAmtBootDriverGuid);
  ASSERT_EQ(lists.size(), 1u);
  for (const auto &[id, text] : {std::pair<EFI_STRING_ID, std::u16string>{cira->StringId, u"Start Intel® CIRA (F4)"},
                                 {mebx->StringId, u"ME Setup (F6)"}}) {
    CHAR16 buffer[64] = {};
    // GetString takes the size in bytes, here 128 for 64 characters.
    UINTN size = sizeof buffer;
    ASSERT_EQ(HiiString()->GetString(HiiString(), "en-US", lists[0], id, buffer, &size, nullptr), EFI_SUCCESS);
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t *>(buffer)), text);
  }
}

struct MarkerCase {
  const char *name;
  uint8_t cmos;
  int answer_slot;  // the policy query that answers TRUE, or 0 for none
  bool policy;
  bool preinstalled;
  size_t markers;
};

class RequestMarkerTest : public StartupTest, public ::testing::WithParamInterface<MarkerCase> {};

TEST_P(RequestMarkerTest, IsInstalledOnlyForAConfirmedRequest) {
  const MarkerCase &c = GetParam();
  // Slot 0 has no query behind it, so it serves as "none" and leaves all answers FALSE.
  if (c.answer_slot != 0) gComponents.answers[c.answer_slot] = TRUE;
  Parts setup;
  setup.policy = c.policy;
  if (c.preinstalled) setup.preinstalled.push_back(gRequestMarkerProtocolGuid);
  ASSERT_EQ(Run({{"cmos", {{"107", c.cmos}}}}, setup), EFI_SUCCESS);
  // With the marker preinstalled the count must stay at 1: the driver may not add a second one.
  EXPECT_EQ(HandlesWith(gRequestMarkerProtocolGuid), c.markers);
  // A marker and a raised request flag must not exist together after start-up, so a request that
  // has been turned into a marker is no longer pending.
  EXPECT_FALSE(IsPlatformRequestFlagSet() && c.markers != 0);
}

// Queries 6, 8 and 12 each confirm the request alone, but only with the CMOS bit set: CmosBitClear
// has query 6 answering TRUE and still gets no marker.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestMarkerTest,
    ::testing::Values(MarkerCase{"Query6", 1, 6, true, false, 1}, MarkerCase{"Query8", 1, 8, true, false, 1},
                      MarkerCase{"RemoteConsole", 1, 12, true, false, 1},
                      MarkerCase{"NoAnswer", 1, 0, true, false, 0}, MarkerCase{"NoPolicy", 1, 0, false, false, 0},
                      MarkerCase{"CmosBitClear", 0, 6, true, false, 0},
                      MarkerCase{"AlreadyInstalledByAnotherAgent", 1, 6, true, true, 1}),
    [](const ::testing::TestParamInfo<MarkerCase> &info) { return std::string(info.param.name); });

TEST_F(StartupTest, UsbFilterIsRegisteredWithThePolicy) {
  ASSERT_EQ(Run(json::object(), Parts{}), EFI_SUCCESS);
  ASSERT_EQ(gComponents.filters.size(), 1u);
  EXPECT_EQ(gComponents.filters[0], &UsbDeviceFilter);
}

TEST_F(StartupTest, TheLegacyBootAndTheLegacyRefreshAreRegisteredWithTheBootManager) {
  ASSERT_EQ(Run(json::object(), Parts{}), EFI_SUCCESS);
  EXPECT_EQ(RegisteredBootHooks().LegacyBoot, &BootLegacyOption);
  EXPECT_EQ(RegisteredBootHooks().PostRefresh, &RefreshLegacyBootOptions);
  EXPECT_EQ(RegisteredBootHooks().PrebootAuth, &RunPrebootAuthentication);
}

TEST_F(StartupTest, Pcd337FollowsPolicyQuery10) {
  ASSERT_EQ(Run({{"pcd", {{{"token", 337u}, {"value", false}}}}}, Parts{}), EFI_SUCCESS);
  EXPECT_EQ(P().Get<hostsim::Pcd>().Value(337), std::optional<uint64_t>(0));
  // Two boots in one test: the first must be ended and its platform destroyed before Run builds
  // the next. SetUp does not run again, so gComponents carries over and only slot 10 changes.
  TearDown();
  host_.reset();
  gComponents.answers[10] = TRUE;
  ASSERT_EQ(Run({{"pcd", {{{"token", 337u}, {"value", false}}}}}, Parts{}), EFI_SUCCESS);
  EXPECT_EQ(P().Get<hostsim::Pcd>().Value(337), std::optional<uint64_t>(1));
}

// The watchdog gate open: AMT platform data with bits 1 and 2, the
// configuration block with the watchdog allowed, an ME ready for messages.
TEST_F(StartupTest, MeReadyStopsTheWatchdog) {
  // 28 zero bytes, then 0x06 at offset 28, which is bits 1 and 2 set, then 7 more zero bytes: 36
  // bytes in all.
  std::string platform_data = std::string(56, '0') + "06" + std::string(14, '0');
  ASSERT_EQ(Run({{"hobs", {{{"guid", "703EB2CD-5CA8-4233-9DA3-0D2D57E67334"}, {"data", platform_data}}}}},
                Parts{.me = true}),
            EFI_SUCCESS);
  EXPECT_TRUE(gComponents.messages.empty()) << "nothing before the notification";
  // Installing the GUID fires the notification the driver registered as its last start-up step;
  // the null interface is enough because the install itself is the signal.
  InstallNew(gMeReadyNotifyProtocolGuid, nullptr);
  ASSERT_EQ(gComponents.messages.size(), 1u);
  // Compares length and content, so the message must be exactly these four bytes.
  EXPECT_EQ(gComponents.messages[0], Bytes({0x02, 0x02, 0x14, 0x10}));
}

TEST_F(StartupTest, WithoutHiiOrComponentsStartupStillCompletes) {
  Parts bare;
  bare.policy = bare.setup_data = bare.usb_policy = false;
  // Start-up must treat HII and the components as optional: the saved HII pointers stay null, the
  // ME setup entry is still installed, and CIRA keeps its default of 1 as no flags variable
  // exists.
  ASSERT_EQ(Run({{"hii", false}}, bare), EFI_SUCCESS);
  EXPECT_EQ(HiiDatabase(), nullptr);
  EXPECT_EQ(HiiString(), nullptr);
  EXPECT_EQ(HandlesWith(gMebxMenuEntryProtocolGuid), 1u);
  EXPECT_EQ(CiraAllowed(), 1u);
}

}  // namespace
}  // namespace core_test
