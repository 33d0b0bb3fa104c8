// The boot-by-class walks of the ASF special commands over the setup
// program's order tables, reached through AmtServicesProtocol slot 11: which
// options each command boots and in which order, what a disabled entry or a
// switched-off table changes, and the block I/O handle of an option.
#include <gtest/gtest.h>

#include "amt/amt_services.h"
#include "amt_boot/boot_by_class.h"
#include "boot_manager/boot_execution.h"
#include "boot_manager/boot_hooks.h"
#include "tests/amt_boot/asf_fixture.h"

namespace asf_test {
namespace {

const char kDiskA[] = "PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x0,0xFFFF,0x0)";
const char kDiskB[] = "PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x1,0xFFFF,0x0)";
const char kSataDvd[] = "PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x2,0xFFFF,0x0)";
const char kUsbDisk[] = "PciRoot(0x0)/Pci(0x14,0x0)/USB(3,0)";
const char kUsbStick[] = "PciRoot(0x0)/Pci(0x14,0x0)/USB(4,0)";
const char kNic[] = "PciRoot(0x0)/Pci(0x19,0x0)/MAC(001122334455,0x1)/IPv4(0.0.0.0)";

std::string BootFile(const char *device) { return std::string(device) + "/\\EFI\\BOOT\\BOOTX64.EFI"; }

// The legacy boot routine start-up would register; here it only notes the
// options it was handed.
std::vector<uint64_t> *gLegacyBooted = nullptr;
VOID RecordLegacyBoot(const BootRequest &Request) {
  LoadOption *Option = Request.Option;
  if (gLegacyBooted != nullptr) gLegacyBooted->push_back(Option->OptionNumber);
  Option->Status = EFI_SUCCESS;
}

struct Outcome {
  std::vector<std::string> uefi;  // images started, in order
  std::vector<uint64_t> legacy;   // options the legacy routine got, in order
  EFI_STATUS status;
};

class BootByClassTest : public AsfTest {
 protected:
  // Options 1 to 6 (7 is listed but has no variable) on fixed disks, a SATA
  // DVD, two USB devices and a network card; legacy options 21 to 28.
  json Platform(unsigned special_command, const std::string &uefi_order, const std::string &legacy_order,
                const std::string &boot_options = QvBootOptionsAll()) {
    json variables = OemVariables(uefi_order, legacy_order, boot_options);
    variables.push_back(BootOption(1, "disk A", BootFile(kDiskA)));
    variables.push_back(BootOption(2, "disk B", BootFile(kDiskB)));
    variables.push_back(BootOption(3, "SATA DVD", BootFile(kSataDvd)));
    variables.push_back(BootOption(4, "USB disk", BootFile(kUsbDisk)));
    variables.push_back(BootOption(5, "USB stick", BootFile(kUsbStick)));
    variables.push_back(BootOption(6, "PXE", kNic));
    variables.push_back(LegacyBootOption(21, "legacy disk 3", 0x02, 3));
    variables.push_back(LegacyBootOption(22, "legacy disk 9", 0x02, 9));
    variables.push_back(LegacyBootOption(23, "add-in disk 25", 0x02, 25));
    variables.push_back(LegacyBootOption(24, "add-in network 25", 0x06, 25));
    variables.push_back(LegacyBootOption(25, "USB disk 19", 0x02, 19));
    variables.push_back(LegacyBootOption(26, "CD-ROM 5", 0x03, 5));
    variables.push_back(LegacyBootOption(27, "add-in BEV 22", 0x80, 22));
    variables.push_back(LegacyBootOption(28, "add-in network 26", 0x06, 26));
    return {{"variables", variables},
            {"images", json::array({ReturningImage()})},
            {"devices", json::array({BootDisk(kDiskA, false), BootDisk(kDiskB, false), BootDisk(kSataDvd, true),
                                     BootDisk(kUsbDisk, false), BootDisk(kUsbStick, true),
                                     {{"kind", "load_file"}, {"path", kNic}, {"boot_image", "app"}}})},
            {"amt", {{"policy", json::object()}, {"asf_boot_options", {{"special_command", special_command}}}}}};
  }

