// EnumerateBootDevices: the groups and their order, the records, the
// platform's filter, and the load-file devices behind QV_BootOptions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boot_manager/enumeration.h"
#include "devices/boot_descriptions.h"
#include "hostsim/storage/ahci.h"
#include "hostsim/agents/boot_device_filter.h"
#include "hostsim/storage/file_system.h"
#include "hostsim/storage/load_file_device.h"
#include "hostsim/storage/network.h"
#include "hostsim/storage/nvme.h"
#include "hostsim/storage/partition_driver.h"
#include "hostsim/core/pool.h"
#include "hostsim/storage/usb.h"
#include "platform/load_option.h"
#include "tests/devices/descriptions_fixture.h"

namespace descriptions_test {
namespace {

using hostsim::Platform;

// Boots simulated platforms with chosen disks, USB sticks, volumes and network devices, and
// compares what EnumerateBootDevices lists with the expected order, descriptions, paths and
// classes. Enumerate is the shared route: it checks the fields that are alike in each record,
// copies the rest into Candidate values and releases the array, so later comparisons touch no pool
// memory. Boot has to come before an enumeration, and a test that boots in a loop tears the
// previous platform down itself. The last test repeats the enumeration with one allocation failing
// at a time.
struct Candidate {
  std::string description;
  std::string path;
  uint32_t flags;
};

class EnumerationTest : public DescriptionsTest {
 protected:
  // Enumerates, checks the fields every record has and releases the array.
  std::vector<Candidate> Enumerate() {
    // Preset to a wrong value, so that a count the function leaves unwritten shows up.
    UINTN count = 99;
    LoadOption *options = EnumerateBootDevices(&count);
    std::vector<Candidate> out;
    // Null and a count of zero have to go together; neither may occur without the other.
    EXPECT_EQ(options == nullptr, count == 0);
    for (UINTN i = 0; i < count; ++i) {
      const LoadOption &o = options[i];
      // An enumerated device is not yet tied to any Boot#### variable, so it has no number.
      EXPECT_EQ(o.OptionNumber, LOAD_OPTION_NUMBER_UNASSIGNED);
      EXPECT_EQ(o.OptionType, LOAD_OPTION_TYPE_BOOT);
      EXPECT_EQ(o.Attributes, LOAD_OPTION_ACTIVE);
      EXPECT_EQ(o.OptionalData, nullptr);
      EXPECT_EQ(o.OptionalDataSize, 0u);
      EXPECT_EQ(o.Signature, LOAD_OPTION_SIGNATURE);
      EXPECT_FALSE(o.BootNext);
      EXPECT_EQ(o.Status, EFI_SUCCESS);
      EXPECT_EQ(o.ExitData, nullptr);
      EXPECT_EQ(o.ExitDataSize, 0u);
      // The record owns a copy of the path of a live device handle.
      const size_t size = hostsim::path_bytes::Size(o.FilePath, 0x10000);
      const uint8_t *bytes = reinterpret_cast<const uint8_t *>(o.FilePath);
      EFI_HANDLE device = HandleAt(std::vector<uint8_t>(bytes, bytes + size));
      EXPECT_NE(device, nullptr);
      // The handle was looked up by the content of the path, so the bytes are known to be equal.
      // Only a different address shows that the record has a copy, which can be released with the
      // array while the device keeps its own path.
      EXPECT_NE(Db().InterfaceOf(device, gEfiDevicePathProtocolGuid), static_cast<void *>(o.FilePath));
      out.push_back({Utf8(o.Description), Text(o.FilePath), o.OptionFlags});
    }
    // Everything kept in the result was converted to strings before this. With no device the call
    // gets null and 0.
    ReleaseLoadOptionArray(options, count);
    return out;
  }
};

// Five devices whose handle order differs from the order the enumeration must give: the fixed disk
// is added first but belongs third, behind both removable devices. The tests that use this
// platform depend on these positions.
void AddMixedPlatform(Platform &p) {
  // Handle order: fixed SATA disk, USB stick (removable), NVMe namespace,
  // removable optical drive, a volume without a block device.
  hostsim::AhciController::Config ahci;
  hostsim::AhciDriveSpec disk;
  disk.name = "disk";
  disk.port = 0;
  disk.model = "ACME HD 1000";
  disk.medium.blocks = 64;
  ahci.drives.push_back(disk);
  p.Add<hostsim::AhciController>(ahci);

  hostsim::UsbHostController::Config usb;
  hostsim::UsbDeviceSpec stick;
  stick.port = 3;
  // These are indexes into the device's string table, so 1 and 2 select "Acme" and "Stick" below,
  // which together give the description "Acme Stick " with its trailing space.
  stick.manufacturer = 1;
  stick.product = 2;
  stick.strings[1][USB_US_LANG_ID] = u"Acme";
  stick.strings[2][USB_US_LANG_ID] = u"Stick";
  hostsim::UsbStorageSpec storage;
  storage.blocks = 64;
  stick.storage = storage;
  usb.devices.push_back(stick);
  p.Add<hostsim::UsbHostController>(usb);

  hostsim::NvmeController::Config nvme;
  nvme.controller_name = u"SN0001-Fast Disk";
  hostsim::NvmeNamespaceSpec ns;
  ns.medium.blocks = 64;
  nvme.namespaces.push_back(ns);
  p.Add<hostsim::NvmeController>(nvme);

  hostsim::AhciController::Config optical;
  optical.name = "odd";
  // A PCI device number of its own keeps this controller's paths apart from the first one's, which
  // sits at 0x17; the filter tests exclude a drive by its path.
  optical.pci.device = 0x18;
  hostsim::AhciDriveSpec dvd;
  dvd.name = "dvd";
  dvd.atapi = true;
  // This drive offers no disk information, and the description expected for it is the generic
  // "DVD/CDROM".
  dvd.disk_info = false;
  dvd.medium.blocks = 64;
  optical.drives.push_back(dvd);
  p.Add<hostsim::AhciController>(optical);

  p.Add<hostsim::FileSystemDevice>("volume", Path("VenHw(5C60F367-A505-419A-859E-2A4FF6CA6FE5)"),
                                   std::make_shared<hostsim::FileTree>());
}

// Handle order disk, stick, NVMe, DVD, volume has to become stick, DVD, disk, NVMe, volume. Within
// a group the handle order is kept: the stick stays before the DVD and the disk before the NVMe
// namespace.
TEST_F(EnumerationTest, RemovableThenFixedThenNonBlockFileSystemsEachInHandleOrder) {
  Boot(AddMixedPlatform);
  std::vector<Candidate> c = Enumerate();
  ASSERT_EQ(c.size(), 5u);
  EXPECT_EQ(c[0].description, "Acme Stick ");
  EXPECT_EQ(c[0].path, "PciRoot(0x0)/Pci(0x14,0x0)/USB(3,0)");
  EXPECT_EQ(c[0].flags, OPTION_CLASS_REMOVABLE);
  EXPECT_EQ(c[1].description, "DVD/CDROM");
  EXPECT_EQ(c[1].flags, OPTION_CLASS_REMOVABLE);
  EXPECT_EQ(c[2].description, "ACME HD 1000 ");
  EXPECT_EQ(c[2].path, "PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x0,0xFFFF,0x0)");
  EXPECT_EQ(c[2].flags, OPTION_CLASS_FIXED);
  EXPECT_EQ(c[3].description, "Fast Disk-SN0001-Fast Disk");
  EXPECT_EQ(c[3].flags, OPTION_CLASS_FIXED);
  EXPECT_EQ(c[4].description, "UEFI Non-Block Boot Device");
  EXPECT_EQ(c[4].path, "VenHw(5C60F367-A505-419A-859E-2A4FF6CA6FE5)");
  // A volume without a block device belongs to neither the removable nor the fixed class.
  EXPECT_EQ(c[4].flags, 0u);
  // Nothing changes between two enumerations.
  std::vector<Candidate> again = Enumerate();
  ASSERT_EQ(again.size(), c.size());
  for (size_t i = 0; i < c.size(); ++i) EXPECT_EQ(again[i].path, c[i].path);
}

TEST_F(EnumerationTest, PartitionsNeverAppearOnlyTheWholeDisk) {
  Boot([](Platform &p) {
    hostsim::GptPartitionSpec part;
    part.type = EFI_GUID_INIT(0xC12A7328, 0xF81F, 0x11D2, 0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B);
    part.unique = EFI_GUID_INIT(0x11111111, 0x2222, 0x3333, 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55);
    // With 512-byte blocks, the protective MBR, the GPT header and a 32-block entry array take
    // blocks 0 to 33. The partition covers 34 to 49, well before the backup table at the end of
    // the 128 blocks.
    part.start = 34;
    part.size = 16;
    hostsim::BlockDevice::Config config;
    config.device_path = Path("PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x0,0xFFFF,0x0)");
    config.blocks = 128;
    config.contents = hostsim::MakeGptDisk(512, 128, part.unique, {part});
    p.Add<hostsim::BlockDevice>(config);
  });
  EFI_HANDLE disk = HandleAt(Path("PciRoot(0x0)/Pci(0x17,0x0)/Sata(0,0xFFFF,0)"));
  // The recursive connect (TRUE) lets the partition driver bind to the disk and create the child
  // handle.
  P().BootServices()->ConnectController(disk, nullptr, nullptr, TRUE);
  // Guards the test itself: with no second block device present, a list of one entry would prove
  // nothing about partitions.
  ASSERT_GE(Db().HandlesWith(gEfiBlockIoProtocolGuid).size(), 2u) << "the partition driver made no partition";
  std::vector<Candidate> c = Enumerate();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].path, "PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x0,0xFFFF,0x0)");
  EXPECT_EQ(c[0].description, "Hard Drive");
}

