// The platform boot hook table as start-up leaves it, and the entry points
// as the platform's boot code reaches them through it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "amt/hooks.h"
#include "amt/me_warnings.h"
#include "core/driver_entry.h"
#include "hostsim/agents/boot_hook_table.h"
#include "hostsim/hardware/console.h"
#include "hostsim/pi/legacy_bios.h"
#include "hostsim/hardware/pci_device.h"
#include "hostsim/scenario/host_platform.h"
#include "hostsim/core/protocol_db.h"
#include "platform/amt/amt_services.h"
#include "platform/amt/platform_boot_hook_table.h"
#include "platform/firmware.h"
#include "platform/protocols/simple_text_out.h"
#include "tests/common/host_fixture.h"

namespace hook_table_test {
namespace {

using json = nlohmann::json;

// Converts digit pairs to bytes and skips spaces between pairs, so "0801 01" becomes 08, 01, 01. A
// single trailing digit is dropped by the loop condition, and std::stoi throws when a pair does
// not start with a hex digit.
Bytes Hex(const std::string &text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// The common start of the expected paths. Tests append further nodes and then kEnd, whose 7F FF is
// what PathBytes stops at. The third and fourth bytes of a node are its length, low byte first, so
// 0C00 here covers these 12 bytes.
const std::string kRoot = "02010C00D041030A00000000";
const std::string kEnd = "7FFF0400";

// A device path the table points at, read up to and including its end node.
Bytes PathBytes(const EFI_DEVICE_PATH_PROTOCOL *path) {
  Bytes out;
  const uint8_t *p = reinterpret_cast<const uint8_t *>(path);
  for (;;) {
    const size_t length = p[2] | (p[3] << 8);
    // A node cannot be shorter than its four-byte header. Stopping here also prevents an endless
    // loop on a length of zero, and the caller then gets the nodes collected so far.
    if (length < 4) return out;
    out.insert(out.end(), p, p + length);
    // Checked after the copy so that the end node is part of the result. An end node of another
    // subtype, which only separates instances, does not stop the walk.
    if (p[0] == 0x7F && p[1] == 0xFF) return out;
    p += length;
  }
}

// The hook table is written by the driver's own start-up: the platform is
// started and the entry point run.
class HookTableTest : public host_test::HostTest {
 protected:
  void Boot(json description) {
    EndBoot();
    host_ = host_test::PlatformBuilder::From(std::move(description)).Build();
    host_->Start();
    ASSERT_EQ(host_->StartDriver(&DriverEntry), EFI_SUCCESS);
  }

  // Null when the scenario has no "boot_hook_table" key, because the model is then not created.
  PlatformBootHookTable *Table() {
    auto *model = (*host_)->Find<hostsim::BootHookTableModel>();
    return model == nullptr ? nullptr : model->Table();
  }
  // A raw view for checks by offset. It does no null check of its own, so Table() must be verified
  // first.
  const uint8_t *TableBytes() { return reinterpret_cast<const uint8_t *>(Table()); }
};

TEST_F(HookTableTest, StartUpWritesEveryInlineFieldByteForByte) {
  Boot({{"boot_hook_table", json::object()}});
  ASSERT_NE(Table(), nullptr);
  struct Field {
    size_t offset;
    std::string bytes;
  };
  // The fields at the start are packed without gaps. The first is 11 bytes plus a 4-byte end node,
  // 15 in all, so the next begins at 0x00F. That one takes 12 + 6 + 12 + 4 = 34 bytes and leads to
  // 0x031.
  const std::vector<Field> fields = {
      {0x000, "030F0B00FFFFFFFF030101" + kEnd},
      {0x00F, kRoot + "01010600001F" + "02010C00D041030300000000" + kEnd},
      {0x031, kRoot + "010106000002" + "0203080000340180" + kEnd},
      {0x070, kRoot + "01010600001F" + "02010C00D041010500000000" +
                  "030E13000000000000C20100000000000801 01" +
                  "030A14005347C1E0BEF9D2119A0C0090273FC14D" + kEnd},
      {0x0E0, "F8B158C3888AB64089BB28ECD6EDDB24"},
      {0x100, "01"},
      {0x110, "03"},
      {0x120, "01"},
  };
  for (const Field &f : fields) {
    const Bytes expected = Hex(f.bytes);
    const Bytes actual(TableBytes() + f.offset, TableBytes() + f.offset + expected.size());
    EXPECT_EQ(actual, expected) << "offset 0x" << std::hex << f.offset;
  }
  // Padding between the fields is left as the platform had it.
  for (size_t offset : {0x04Fu, 0x0B9u, 0x101u, 0x111u, 0x121u, 0x138u, 0x160u}) {
    // Several of these offsets lie directly behind a field, where a write that is too long would
    // show first. The path at 0x070 is 73 bytes long and ends at 0x0B8, so 0x0B9 must still be
    // zero.
    EXPECT_EQ(TableBytes()[offset], 0) << "offset 0x" << std::hex << offset;
  }
  EXPECT_EQ(Table()->ExclusionList, nullptr);
}

TEST_F(HookTableTest, StartUpPointsTheEntriesAtTheHooks) {
  Boot({{"boot_hook_table", json::object()}});
  ASSERT_NE(Table(), nullptr);
  struct Entry {
    size_t offset;
    const void *function;
  };
  // Offsets are written as numbers instead of member names, so a member that moved in the
  // structure is caught even when the driver and the test are built from the same header.
  const std::vector<Entry> entries = {
      {0x0C0, reinterpret_cast<const void *>(&HookNoAmtBootPending)},
      {0x0C8, reinterpret_cast<const void *>(&HookWatchRemoteConsole)},
      {0x0D0, reinterpret_cast<const void *>(&HookNoOp)},
      {0x0D8, reinterpret_cast<const void *>(&HookAmtBoot)},
      {0x0F0, reinterpret_cast<const void *>(&HookRegisterHotKeys)},
      {0x0F8, reinterpret_cast<const void *>(&HookConsoleReady)},
      {0x108, reinterpret_cast<const void *>(&HookInstallFvOptionRoms)},
      {0x118, reinterpret_cast<const void *>(&HookDispatchAddInOptionRoms)},
      {0x128, reinterpret_cast<const void *>(&HookAmtPolicyQuery6)},
      {0x130, reinterpret_cast<const void *>(&HookMeStateWarnings)},
  };
  for (const Entry &e : entries) {
    const void *stored = nullptr;
    // Copies the pointer out by offset, without relying on the declared type of the member at that
    // place.
    std::memcpy(&stored, TableBytes() + e.offset, sizeof stored);
    EXPECT_EQ(stored, e.function) << "offset 0x" << std::hex << e.offset;
  }
}

TEST_F(HookTableTest, StartUpPointsAtTheControllerPathsAndTheLists) {
  Boot({{"boot_hook_table", json::object()}});
  ASSERT_NE(Table(), nullptr);
  EXPECT_EQ(PathBytes(Table()->ControllerPath17), Hex(kRoot + "010106000017" + kEnd));
  EXPECT_EQ(PathBytes(Table()->ControllerPath1F6), Hex(kRoot + "01010600061F" + kEnd));

  struct ListEntry {
    std::string path;
    UINT64 value;
  };
  // Compares a list that ends with a null DevicePath. The loop stops at the terminator or at the
  // expected count, so it does not read past either. A list that is too short fails on the count,
  // and one that is too long fails because the element after the last expected one is not the
  // terminator.
  auto check_list = [](const PlatformDeviceListEntry *list, const std::vector<ListEntry> &expected) {
    ASSERT_NE(list, nullptr);
    size_t i = 0;
    for (; list[i].DevicePath != nullptr && i < expected.size(); ++i) {
      EXPECT_EQ(PathBytes(list[i].DevicePath), Hex(expected[i].path)) << "entry " << i;
      EXPECT_EQ(list[i].Value, expected[i].value) << "entry " << i;
    }
    EXPECT_EQ(i, expected.size());
    EXPECT_EQ(list[i].DevicePath, nullptr) << "the list ends after " << expected.size() << " entries";
  };
  // Order matters here, since entries are compared by position: the entry with value 1 comes
  // first, and the two with value 4 differ from each other only in their last node.
  check_list(Table()->ConsoleList, {{kRoot + "010106000002" + kEnd, 1},
                                    {kRoot + "01010600001F" + "02010C00D041030300000000" + kEnd, 4},
                                    {kRoot + "01010600001F" + "02010C00D041030301000000" + kEnd, 4}});
  check_list(Table()->ControllerList,
             {{kRoot + "010106000017" + kEnd, 0}, {kRoot + "010106000014" + kEnd, 1}});
}

TEST_F(HookTableTest, WithoutTheTableStartUpGoesOnAndTheHooksAreNotReached) {
  Boot(json::object());
  EXPECT_EQ((*host_)->Find<hostsim::BootHookTableModel>(), nullptr);
  VOID *interface = nullptr;
  // The services protocol being published shows that start-up did not stop when it found no table
  // to fill.
  EXPECT_EQ(BS()->LocateProtocol(&gAmtServicesProtocolGuid, nullptr, &interface), EFI_SUCCESS)
      << "start-up went on past the table";
}

TEST_F(HookTableTest, WithoutAmtServicesTheHooksDoNothing) {
  host_ = host_test::PlatformBuilder().Member("boot_hook_table", json::object()).Build();
  host_->Start();
  host_->CaptureFirmware();
  EXPECT_EQ(HookNoAmtBootPending(), TRUE);
  EXPECT_EQ(HookAmtPolicyQuery6(), FALSE);
  EXPECT_EQ(HookAmtBoot(), EFI_NOT_FOUND);
  HookNoOp();
  HookConsoleReady();
}


// The console-ready hook picks ConOut's text mode for the remote console.
// (A console without any 80-column mode cannot be built: UEFI makes mode 0
// 80x25 on every text output.)
struct ModeCase {
  const char *name;
  // The position in this array is the mode number that the console reports, and the initial and
  // expected values refer to it.
  json modes;
  int initial;
  bool remote_console;
  int expected;
};

class ConsoleModeTest : public HookTableTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ConsoleModeTest, ChoosesTheFirst80x24ModeElseTheLast80ColumnMode) {
  const ModeCase &c = GetParam();
  json amt = {{"policy", {{"answers", {{"12", c.remote_console}}}}}};
  Boot({{"boot_hook_table", json::object()},
        {"amt", amt},
        {"console", {{"output", true}, {"modes", c.modes}, {"initial_mode", c.initial}}}});
  ASSERT_NE(Table(), nullptr);
  // Confirms the starting mode, so that a changed mode afterwards can be credited to the hook and
  // an unchanged one is meaningful too.
  ASSERT_EQ(ST()->ConOut->Mode->Mode, c.initial);
  // Called through the table entry, the way the platform reaches it, which also exercises the
  // pointer written by start-up.
  Table()->HookConsoleReady();
  EXPECT_EQ(ST()->ConOut->Mode->Mode, c.expected);
}

json Mode(int columns, int rows) { return {{"columns", columns}, {"rows", rows}}; }

// With 80x25, 80x24 and 80x50, mode 1 wins although mode 2 also has 80 columns. Without 80x24 the
// search keeps the latest 80-column mode, so 80x25, 100x31, 80x50 gives mode 2. In the last case
// the remote console is off, and mode 1 stays although mode 0 would qualify.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConsoleModeTest,
    ::testing::Values(
        ModeCase{"EightyByTwentyFiveWhenAnotherModeIsCurrent", json::array({Mode(80, 25), Mode(100, 31)}), 1, true, 0},
        ModeCase{"EightyByTwentyFourWinsOverLaterEightyColumnModes",
                 json::array({Mode(80, 25), Mode(80, 24), Mode(80, 50)}), 0, true, 1},
        ModeCase{"LastEightyColumnModeWithoutEightyByTwentyFour",
                 json::array({Mode(80, 25), Mode(100, 31), Mode(80, 50)}), 1, true, 2},
        ModeCase{"WithoutTheRemoteConsoleNothingChanges", json::array({Mode(80, 25), Mode(100, 31)}), 1, false, 1}),
    [](const ::testing::TestParamInfo<ModeCase> &info) { return std::string(info.param.name); });

TEST_F(HookTableTest, AmtBootWithQuery7WaitsForAKeyAndDoesNothingElse) {
  // The MEBx is set up to succeed, so its absence from the trace is the hook's decision and not
  // the result of a missing model.
  json amt = {{"policy", {{"answers", {{"7", true}, {"6", true}}}}},
              {"mebx", {{"prepare_status", "EFI_SUCCESS"}, {"launch_status", "EFI_SUCCESS"}}}};
  Boot({{"boot_hook_table", json::object()}, {"amt", amt}});
  ASSERT_NE(Table(), nullptr);
  auto *console = (*host_)->Find<hostsim::Console>();
  ASSERT_NE(console, nullptr);
  const uint64_t start = (*host_)->GetClock().NowUs();
  // The key is scheduled two seconds ahead on the simulated clock. The hook has to let that time
  // pass, which the clock check after the call confirms.
  console->PressKeyAt(start + 2000000, EFI_INPUT_KEY{0, u'x'});
  // Start-up has already traced variable accesses and other events, so only entries from this
  // index on belong to the hook.
  const size_t before = (*host_)->GetTrace().Events().size();

  EXPECT_EQ(Table()->HookAmtBoot(), EFI_SUCCESS);

  EXPECT_GE((*host_)->GetClock().NowUs(), start + 2000000) << "returned before the key came";
  const auto &events = (*host_)->GetTrace().Events();
  for (size_t i = before; i < events.size(); ++i) {
    EXPECT_EQ(events[i].text.find("MEBx"), std::string::npos) << events[i].text;
    EXPECT_EQ(events[i].text.find("LoadImage"), std::string::npos) << events[i].text;
    EXPECT_NE(events[i].category, "variable") << events[i].text;
  }
  // The key is left for whoever reads it.
  EFI_INPUT_KEY key{};
  // This succeeds only if the hook waited for the key without reading it. A consumed key would
  // leave the queue empty and give EFI_NOT_READY.
  EXPECT_EQ(ST()->ConIn->ReadKeyStroke(ST()->ConIn, &key), EFI_SUCCESS);
  EXPECT_EQ(key.UnicodeChar, u'x');
}

TEST_F(HookTableTest, NoAmtBootPendingFollowsTheAsfBootOptions) {
  Boot({{"boot_hook_table", json::object()}, {"amt", {{"policy", json::object()}}}});
  ASSERT_NE(Table(), nullptr);
  // A policy is present but there is no ASF record, and a policy by itself does not make a boot
  // pending.
  EXPECT_EQ(Table()->HookNoAmtBootPending(), TRUE) << "no ASF boot options were handed over";
}

// PCI functions as the PCI bus driver leaves them, each with its ROM.
class PciFunctions : public hostsim::Component {
 public:
  // Builds the devices without publishing them. The index in the list becomes the device name and
  // is what At expects.
  PciFunctions(hostsim::Platform &platform, std::vector<hostsim::PciDevice::Config> configs) : Component(platform) {
    for (size_t i = 0; i < configs.size(); ++i) {
      devices_.push_back(std::make_unique<hostsim::PciDevice>(platform, "function " + std::to_string(i), configs[i]));
    }
  }
  // Publishing happens when the platform starts, so this component has to be added before
  // host_->Start(). The driver then finds the handles already in place.
  void Start() override {
    for (auto &d : devices_) d->Install();
  }
  hostsim::PciDevice &At(size_t i) { return *devices_.at(i); }