  Outcome Dispatch(json description) {
    Boot(std::move(description));
    std::vector<uint64_t> legacy;
    gLegacyBooted = &legacy;
    RegisterBootHooks(BootHooks{.LegacyBoot = &RecordLegacyBoot});
    Outcome out;
    out.status = AmtBootDispatch();
    gLegacyBooted = nullptr;
    out.uefi = Started();
    out.legacy = legacy;
    return out;
  }
};

const std::vector<uint16_t> kUefiOrder = {6, 3, 2, 7, 4, 5, 1};
const std::vector<uint16_t> kLegacyOrder = {21, 22, 23, 24, 25, 26, 27, 28};

TEST_F(BootByClassTest, EachCommandBootsItsClassInEntryOrder) {
  struct Case {
    unsigned command;
    std::vector<const char *> uefi;
    std::vector<uint64_t> legacy;
  } cases[] = {
      {0x01, {kNic}, {24, 28}},
      {0x02, {kDiskB, kDiskA}, {21, 23, 27}},
      {0x03, {kDiskB, kDiskA}, {21, 23, 27}},
      {0x05, {kSataDvd, kUsbStick}, {26}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.command);
    Outcome out = Dispatch(Platform(c.command, QvOrderHex(kUefiOrder), QvOrderHex(kLegacyOrder)));
    // Every boot returned; without a legacy BIOS the result is its look-up's.
    EXPECT_EQ(out.status, EFI_NOT_FOUND);
    std::vector<std::string> want;
    for (const char *device : c.uefi) want.push_back(Canonical(device == kNic ? device : BootFile(device)));
    EXPECT_EQ(out.uefi, want);
    EXPECT_EQ(out.legacy, c.legacy);
    // The option a boot left behind as BootCurrent was deleted after the
    // UEFI images returned; a legacy boot leaves it.
    const auto *current = Record(u"BootCurrent");
    if (c.legacy.empty()) {
      EXPECT_EQ(current, nullptr);
    } else {
      ASSERT_NE(current, nullptr);
      EXPECT_EQ(current->data, (Bytes{static_cast<uint8_t>(c.legacy.back()), 0}));
    }
    TearDown();
    host_.reset();
  }
}

TEST_F(BootByClassTest, DisabledEntriesAndSwitchedOffTablesBootNothingThere) {
  struct Case {
    const char *what;
    unsigned command;
    std::string uefi_order, legacy_order;
    std::vector<const char *> uefi;
    std::vector<uint64_t> legacy;
  } cases[] = {
      // Entry 2 is Boot0002 (disk B), legacy entry 0 is option 21.
      {"disabled entries", 0x02, QvOrderHex(kUefiOrder, {2}), QvOrderHex(kLegacyOrder, {0}), {kDiskA}, {23, 27}},
      {"UEFI table off", 0x02, QvOrderHex(kUefiOrder, {}, 0), QvOrderHex(kLegacyOrder), {}, {21, 23, 27}},
      {"legacy table off", 0x01, QvOrderHex(kUefiOrder), QvOrderHex(kLegacyOrder, {}, 0), {kNic}, {}},
      {"removable walk, UEFI table off", 0x05, QvOrderHex(kUefiOrder, {}, 0), QvOrderHex(kLegacyOrder), {}, {26}},
      {"no entries in use", 0x02, QvOrderHex(kUefiOrder, {}, 1, 0), QvOrderHex(kLegacyOrder, {}, 1, 0), {}, {}},
      {"no entries in use, removable", 0x05, QvOrderHex(kUefiOrder, {}, 1, 0), QvOrderHex(kLegacyOrder, {}, 1, 0), {}, {}},
      // A count beyond the 25 slots walks the 25 and no further.
      {"count 300", 0x02, QvOrderHex(kUefiOrder, {}, 1, 300), QvOrderHex({}, {}, 1, 0), {kDiskB, kDiskA}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Outcome out = Dispatch(Platform(c.command, c.uefi_order, c.legacy_order));
    std::vector<std::string> want;
    for (const char *device : c.uefi) want.push_back(Canonical(device == kNic ? device : BootFile(device)));
    EXPECT_EQ(out.uefi, want);
    EXPECT_EQ(out.legacy, c.legacy);
    TearDown();
    host_.reset();
  }
}

TEST_F(BootByClassTest, WithoutTheSetupVariablesTheCacheWalksBootNothing) {
  json description = Platform(0x02, QvOrderHex(kUefiOrder), QvOrderHex(kLegacyOrder));
  json variables = json::array();
  for (const json &v : description["variables"])
    if (v["name"] != "QV_BootOptions") variables.push_back(v);
  description["variables"] = variables;
  Outcome out = Dispatch(description);
  EXPECT_EQ(out.status, EFI_NOT_FOUND);
  EXPECT_TRUE(out.uefi.empty());
  EXPECT_TRUE(out.legacy.empty());
}

TEST_F(BootByClassTest, TheRemovableWalkReadsTheTablesItselfAndInjectsTheKey) {
  // Without QV_BootOptions the cache cannot load; the removable walk reads
  // the order tables past it. Booting still passes the permission check,
  // which then refuses every boot-category option: nothing starts, but the
  // key is injected for each candidate.
  json description = Platform(0x05, QvOrderHex(kUefiOrder), QvOrderHex(kLegacyOrder));
  json variables = json::array();
  for (const json &v : description["variables"])
    if (v["name"] != "QV_BootOptions") variables.push_back(v);
  description["variables"] = variables;
  Outcome out = Dispatch(description);
  EXPECT_TRUE(out.uefi.empty());
  EXPECT_TRUE(out.legacy.empty());
  // Three candidates (SATA DVD, USB stick, CD-ROM 5): the first key reached
  // the output buffer; nobody read it, so the later commands waited in vain.
  ASSERT_NE(Kbc(), nullptr);
  EXPECT_EQ(Kbc()->InjectedKeys(), std::vector<uint8_t>{0x39});
  // Each later data byte went to the keyboard, which acknowledged it.
  EXPECT_EQ(std::vector<uint8_t>(Kbc()->Output().begin(), Kbc()->Output().end()),
            (std::vector<uint8_t>{0x39, 0xFA, 0xFA}));
}

TEST_F(BootByClassTest, AShortOrderVariableCountsAsUnreadableForTheRemovableWalk) {
  // 103 bytes of QV_UefiBootOrder: the walk skips that table (and the cache,
  // which needs it whole, refuses every boot); only the legacy CD-ROM is a
  // candidate, so one key is injected.
  Outcome out = Dispatch(Platform(0x05, QvOrderHex(kUefiOrder).substr(0, 2 * 103), QvOrderHex(kLegacyOrder)));
  EXPECT_TRUE(out.uefi.empty());
  EXPECT_TRUE(out.legacy.empty());
  ASSERT_NE(Kbc(), nullptr);
  EXPECT_EQ(std::vector<uint8_t>(Kbc()->Output().begin(), Kbc()->Output().end()), std::vector<uint8_t>{0x39});
}

TEST_F(BootByClassTest, BlockIoHandleOfAnOption) {
  Boot(Platform(0x02, QvOrderHex(kUefiOrder), QvOrderHex(kLegacyOrder)));
  auto handle_for = [](const std::string &text, bool bbs) -> EFI_HANDLE {
    std::string error;
    auto path = hostsim::DevicePathFromText(text, &error);
    EXPECT_TRUE(path.has_value()) << error;
    LoadOption option = {};
    uint8_t index[2] = {3, 0};
    EXPECT_EQ(BuildLoadOption(&option, 1, LOAD_OPTION_TYPE_BOOT, LOAD_OPTION_ACTIVE, u"x",
                              reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path->data()), bbs ? index : nullptr,
                              bbs ? 2 : 0, nullptr),
              EFI_SUCCESS);
    EFI_HANDLE handle = FindBlockIoHandleForOption(&option);
    ReleaseLoadOption(&option);
    return handle;
  };
  EFI_HANDLE disk_a = handle_for(BootFile(kDiskA), false);
  EXPECT_NE(disk_a, nullptr);
  EXPECT_EQ(handle_for(kDiskA, false), disk_a);
  EXPECT_NE(handle_for(kDiskB, false), disk_a);
  EXPECT_EQ(handle_for(kNic, false), nullptr);
  EXPECT_EQ(handle_for("BBS(HD,\"legacy\",0x0)", true), nullptr);
  EXPECT_EQ(FindBlockIoHandleForOption(nullptr), nullptr);
}

}  // namespace
}  // namespace asf_test