TEST_F(EnumerationTest, NoDeviceGivesNullAndACountOfZero) {
  Boot([](Platform &) {});
  UINTN count = 7;
  EXPECT_EQ(EnumerateBootDevices(&count), nullptr);
  EXPECT_EQ(count, 0u);
  // The count pointer is optional; a null one must not be written through.
  EXPECT_EQ(EnumerateBootDevices(nullptr), nullptr);
}

// ---- The filter ----------------------------------------------------------------------------

TEST_F(EnumerationTest, TheFilterLeavesOutWhatItExcludesAndSeesEveryDevice) {
  // Points at the filter the platform holds, so it may be used only while that platform is alive.
  hostsim::BootDeviceFilter *filter = nullptr;
  Boot([&](Platform &p) {
    AddMixedPlatform(p);
    hostsim::BootDeviceFilter::Config config;
    // Sata(0,...) and the printed form Sata(0x0,...) are the same path: exclusion goes by the
    // parsed path, while the comparisons below use the printed text.
    config.excluded.push_back(Path("PciRoot(0x0)/Pci(0x17,0x0)/Sata(0,0xFFFF,0)"));
    filter = &p.Add<hostsim::BootDeviceFilter>(config);
  });
  std::vector<Candidate> c = Enumerate();
  ASSERT_EQ(c.size(), 4u);
  for (const Candidate &candidate : c) EXPECT_NE(candidate.path, "PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x0,0xFFFF,0x0)");
  // Five calls for four listed devices: the filter is asked about the excluded one too. The calls
  // follow the order of the enumeration, so the stick is call 0 and the fixed disk call 2.
  ASSERT_EQ(filter->Calls().size(), 5u);
  EXPECT_EQ(filter->Calls()[0].path, "PciRoot(0x0)/Pci(0x14,0x0)/USB(3,0)");
  EXPECT_EQ(filter->Calls()[2].path, "PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x0,0xFFFF,0x0)");
  EXPECT_TRUE(filter->Calls()[0].include_in);
}