 private:
  std::vector<std::unique_ptr<hostsim::PciDevice>> devices_;
};

// The device id follows from the device number, so device 0x01 gets id 0x1001, which the firmware
// volume tests rely on. The optional ROM is one 512-byte block: the signature 55 AA and a length
// of 1, counted in units of 512 bytes.
hostsim::PciDevice::Config AddIn(uint8_t bus, uint8_t device, uint32_t class_code, bool with_rom = true) {
  hostsim::PciDevice::Config c;
  c.bus = bus;
  c.device = device;
  c.device_id = 0x1000u + device;
  c.class_code = class_code;
  if (with_rom) {
    c.rom.assign(512, 0);
    c.rom[0] = 0x55;
    c.rom[1] = 0xAA;
    c.rom[2] = 1;
  }
  return c;
}

TEST_F(HookTableTest, AddInStorageRomIsDispatchedAndTheOthersAreSkipped) {
  host_ = host_test::PlatformBuilder().Member("boot_hook_table", json::object()).Build();
  auto &csm = (*host_)->Add<hostsim::LegacyBiosModel>();
  auto &pci = (*host_)->Add<PciFunctions>(std::vector<hostsim::PciDevice::Config>{
      AddIn(1, 0, 0x010601),         // add-in SATA controller
      AddIn(1, 1, 0x020000),         // add-in network controller
      AddIn(0, 0x17, 0x010601),      // the chipset's SATA controller on the root bus
      AddIn(1, 2, 0x030000),         // an add-in display controller
      AddIn(1, 3, 0x010802, false),  // NVMe without a ROM
  });
  host_->Start();
  ASSERT_EQ(host_->StartDriver(&DriverEntry), EFI_SUCCESS);
  ASSERT_NE(Table(), nullptr);

  Table()->HookDispatchAddInOptionRoms(TRUE, FALSE);

  ASSERT_EQ(csm.Installs().size(), 1u);
  EXPECT_EQ(csm.Installs()[0].pci_handle, pci.At(0).Handle());
  EXPECT_TRUE(csm.Installs()[0].own_rom);
  EXPECT_EQ(csm.Installs()[0].image, pci.At(0).GetConfig().rom);
  EXPECT_EQ(csm.CheckCalls(), 1u);
  EXPECT_EQ(pci.At(0).EnabledAttributes(), 0x700u);
  for (size_t i = 1; i < 5; ++i) EXPECT_EQ(pci.At(i).EnabledAttributes(), 0u) << "function " << i;

  // The other flag governs the network controller; display controllers stay out.
  Table()->HookDispatchAddInOptionRoms(FALSE, TRUE);
  ASSERT_EQ(csm.Installs().size(), 2u);
  EXPECT_EQ(csm.Installs()[1].pci_handle, pci.At(1).Handle());
  EXPECT_EQ(pci.At(3).EnabledAttributes(), 0u);
}

TEST_F(HookTableTest, AddInNetworkRomIsHeldBackByTheDeviceOptions) {
  host_ = host_test::PlatformBuilder()
              .Member("boot_hook_table", json::object())
              .Variable("QV_DeviceOptions", "00000001", "FB3B9ECE-4ABA-4933-B49D-B4D67D892351")
              .Build();
  auto &csm = (*host_)->Add<hostsim::LegacyBiosModel>();
  (*host_)->Add<PciFunctions>(std::vector<hostsim::PciDevice::Config>{AddIn(1, 1, 0x020000)});
  host_->Start();
  ASSERT_EQ(host_->StartDriver(&DriverEntry), EFI_SUCCESS);
  Table()->HookDispatchAddInOptionRoms(TRUE, TRUE);
  EXPECT_TRUE(csm.Installs().empty());
}

// A PC-AT option ROM image for vendor 0x8086 and the given device.
std::string RomHex(uint16_t device) {
  std::vector<uint8_t> b(0x40, 0);
  // Offset 0x18 holds the position of the PCI data structure, here 0x1C. The vendor id follows at
  // 0x20 and the device id at 0x22, low byte first, so device 0x1001 is stored as 01 10.
  b[0] = 0x55, b[1] = 0xAA, b[2] = 1, b[0x18] = 0x1C;
  b[0x1C + 4] = 0x86, b[0x1C + 5] = 0x80;
  b[0x1C + 6] = static_cast<uint8_t>(device), b[0x1C + 7] = static_cast<uint8_t>(device >> 8);
  b[0x1C + 0x0C] = 3;
  std::string out;
  char two[3];
  for (uint8_t v : b) {
    std::snprintf(two, sizeof two, "%02X", v);
    out += two;
  }
  return out;
}

class FvOptionRomTest : public HookTableTest {
 protected:
  hostsim::LegacyBiosModel &BootWithRomFiles() {
    json rom_file = {{"guid", "C865FBE5-112C-AF43-9FAE-905C50EAB38D"},
                     {"type", "freeform"},
                     {"sections", json::array({{{"type", "raw"}, {"data", RomHex(0x1001)}}})}};
    host_ = host_test::PlatformBuilder()
                .Member("boot_hook_table", json::object())
                .Device({{"kind", "firmware_volume"},
                         {"name", "main"},
                         {"guid", "8C8CE578-8A3D-4F1C-9935-896185C32DD3"},
                         {"files", json::array({rom_file})}})
                .Build();
    auto &csm = (*host_)->Add<hostsim::LegacyBiosModel>();
    pci_ = &(*host_)->Add<PciFunctions>(std::vector<hostsim::PciDevice::Config>{
        AddIn(0, 0x02, 0x030000, false),  // device 0x1002: no ROM file serves it
        AddIn(0, 0x01, 0x010601, false),  // device 0x1001
    });
    host_->Start();
    EXPECT_EQ(host_->StartDriver(&DriverEntry), EFI_SUCCESS);
    return csm;
  }
  PciFunctions *pci_ = nullptr;
};

TEST_F(FvOptionRomTest, TheRomFileServingAFunctionIsInstalledForIt) {
  auto &csm = BootWithRomFiles();
  ASSERT_NE(Table(), nullptr);
  Table()->HookInstallFvOptionRoms(TRUE);
  ASSERT_EQ(csm.Installs().size(), 1u);
  // Index 1 is the function with id 0x1001. The function before it has no matching file, so the
  // search has to go on past a function it cannot serve. own_rom is false because the image came
  // from the firmware volume and not from the device.
  EXPECT_EQ(csm.Installs()[0].pci_handle, pci_->At(1).Handle());
  EXPECT_FALSE(csm.Installs()[0].own_rom);
}

TEST_F(FvOptionRomTest, DisabledRomFilesStayDisabled) {
  auto &csm = BootWithRomFiles();
  ASSERT_NE(Table(), nullptr);
  // The order is the point of the test: once the files have been turned off, a later call with
  // TRUE does not bring them back.
  Table()->HookInstallFvOptionRoms(FALSE);
  Table()->HookInstallFvOptionRoms(TRUE);
  EXPECT_TRUE(csm.Installs().empty());
}

// The variable's data, or nothing when it is missing.
std::optional<Bytes> Variable(const char16_t *name, const EFI_GUID &guid) {
  UINTN size = 0;
  EFI_GUID g = guid;
  // The first call passes no buffer and only learns the size, and the second fetches the data.
  // EFI_NOT_FOUND is separated from other results so that a missing variable gives no value and an
  // existing one gives its bytes.
  EFI_STATUS status = ST()->RuntimeServices->GetVariable(const_cast<CHAR16 *>(name), &g, nullptr, &size, nullptr);
  if (status == EFI_NOT_FOUND) return std::nullopt;
  Bytes data(size);
  if (EFI_ERROR(ST()->RuntimeServices->GetVariable(const_cast<CHAR16 *>(name), &g, nullptr, &size, data.data()))) return std::nullopt;
  return data;
}

bool Contains(const Bytes &haystack, const Bytes &needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

TEST_F(HookTableTest, RemoteConsoleUpdateRunsWhenTheTriggerArrives) {
  const Bytes con_in = Hex(kRoot + "01010600001F" + "02010C00D041030300000000" + kEnd);
  std::string con_in_hex;
  for (uint8_t v : con_in) {
    char two[3];
    std::snprintf(two, sizeof two, "%02X", v);
    con_in_hex += two;
  }
  // Slots 10 and 12 are both answered with TRUE: slot 12 carries the remote console request, as in
  // RemoteConsoleTest, and slot 10 is the further query set for this update.
  json amt = {{"policy", {{"answers", {{"10", true}, {"12", true}}}}}};
  Boot({{"boot_hook_table", json::object()},
        {"amt", amt},
        {"variables", json::array({{{"name", "ConIn"}, {"data", con_in_hex}}})}});
  ASSERT_NE(Table(), nullptr);
  const EFI_GUID global = EFI_GUID_INIT(0x8BE4DF61, 0x93CA, 0x11D2, 0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C);
  ASSERT_EQ(Variable(u"ConIn", global), con_in);

  // This call only arms the watch. ConIn is read again right after it to show that the update
  // itself has not run yet.
  ASSERT_EQ(Table()->HookWatchRemoteConsole(nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Variable(u"ConIn", global), con_in) << "nothing happens before the trigger";

  EFI_HANDLE trigger = nullptr;
  // The protocol has no interface, since its arrival is the whole signal. The notification runs
  // before this call returns, so the variables can be checked straight away.
  ASSERT_EQ(BS()->InstallProtocolInterface(&trigger, const_cast<EFI_GUID *>(&gRemoteConsoleTriggerProtocolGuid),
                                           EFI_NATIVE_INTERFACE, nullptr),
            EFI_SUCCESS);

  VOID *interface = nullptr;
  ASSERT_EQ(BS()->LocateProtocol(&gAmtServicesProtocolGuid, nullptr, &interface), EFI_SUCCESS);
  EFI_DEVICE_PATH_PROTOCOL *terminal = nullptr;
  ASSERT_TRUE(static_cast<AmtServicesProtocol *>(interface)->AmtGetInfo(AMT_INFO_TERMINAL_DEVICE_PATH, &terminal));
  Bytes terminal_bytes = PathBytes(terminal);
  // Only the terminal nodes are compared, because in a variable that holds several paths the node
  // after them may be an instance separator and not the final end node.
  terminal_bytes.resize(terminal_bytes.size() - 4);  // without its end node

  // ConIn was saved and emptied, then given the terminal alone.
  EXPECT_EQ(Variable(u"ConInBackup", gRemoteConsoleConInBackupGuid), con_in);
  EXPECT_EQ(Variable(u"ConInModify", gRemoteConsoleConInBackupGuid).has_value(), true);
  auto in = Variable(u"ConIn", global);
  ASSERT_TRUE(in.has_value());
  EXPECT_TRUE(Contains(*in, terminal_bytes));
  // ConIn must have been emptied before the terminal was added. An update that merely appended
  // would still contain the old path and fail here.
  EXPECT_FALSE(Contains(*in, con_in));
  // These two variables were not part of the scenario, so finding the terminal in them shows that
  // the update creates them when they are missing.
  for (const char16_t *name : {u"ConOut", u"ErrOut"}) {
    auto v = Variable(name, global);
    ASSERT_TRUE(v.has_value()) << "missing";
    EXPECT_TRUE(Contains(*v, terminal_bytes));
  }
  BS()->UninstallProtocolInterface(trigger, const_cast<EFI_GUID *>(&gRemoteConsoleTriggerProtocolGuid), nullptr);
}

}  // namespace
}  // namespace hook_table_test
