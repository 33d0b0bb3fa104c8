// The refresh boot after boot on a machine: an operating system's option
// carried over onto the firmware's option for its disk stays through five
// refreshes, and a power loss at any non-volatile write of a refresh leaves
// a store that one more boot brings to exactly the store of a boot without
// the power loss.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "boot_manager/refresh.h"
#include "hostsim/scenario/machine.h"
#include "hostsim/scenario/scenario_models.h"
#include "hostsim/text/guid_text.h"
#include "tests/boot_manager/refresh_fixture.h"
#include "tests/common/variables.h"

namespace refresh_test {
namespace {

constexpr uint32_t kPersistentFixed = OPTION_FLAG_PERSISTENT | OPTION_CLASS_FIXED;

EFI_STATUS EFIAPI CapturingEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  FirmwareCapture(ImageHandle, SystemTable);
  host_test::TakeStartUpTables();
  return EFI_SUCCESS;
}

std::u16string Backup(unsigned number) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "Boot%08X", number);
  return std::u16string(buf, buf + 12);
}

Bytes OsOption(const std::u16string &description, const Bytes &path) {
  return OptionData(LOAD_OPTION_ACTIVE, description, path);
}
Bytes FirmwareOption(const std::u16string &description, const Bytes &path, uint32_t flags = OPTION_CLASS_FIXED) {
  return OptionData(LOAD_OPTION_ACTIVE, description, path, MarkerBytes(), flags);
}
Bytes ShortForm(unsigned port, const std::string &file = kFile) {
  return devices_test::Path(devices_test::HdText(1, devices_test::PartitionGuid(static_cast<uint8_t>(port + 1))) +
                            "/" + file);
}
using host_test::QvOrder;

// What a machine starts with: GPT disks on SATA ports (the disk on port p
// holds partition GUID p + 1 with the boot file) and the variables the
// operating system and the platform left.
struct Scene {
  const char *name;
  std::vector<unsigned> disks;
  std::vector<std::pair<std::u16string, Bytes>> options;  // Boot####
  std::vector<std::pair<unsigned, Bytes>> backups;
  std::vector<uint16_t> order;
  std::string file = kFile;  // the boot file on every disk's partition
  std::vector<std::string> more_files = {};  // further boot files on every partition
};

hostsim::VariableStore InitialStore(const Scene &scene) {
  hostsim::VariableStore store;
  auto put = [&](const std::u16string &name, const EFI_GUID &guid, const Bytes &data) {
    store.Put(hostsim::VariableRecord{name, guid, kNvBsRt, data});
  };
  for (const auto &[name, data] : scene.options) put(name, hostsim::kEfiGlobalVariableGuid, data);
  for (const auto &[number, data] : scene.backups) put(Backup(number), gQvVendorGuid, data);
  Bytes order;
  for (uint16_t n : scene.order) option_test::Put16(order, n);
  if (!order.empty()) put(u"BootOrder", hostsim::kEfiGlobalVariableGuid, order);
  put(u"QV_UefiBootOrder", gQvVendorGuid, QvOrder(scene.order));
  return store;
}

struct MachineRun {
  std::vector<hostsim::BootResult> results;
  hostsim::VariableStore store;  // non-volatile, after the last boot
  uint64_t first_boot_nv_writes = 0;
};

// `boots` boots of the scene's machine; each installs the request marker and
// refreshes, every boot but the last then resets. With power_loss_at k, the
// first boot loses power at its k-th non-volatile write. From boot
// files_until on (counted from 0) the partitions are empty. Boots for which
// absent(boot) holds have no disks at all.
MachineRun RunRefreshes(const Scene &scene, unsigned boots, uint64_t power_loss_at = 0, unsigned files_until = ~0u,
                        const std::function<bool(unsigned)> &absent = nullptr) {
  unsigned built = 0;
  hostsim::Machine machine([&](hostsim::Platform &p) {
    hostsim::BuildPlatform(p, hostsim::Node(nlohmann::json::object(), "/platform"), hostsim::BuildContext{});
    const unsigned boot = built++;
    auto tree = boot < files_until ? devices_test::TreeWith(scene.file, devices_test::App())
                                   : std::make_shared<hostsim::FileTree>();
    if (boot < files_until)
      for (const std::string &file : scene.more_files) tree->AddFile(file, devices_test::App());
    if (absent && absent(boot)) return;
    for (unsigned port : scene.disks) {
      devices_test::AddGptDisk(p, DiskText(port), {devices_test::PartitionGuid(static_cast<uint8_t>(port + 1))},
                               {tree});
    }
  });
  machine.SetDriverEntry(&CapturingEntry);
  machine.SetInitialVariables(InitialStore(scene));
  machine.SetMaxBoots(boots);
  MachineRun run;
  for (unsigned i = 0; i < boots; ++i) {
    machine.SetBootActions(i, {[i, boots, power_loss_at](hostsim::Platform &p) {
                             if (i == 0 && power_loss_at != 0) p.Get<hostsim::Variables>().PowerLossAtNonVolatileWrite(power_loss_at);
                             EFI_HANDLE handle = nullptr;
                             p.Get<hostsim::ProtocolDb>().Install(&handle, &gRequestMarkerProtocolGuid,
                                                                  EFI_NATIVE_INTERFACE, nullptr);
                             EXPECT_EQ(RefreshBootOptions(), EFI_SUCCESS);
                             if (i + 1 < boots) p.RuntimeServices()->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
                           }});
  }
  machine.SetBootEndHook([&](hostsim::Platform &p, const hostsim::BootResult &result) {
    if (result.index == 0) run.first_boot_nv_writes = p.Get<hostsim::Variables>().Counters().nv_writes;
  });
  run.results = machine.Run();
  run.store = machine.NonVolatile();
  for (const auto &r : run.results)
    for (const auto &d : r.defects) ADD_FAILURE() << scene.name << ": boot " << r.index << ": " << d.message;
  return run;
}