TEST_F(EnumerationTest, AFailingFilterKeepsEveryDevice) {
  Boot([&](Platform &p) {
    AddMixedPlatform(p);
    hostsim::BootDeviceFilter::Config config;
    config.excluded.push_back(Path("PciRoot(0x0)/Pci(0x17,0x0)/Sata(0,0xFFFF,0)"));
    // The filter still excludes the disk, but because it returns an error its answer is ignored
    // and all five devices stay.
    config.status = EFI_DEVICE_ERROR;
    p.Add<hostsim::BootDeviceFilter>(config);
  });
  EXPECT_EQ(Enumerate().size(), 5u);
}

TEST_F(EnumerationTest, OneIncludeFlagServesEveryCall) {
  // A filter that only ever clears the flag: once it has excluded a device,
  // the flag stays FALSE for the devices after it.
  hostsim::BootDeviceFilter *filter = nullptr;
  Boot([&](Platform &p) {
    AddMixedPlatform(p);
    hostsim::BootDeviceFilter::Config config;
    config.excluded.push_back(Path("PciRoot(0x0)/Pci(0x18,0x0)/Sata(0,0xFFFF,0)"));
    // The filter writes FALSE for an excluded device and leaves the flag alone for others. The
    // stick passes with TRUE; the DVD enters with TRUE and leaves FALSE behind; disk, NVMe
    // namespace and volume then enter with FALSE and are dropped as well, so one device remains.
    config.leaves_included_untouched = true;
    filter = &p.Add<hostsim::BootDeviceFilter>(config);
  });
  std::vector<Candidate> c = Enumerate();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].path, "PciRoot(0x0)/Pci(0x14,0x0)/USB(3,0)");
  ASSERT_EQ(filter->Calls().size(), 5u);
  EXPECT_TRUE(filter->Calls()[1].include_in);
  EXPECT_FALSE(filter->Calls()[2].include_in);
}