// The variables in which two stores differ, one line each ("-" only in
// `expected`, "+" only in `actual`, "~" other attributes or data); empty
// when the stores are the same.
std::string Differences(const hostsim::VariableStore &actual, const hostsim::VariableStore &expected) {
  auto contents = [](const hostsim::VariableStore &store) {
    std::map<std::string, std::string> out;
    for (const hostsim::VariableRecord &r : store.Records()) {
      out[std::string(r.name.begin(), r.name.end()) + " " + hostsim::GuidToText(r.guid)] =
          std::to_string(r.attributes) + " " + host_test::Hex(r.data);
    }
    return out;
  };
  const auto a = contents(actual), e = contents(expected);
  std::string out;
  for (const auto &[name, value] : e) {
    auto it = a.find(name);
    if (it == a.end()) {
      out += "\n  - " + name + " = " + value;
    } else if (it->second != value) {
      out += "\n  ~ " + name + " = " + it->second + ", expected " + value;
    }
  }
  for (const auto &[name, value] : a)
    if (e.find(name) == e.end()) out += "\n  + " + name + " = " + value;
  return out;
}

const hostsim::VariableRecord *Find(const hostsim::VariableStore &store, const std::u16string &name,
                                    const EFI_GUID &guid = hostsim::kEfiGlobalVariableGuid) {
  return store.Find(name, guid);
}

// The firmware's persistent option for disk 0 and the operating system's
// short-form option for its loader on the same disk.
const std::string kShim = "\\EFI\\ubuntu\\shimx64.efi";
const Bytes kManaged = FirmwareOption(u"Hard Drive", DiskPath(0), kPersistentFixed);
Scene CarryOverScene() {
  return Scene{"carry_over_persistent",
               {0},
               {{u"Boot0002", kManaged}, {u"Boot0005", OsOption(u"ubuntu", ShortForm(0, kShim))}},
               {},
               {5, 2},
               kShim};
}

TEST(RefreshAcrossBoots, CarriedOverOsOptionSurvivesFiveRefreshesAndTheFirmwareOptionStaysRestorable) {
  // Five boots with the operating system's loader on the disk, a sixth
  // after it was removed.
  const MachineRun run = RunRefreshes(CarryOverScene(), 6, 0, 5);
  ASSERT_EQ(run.results.size(), 6u);
  const Bytes os_path = ShortForm(0, kShim);
  for (const hostsim::BootResult &boot : run.results) {
    if (boot.index == 5) break;
    SCOPED_TRACE("after refresh " + std::to_string(boot.index + 1));
    // The operating system's entry, under the firmware option's number and
    // with its flags, marked as carried over.
    const hostsim::VariableRecord *merged = Find(boot.variables, u"Boot0002");
    ASSERT_NE(merged, nullptr);
    EXPECT_EQ(merged->data, OptionData(LOAD_OPTION_ACTIVE, u"ubuntu", os_path, {},
                                       kPersistentFixed | OPTION_FLAG_RELINKED));
    EXPECT_EQ(Find(boot.variables, u"Boot0005"), nullptr);
    const hostsim::VariableRecord *order = Find(boot.variables, u"BootOrder");
    ASSERT_NE(order, nullptr);
    EXPECT_EQ(order->data, U16List({2}));
    // The firmware's own entry for the disk waits in its backup.
    const hostsim::VariableRecord *backup = Find(boot.variables, Backup(2), gQvVendorGuid);
    ASSERT_NE(backup, nullptr);
    EXPECT_EQ(backup->data, kManaged);
  }
  // Without the loader the firmware's entry comes back from its backup.
  const hostsim::VariableRecord *restored = Find(run.store, u"Boot0002");
  ASSERT_NE(restored, nullptr);
  EXPECT_EQ(restored->data, kManaged);
  EXPECT_EQ(Find(run.store, Backup(2), gQvVendorGuid), nullptr);
  ASSERT_NE(Find(run.store, u"BootOrder"), nullptr);
  EXPECT_EQ(Find(run.store, u"BootOrder")->data, U16List({2}));
}