// ---- Load-file devices ----------------------------------------------------------------------

hostsim::NetworkController::Config Nic(std::u16string name) {
  hostsim::NetworkController::Config config;
  config.controller_name = std::move(name);
  return config;
}

TEST_F(EnumerationTest, LoadFileDevicesOnlyWhenBootOptionsByteZeroIsOne) {
  // The text gives the variable's bytes in hex. "000000000101" has ones only in later bytes and
  // "020000000000" a first byte other than 1, so neither enables the devices; "01" shows that a
  // single byte is enough.
  const struct {
    const char *variable;  // QV_BootOptions, or null for none
    bool listed;
  } cases[] = {{nullptr, false}, {"000000000101", false}, {"020000000000", false}, {"010000000000", true}, {"01", true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.variable ? c.variable : "(none)");
    Boot([](Platform &p) { p.Add<hostsim::NetworkController>(Nic(u"Intel(R) I219-LM")); },
         c.variable ? WithBootOptions(c.variable) : nlohmann::json::object());
    // The switch is checked by itself as well as through the list, which tells a misread variable
    // from a device that was not found.
    EXPECT_EQ(LoadFileBootEnabled(), c.listed ? TRUE : FALSE);
    std::vector<Candidate> found = Enumerate();
    ASSERT_EQ(found.size(), c.listed ? 1u : 0u);
    if (c.listed) {
      EXPECT_EQ(found[0].description, "IPV4 Network - Intel(R) I219-LM");
      // The expected path is parsed and printed by the same helpers as the real one, so the
      // comparison does not depend on how MAC and IPv4 nodes are spelled.
      EXPECT_EQ(found[0].path, Text(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path("PciRoot(0x0)/Pci(0x1F,0x6)/MAC(001122334455,0x1)/IPv4(0.0.0.0)").data())));
      EXPECT_EQ(found[0].flags, 0u);
    }
    // Each case needs a fresh platform, so the fixture is taken down by hand, with its pool check.
    // TearDown therefore runs once more, with host_ empty, when the test ends.
    TearDown();
    host_.reset();
  }
}

TEST_F(EnumerationTest, LoadFileDescriptionsFromThePathTypeAndTheControllerName) {
  hostsim::ComponentNames::Config old_only;
  old_only.component_name2 = false;
  old_only.component_name = true;
  // Turning off Component Name 2 is enough to leave the controller nameless, because the older
  // protocol is off unless asked for, as old_only does.
  hostsim::ComponentNames::Config none;
  none.component_name2 = false;
  // In the last case the prefix "IPV4 Network - " takes 15 characters, so of the 120 letters only
  // 84 fit into the 99 a description may have.
  const struct {
    std::u16string name;
    hostsim::ComponentNames::Config names;
    bool ipv6;
    std::string text;
  } cases[] = {
      {u"Intel(R) I219-LM", {}, false, "IPV4 Network - Intel(R) I219-LM"},
      {u"Intel(R) I219-LM", old_only, false, "IPV4 Network - Intel(R) I219-LM"},  // Component Name serves
      {u"Intel(R) I219-LM", none, false, "IPV4 Network"},
      {std::u16string(120, u'N'), {}, false, "IPV4 Network - " + std::string(99 - 15, 'N')},  // 99 characters
  };
  for (const auto &c : cases) {
    hostsim::NetworkController *nic = nullptr;
    Boot(
        [&](Platform &p) {
          hostsim::NetworkController::Config config = Nic(c.name);
          config.names = c.names;
          nic = &p.Add<hostsim::NetworkController>(config);
        },
        WithBootOptions("010000000000"));
    // The controller name itself comes back whole, even with 120 characters; the cut is made only
    // when the description is put together.
    EXPECT_EQ(Take(FindControllerName(nic->PxeHandle())), c.names.component_name2 || c.names.component_name
                                                                 ? Utf8(c.name)
                                                                 : "(null)");
    std::vector<Candidate> found = Enumerate();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].description, c.text);
    TearDown();
    host_.reset();
  }
}