// ---- The operating system's entries ------------------------------------------------

const std::string kWindows = "\\EFI\\Microsoft\\Boot\\bootmgfw.efi";
const std::string kGrub = "\\EFI\\debian\\grubx64.efi";
const std::string kFallback = "\\EFI\\BOOT\\BOOTX64.EFI";

struct OsEntry {
  std::u16string description;
  Bytes path;
  Bytes optional = {};
};
struct OsEntriesCase {
  const char *name;
  std::vector<OsEntry> entries;  // Boot0000, Boot0001, ... in BootOrder's order
  bool persistent;  // the platform's persistent option for the disk as Boot0009, last in BootOrder
};

TEST(RefreshAcrossBoots, EveryOsEntryOnOneEspKeepsItsBytesAndPlaceThroughFiveRefreshesAndAnAbsentDisk) {
  const std::vector<OsEntriesCase> cases = {
      {"shim_and_windows", {{u"debian", ShortForm(0, kShim)}, {u"Windows Boot Manager", ShortForm(0, kWindows)}}, false},
      {"three_loaders",
       {{u"Windows Boot Manager", ShortForm(0, kWindows)}, {u"debian", ShortForm(0, kShim)}, {u"grub", ShortForm(0, kGrub)}},
       false},
      {"four_with_optional_data",
       {{u"debian", ShortForm(0, kShim)}, {u"Windows", ShortForm(0, kWindows), Bytes{'W', 'I', 'N', 'D', 'O', 'W', 'S', 0, 1, 0, 0, 0}}, {u"grub", ShortForm(0, kGrub)},
        {u"fallback", ShortForm(0, kFallback)}},
       false},
      {"two_and_the_platform_option", {{u"debian", ShortForm(0, kShim)}, {u"Windows Boot Manager", ShortForm(0, kWindows)}}, true},
  };
  for (const OsEntriesCase &c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene{c.name, {0}, {}, {}, {}, kShim, {kWindows, kGrub, kFallback}};
    std::vector<Bytes> stored;
    for (size_t i = 0; i < c.entries.size(); ++i) {
      const OsEntry &e = c.entries[i];
      const Bytes bytes = OptionData(LOAD_OPTION_ACTIVE, e.description, e.path, e.optional);
      stored.push_back(bytes);
      scene.options.push_back({option_test::BootName(static_cast<unsigned>(i)), bytes});
      scene.order.push_back(static_cast<uint16_t>(i));
    }
    if (c.persistent) {
      scene.options.push_back({u"Boot0009", kManaged});
      scene.order.push_back(9);
    }
    // Five refreshes; the disk is away at the second.
    const MachineRun run = RunRefreshes(scene, 5, 0, ~0u, [](unsigned boot) { return boot == 1; });
    ASSERT_EQ(run.results.size(), 5u);
    for (const hostsim::BootResult &boot : run.results) {
      SCOPED_TRACE("after refresh " + std::to_string(boot.index + 1));
      const hostsim::VariableRecord *order = Find(boot.variables, u"BootOrder");
      ASSERT_NE(order, nullptr);
      std::vector<uint16_t> listed;
      for (size_t i = 0; i + 1 < order->data.size(); i += 2) listed.push_back(static_cast<uint16_t>(order->data[i] | order->data[i + 1] << 8));
      // With the platform's option the first entry is carried over onto it
      // (Boot0009 holds it from then on); every other entry stays as written.
      const size_t first_kept = c.persistent ? 1 : 0;
      std::vector<uint16_t> expected;
      for (size_t i = first_kept; i < stored.size(); ++i) {
        expected.push_back(static_cast<uint16_t>(i));
        const hostsim::VariableRecord *entry = Find(boot.variables, option_test::BootName(static_cast<unsigned>(i)));
        ASSERT_NE(entry, nullptr) << "Boot000" << i;
        EXPECT_EQ(entry->data, stored[i]) << "Boot000" << i;
      }
      if (c.persistent) {
        expected.push_back(9);
        const hostsim::VariableRecord *merged = Find(boot.variables, u"Boot0009");
        ASSERT_NE(merged, nullptr);
        EXPECT_EQ(merged->data, OptionData(LOAD_OPTION_ACTIVE, u"debian", ShortForm(0, kShim), {},
                                           kPersistentFixed | OPTION_FLAG_RELINKED));
      }
      // No option of the firmware's own is added for the disk: an OS entry
      // stands for it. The numbers of the OS's entries are never given away.
      EXPECT_EQ(listed, expected);
    }
  }
}