TEST_F(EnumerationTest, ALoadFileDeviceWithoutAControllerIsDescribedByItsPathAlone) {
  Boot(
      [](Platform &p) {
        // A bare load-file device with no controller to name it: the description can use only the
        // IPv6 node of its path.
        hostsim::LoadFileDevice::Config config;
        config.device_path = Path("PciRoot(0x0)/Pci(0x1F,0x6)/MAC(001122334455,0x1)/IPv6(::)");
        p.Add<hostsim::LoadFileDevice>(config);
        hostsim::NetworkController::Config nic = Nic(u"Second port");
        // Another PCI function than the 6 in the path above, so the two devices do not share a
        // path prefix.
        nic.pci.function = 7;
        // With both protocols on, one controller provides two load-file devices, which makes three
        // entries in all.
        nic.ipv4 = true;
        nic.ipv6 = true;
        p.Add<hostsim::NetworkController>(nic);
      },
      WithBootOptions("01"));
  std::vector<Candidate> found = Enumerate();
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].description, "IPV6 Network");
  EXPECT_EQ(found[1].description, "IPV4 Network - Second port");
  EXPECT_EQ(found[2].description, "IPV6 Network - Second port");
  EXPECT_EQ(FindControllerName(nullptr), nullptr);
}

}  // namespace
}  // namespace descriptions_test

namespace descriptions_test {
namespace {

// Whichever allocation fails, the enumeration leaves devices out rather than
// failing as a whole: the records it returns are whole and in order, and
// nothing leaks (TearDown checks the pool). A description may come from a
// later handler then (a handler that fails part-way gives the next its turn;
// a USB string that cannot be read counts as empty).
TEST_F(EnumerationTest, AnAllocationFailureLeavesDevicesOutAndKeepsTheRest) {
  Boot(AddMixedPlatform);
  const std::vector<Candidate> all = Enumerate();
  ASSERT_EQ(all.size(), 5u);
  bool some_failure_cost_a_device = false;
  // Each round makes the k-th allocation fail. Once k is larger than the number an enumeration
  // makes, the list simply comes back complete.
  for (uint64_t k = 1; k <= 400; ++k) {
    P().Get<hostsim::Pool>().FailAllocation(k);
    std::vector<Candidate> got = Enumerate();
    // Disarmed straight away, so that a k this enumeration did not reach cannot strike a later
    // allocation.
    P().Get<hostsim::Pool>().FailAllocation(0);
    // This index only moves forward through the full list, so the shortened list has to keep its
    // order. Stick then disk moves it from 0 to 2; disk then stick would search on from 2, find
    // nothing and fail.
    size_t at = 0;
    for (const Candidate &c : got) {
      while (at < all.size() && all[at].path != c.path) ++at;
      ASSERT_LT(at, all.size()) << "allocation " << k << ": " << c.path << " out of order or unknown";
      EXPECT_FALSE(c.description.empty()) << "allocation " << k;
      EXPECT_EQ(c.flags, all[at].flags);
    }
    some_failure_cost_a_device = some_failure_cost_a_device || got.size() < all.size();
  }
  // Shows that the injected failures really reached the enumeration; otherwise the loop could pass
  // on complete lists alone.
  EXPECT_TRUE(some_failure_cost_a_device);
}

}  // namespace
}  // namespace descriptions_test