TEST(RefreshAcrossBoots, ADiskThatComesBackGetsItsOldOptionAfterAHundredCycles) {
  const Scene scene{"plug_cycles", {3}, {}, {}, {}};
  // Boots 0, 2, 4, ... with the disk, 1, 3, 5, ... without it.
  const MachineRun run = RunRefreshes(scene, 200, 0, ~0u, [](unsigned boot) { return boot % 2 == 1; });
  ASSERT_EQ(run.results.size(), 200u);
  size_t options = 0;
  for (const hostsim::VariableRecord &r : run.store.Records()) {
    if (r.name.size() == 8 && r.name.compare(0, 4, u"Boot") == 0 && r.name != u"BootNext") ++options;
  }
  EXPECT_EQ(options, 1u);
  // The last boot with the disk listed its option under its first number.
  const hostsim::VariableRecord *order = Find(run.results[198].variables, u"BootOrder");
  ASSERT_NE(order, nullptr);
  EXPECT_EQ(order->data, U16List({0}));
  // Without the disk its option leaves BootOrder and keeps its variable.
  const hostsim::VariableRecord *away = Find(run.results[199].variables, u"BootOrder");
  EXPECT_TRUE(away == nullptr || away->data.empty());
  EXPECT_NE(Find(run.results[199].variables, u"Boot0000"), nullptr);
}

// ---- Power loss ------------------------------------------------------------------

std::vector<Scene> PowerLossScenes() {
  return {
      // New disks, a stale firmware option, a persistent option restored from
      // its backup, a short-form option whose partition is gone.
      Scene{"multi_device",
            {0, 1, 2, 3},
            {{u"Boot0000", OsOption(u"debian", DiskPath(1))},
             {u"Boot0001", FirmwareOption(u"ACME old disk", DiskPath(6))},
             {u"Boot0003", OsOption(u"old debian", ShortForm(7))},
             {u"Boot0004", FirmwareOption(u"Managed disk", DiskPath(5), kPersistentFixed)}},
            {{4, FirmwareOption(u"Managed disk before", DiskPath(5), kPersistentFixed)}},
            {0, 1, 3, 4}},
      CarryOverScene(),
      // The OS's option carried over onto a firmware option that is not
      // persistent: the firmware option retires into a backup.
      Scene{"carry_over_plain",
            {0, 1},
            {{u"Boot0000", FirmwareOption(u"Hard Drive", DiskPath(0))},
             {u"Boot0005", OsOption(u"debian", ShortForm(0))}},
            {},
            {5, 0}},
      // A carried-over option whose loader went from its partition: its
      // backup comes back.
      Scene{"relinked_file_gone",
            {0},
            {{u"Boot0003", OptionData(LOAD_OPTION_ACTIVE, u"debian", ShortForm(0, kShim), {}, OPTION_FLAG_RELINKED)}},
            {{3, FirmwareOption(u"Hard Drive", DiskPath(4), kPersistentFixed)}},
            {3}},
      // The operating system's entries on one ESP, a firmware option for a
      // disk that is gone and new disks: BootOrder written once.
      Scene{"os_entries_and_new_disks",
            {0, 1, 2},
            {{u"Boot0000", OsOption(u"debian", ShortForm(0))},
             {u"Boot0001", OsOption(u"Windows Boot Manager", ShortForm(0, kWindows))},
             {u"Boot0002", FirmwareOption(u"ACME old disk", DiskPath(6))},
             {u"Boot0004", OsOption(u"away", ShortForm(7))}},
            {},
            {0, 1, 2, 4}},
  };
}

TEST(RefreshAcrossBoots, PowerLossAtAnyWriteConvergesInOneMoreBoot) {
  for (const Scene &scene : PowerLossScenes()) {
    const MachineRun reference = RunRefreshes(scene, 1);
    ASSERT_GT(reference.first_boot_nv_writes, 0u) << scene.name;
    // A second refresh over the result changes nothing.
    EXPECT_EQ(Differences(RunRefreshes(scene, 2).store, reference.store), "") << scene.name;
    for (uint64_t k = 1; k <= reference.first_boot_nv_writes; ++k) {
      const MachineRun cut = RunRefreshes(scene, 2, k);
      ASSERT_EQ(cut.results.size(), 2u) << scene.name << " k=" << k;
      EXPECT_EQ(cut.results[0].detail, "power lost") << scene.name << " k=" << k;
      EXPECT_EQ(Differences(cut.store, reference.store), "") << scene.name << ": power lost at write " << k;
    }
  }
}

}  // namespace
}  // namespace refresh_test
