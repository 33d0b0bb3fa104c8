// The five description handlers, CollapseSpaces and the controller name
// look-ups, each against the device models a platform has.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/boot_descriptions.h"
#include "hostsim/storage/ahci.h"
#include "hostsim/agents/device_description.h"
#include "hostsim/storage/load_file_device.h"
#include "hostsim/storage/nvme.h"
#include "hostsim/storage/usb.h"
#include "platform/protocols/usb_io.h"
#include "tests/devices/descriptions_fixture.h"

namespace descriptions_test {
namespace {

using hostsim::Platform;

// ---- CollapseSpaces ------------------------------------------------------------------

TEST(CollapseSpacesTest, LeadingSpacesGoRunsBecomeOneATrailingRunKeepsOne) {
  // Tracing " A  B  ": the leading space goes, the two spaces between A and B become one, and the
  // two at the end become one, which gives "A B ". Three spaces alone give an empty text, not one
  // space, because a run with no character before it counts as leading.
  const struct {
    std::u16string in, out;
  } cases[] = {
      {u" A  B  ", u"A B "}, {u"", u""},     {u"   ", u""},      {u"AB", u"AB"},
      {u"  x", u"x"},        {u"a   b", u"a b"}, {u"a b c", u"a b c"}, {u"x ", u"x "},
  };
  for (const auto &c : cases) {
    // CollapseSpaces takes a bare pointer and works in place, so each case gets a writable copy;
    // the table itself is const.
    std::u16string text = c.in;
    CollapseSpaces(text.data());
    // The string object keeps its old length after the call, 7 characters for the first case, so
    // the result is read again up to its NUL before it is compared.
    EXPECT_EQ(std::u16string(text.c_str()), c.out) << Utf8(c.in);
  }
  // Nothing is checked here but that the call returns: a null text has to be accepted without
  // being read.
  CollapseSpaces(nullptr);
}

// ---- USB -------------------------------------------------------------------------------

hostsim::UsbDeviceSpec Stick(std::map<uint8_t, std::u16string> strings) {
  // The map keys are string indexes, and the device always names 1, 2 and 3 as manufacturer,
  // product and serial number. An index left out of the map is therefore announced by the device
  // but has no text behind it, which is the case several tests below rely on.
  hostsim::UsbDeviceSpec spec;
  spec.name = "stick";
  spec.port = 3;
  spec.manufacturer = 1;
  spec.product = 2;
  spec.serial = 3;
  // Texts are filed under index and then language, here US English; a test that wants another
  // language fills the inner map itself.
  for (auto &[index, text] : strings) spec.strings[index][USB_US_LANG_ID] = text;
  hostsim::UsbStorageSpec storage;
  storage.blocks = 64;
  spec.storage = storage;
  return spec;
}

// Boots a platform with a USB host controller and one device, so that the handler under test reads
// its strings through the driver stack and not from a hand-made table.
class UsbDescriptionTest : public DescriptionsTest {
 protected:
  // The handle is looked up on port 3, the port Stick() sets, so a spec with another port would
  // not be found. The check is an EXPECT because a gtest ASSERT cannot be used in a function that
  // returns a value.
  EFI_HANDLE BootStick(hostsim::UsbDeviceSpec spec) {
    hostsim::UsbHostController *controller = nullptr;
    Boot([&](Platform &p) {
      hostsim::UsbHostController::Config config;
      config.devices.push_back(std::move(spec));
      controller = &p.Add<hostsim::UsbHostController>(config);
    });
    EFI_HANDLE stick = controller->DeviceHandle(3);
    EXPECT_NE(stick, nullptr);
    return stick;
  }
};

TEST_F(UsbDescriptionTest, ThreeStringsJoinedAndCollapsedAMissingSerialCountsEmpty) {
  // The texts join as "  Acme" + " " + "Stick  3.0 " + " " + "" for the missing serial number.
  // Collapsing removes the two leading spaces and shortens both later runs, so one space stays at
  // the end.
  EFI_HANDLE stick = BootStick(Stick({{1, u"  Acme"}, {2, u"Stick  3.0 "}}));
  EXPECT_EQ(Take(DescribeUsbDevice(stick)), "Acme Stick 3.0 ");
  EXPECT_EQ(Take(DescribeBootDevice(stick)), "Acme Stick 3.0 ");
}

TEST_F(UsbDescriptionTest, OnlyASerialNumberLeavesNoLeadingSpaces) {
  // Two empty texts and their separators stand before the serial number, "  SN0042"; they form a
  // leading run and collapsing removes them entirely.
  EFI_HANDLE stick = BootStick(Stick({{3, u"SN0042"}}));
  EXPECT_EQ(Take(DescribeUsbDevice(stick)), "SN0042");
}

TEST_F(UsbDescriptionTest, NoReadableStringFallsThroughToThePathType) {
  EFI_HANDLE stick = BootStick(Stick({}));
  // With none of the three strings readable the handler must give null and not a text made of
  // separators, because null is what lets DescribeBootDevice go on to another handler.
  EXPECT_EQ(Take(DescribeUsbDevice(stick)), "(null)");
  EXPECT_EQ(Take(DescribeBootDevice(stick)), "USB Device");
}

TEST_F(UsbDescriptionTest, StringsInAnotherLanguageOnlyAreNotRead) {
  hostsim::UsbDeviceSpec spec = Stick({});
  // The device lists 0x0407 as its one language and has a manufacturer text in it. The null below
  // shows that the handler does not fall back to whatever language the device offers.
  spec.languages = {0x0407};
  spec.strings[1][0x0407] = u"Firma";
  EFI_HANDLE stick = BootStick(spec);
  EXPECT_EQ(Take(DescribeUsbDevice(stick)), "(null)");
}

TEST_F(UsbDescriptionTest, AStringLongerThanADescriptorCanCarryIsCutThere) {
  // A string descriptor keeps its size in a single byte, so 200 UTF-16 characters cannot fit. The
  // expected text ends in "P ", the trailing space being the separator in front of the missing
  // serial number.
  EFI_HANDLE stick = BootStick(Stick({{1, std::u16string(200, u'M')}, {2, u"P"}}));
  EXPECT_EQ(Take(DescribeUsbDevice(stick)), std::string(USB_STRING_MAX_LENGTH, 'M') + " P ");
}

TEST_F(DescriptionsTest, UsbHandlerNeedsAHandleAndUsbAlongThePath) {
  EFI_HANDLE disk = nullptr;
  Boot([&](Platform &p) { AddDisk(p, "PciRoot(0x0)/Pci(0x1,0x0)/Sata(0,0xFFFF,0)", false); });
  // The handle exists only once the platform has started, so it is looked up by its path after
  // Boot.
  disk = HandleAt(Path("PciRoot(0x0)/Pci(0x1,0x0)/Sata(0,0xFFFF,0)"));
  EXPECT_EQ(Take(DescribeUsbDevice(nullptr)), "(null)");
  EXPECT_EQ(Take(DescribeUsbDevice(disk)), "(null)");
}

// ---- Disk Info: ATA and SCSI ------------------------------------------------------------

class AhciDescriptionTest : public DescriptionsTest {
 protected:
  // The drive spec is a copy, so setting its size here leaves the caller's spec alone, and a test
  // can change that spec and boot it again. The returned handle belongs to the platform just
  // started and is of no use after host_ is reset.
  EFI_HANDLE BootDrive(hostsim::AhciDriveSpec drive, bool ide_mode = false) {
    hostsim::AhciController *controller = nullptr;
    Boot([&](Platform &p) {
      hostsim::AhciController::Config config;
      config.ide_mode = ide_mode;
      drive.medium.blocks = 64;
      config.drives.push_back(drive);
      controller = &p.Add<hostsim::AhciController>(config);
    });
    EFI_HANDLE handle = controller->DriveHandle(drive.port);
    EXPECT_NE(handle, nullptr);
    return handle;
  }
};

TEST_F(AhciDescriptionTest, ModelNumberWithBlanksKeepsOneTrailingSpace) {
  // The same expectations hold for both controller modes: the model text must not depend on how
  // the drive is attached.
  for (bool ide : {false, true}) {
    SCOPED_TRACE(ide ? "IDE" : "AHCI");
    hostsim::AhciDriveSpec drive;
    drive.model = "ACME HD 1000";
    EFI_HANDLE handle = BootDrive(drive, ide);
    // The ATA model field has 40 bytes padded with blanks. "ACME HD 1000" fills 12 of them, and
    // the 28 blanks behind it collapse into the one trailing space.
    EXPECT_EQ(Take(DescribeDiskInfoDevice(handle)), "ACME HD 1000 ");
    EXPECT_EQ(Take(DescribeBootDevice(handle)), "ACME HD 1000 ");
    // A test body that boots more than once has to bring the platform down itself between rounds.
    // gtest calls TearDown once more after the body, so the fixture's TearDown also runs with
    // host_ already empty.
    TearDown();
    host_.reset();
  }
}

TEST_F(AhciDescriptionTest, ModelBytesAreSwappedPerWordEndAtANulAndWidenSigned) {
  // ATA text stores the second character of each 16-bit word first. {'B','A'} {'D',0x80} {'F','E'}
  // is therefore read as A, B, 0x80, D, E, F, and a NUL ends the text at its place after the swap,
  // not at its place in the field. The last case expects an empty text and not "(null)": the
  // handler did answer.
  const struct {
    std::vector<uint8_t> field;  // the model number bytes as the drive stores them
    std::string text;
  } cases[] = {
      {{'B', 'A', 'D', 'C'}, "ABCD"},
      {{'B', 'A', 0, 'C', 'F', 'E'}, "ABC"},                 // the NUL (second character of word 1) ends it
      {{'B', 'A', 'D', 0x80, 'F', 'E'}, "AB\\uFF80DEF"},     // 0x80 widens to 0xFF80
      {{'A', 0, 'C', 'B'}, ""},                              // the first character is NUL
  };
  for (const auto &c : cases) {
    std::vector<uint8_t> identify(512, 0);
    // The model field starts at word 27, byte 54. The bytes after the case's own stay zero instead
    // of blank, so these expected texts have no trailing space.
    std::copy(c.field.begin(), c.field.end(), identify.begin() + 54);
    hostsim::AhciDriveSpec drive;
    drive.identify = identify;
    EFI_HANDLE handle = BootDrive(drive);
    EXPECT_EQ(Take(DescribeDiskInfoDevice(handle)), c.text);
    TearDown();
    host_.reset();
  }
}

TEST_F(AhciDescriptionTest, IdentifyOfTheWrongSizeIsNotReadPastWhatTheDriveSent) {
  // 60 bytes: the model field is cut after "ABC"; the rest reads as NUL.
  std::vector<uint8_t> short_identify = hostsim::AtaIdentifyData("ABCDEFGH");
  // 57 bytes remain, and the model field holds 'B', 'A', 'D'. In the second word the swap puts the
  // absent byte, which reads as zero, in front of 'D', so the text ends after "AB".
  short_identify.resize(54 + 3);
  hostsim::AhciDriveSpec drive;
  drive.identify = short_identify;
  EFI_HANDLE handle = BootDrive(drive);
  EXPECT_EQ(Take(DescribeDiskInfoDevice(handle)), "AB");
  TearDown();
  host_.reset();

  // More than the 512 bytes asked for: the driver answers EFI_BUFFER_TOO_SMALL
  // and the path type describes the drive.
  drive.identify = std::vector<uint8_t>(600, 'A');
  handle = BootDrive(drive);
  // The failed read has to give null, not a text made from a partly filled buffer; the next line
  // then shows the path type taking over.
  EXPECT_EQ(Take(DescribeDiskInfoDevice(handle)), "(null)");
  EXPECT_EQ(Take(DescribeBootDevice(handle)), "Hard Drive");
}

TEST_F(AhciDescriptionTest, WithoutDiskInfoAnAtapiDriveIsADvdAndADiskAHardDrive) {
  // The drive has the same kind of SATA path in both rounds, so the path nodes cannot tell the two
  // apart; the difference has to come from the media behind the handle.
  for (bool atapi : {true, false}) {
    hostsim::AhciDriveSpec drive;
    drive.disk_info = false;
    drive.atapi = atapi;
    EFI_HANDLE handle = BootDrive(drive);
    EXPECT_EQ(Take(DescribeDiskInfoDevice(handle)), "(null)");
    EXPECT_EQ(Take(DescribeBootDevice(handle)), atapi ? "DVD/CDROM" : "Hard Drive");
    TearDown();
    host_.reset();
  }
}

TEST_F(DescriptionsTest, ScsiVendorAndProductIdentification) {
  // INQUIRY data holds the vendor in bytes 8 to 15 and the product in bytes 16 to 31. The second
  // case fills both fields, which shows that a space is put between them. Zeroing byte 10 leaves
  // "AC" and hides the product behind the NUL. Cutting the answer to 20 bytes leaves "Disk" as the
  // product, without the blanks that give the first case its trailing space.
  const struct {
    std::vector<uint8_t> inquiry;
    std::string text;
  } cases[] = {
      {hostsim::ScsiInquiryData("ACME", "Disk 2000"), "ACME Disk 2000 "},
      {hostsim::ScsiInquiryData("ACMECORP", "0123456789ABCDEF"), "ACMECORP 0123456789ABCDEF"},
      // A NUL in the vendor field ends the text there: its places stay zero.
      {[] { auto d = hostsim::ScsiInquiryData("AC", "Disk"); d[10] = 0; return d; }(), "AC"},
      // An answer that stops inside the product field: the rest is not read.
      {[] { auto d = hostsim::ScsiInquiryData("ACME", "Disk 2000"); d.resize(20); return d; }(), "ACME Disk"},
  };
  std::vector<EFI_HANDLE> disks;
  Boot([&](Platform &p) {
    // Each case has a disk of its own, told apart by the PCI function number. The second loop
    // builds the same path text again to find the handle, so the two expressions must stay alike.
    for (size_t i = 0; i < std::size(cases); ++i)
      AddDisk(p, "PciRoot(0x0)/Pci(0x2," + std::to_string(i) + ")/Scsi(0,0)", false);
  });
  for (size_t i = 0; i < std::size(cases); ++i) {
    EFI_HANDLE disk = HandleAt(Path("PciRoot(0x0)/Pci(0x2," + std::to_string(i) + ")/Scsi(0,0)"));
    hostsim::DiskInfoSpec spec;
    spec.interface = gEfiDiskInfoScsiInterfaceGuid;
    spec.inquiry = cases[i].inquiry;
    // Disk Info is attached after start-up, by the test, so that the INQUIRY bytes can be chosen
    // freely for each disk.
    AttachDiskInfo(disk, spec);
    EXPECT_EQ(Take(DescribeDiskInfoDevice(disk)), cases[i].text) << i;
  }
}

TEST_F(DescriptionsTest, DiskInfoOfOtherInterfacesOrWithoutDataGivesNothing) {
  // The first two cases have data but an interface the handler does not describe; the last two
  // have an interface it does describe but no data. Both must end in null, after which the device
  // path decides.
  const struct {
    EFI_GUID interface;
    bool data;
    std::string path_type;
  } cases[] = {
      {gEfiDiskInfoUsbInterfaceGuid, true, "USB Device"},
      {gEfiDiskInfoNvmeInterfaceGuid, true, "Misc Device"},
      {gEfiDiskInfoAhciInterfaceGuid, false, "Hard Drive"},
      {gEfiDiskInfoScsiInterfaceGuid, false, "SCSI Device"},
  };
  // Entry i belongs to cases[i]; the expected path type fits only while both lists keep the same
  // order.
  const char *paths[] = {"PciRoot(0x0)/Pci(0x14,0x0)/USB(1,0)", "PciRoot(0x0)/Pci(0x1D,0x0)/NVMe(0x1,00-00-00-00-00-00-00-00)",
                         "PciRoot(0x0)/Pci(0x17,0x0)/Sata(0,0xFFFF,0)", "PciRoot(0x0)/Pci(0x2,0x0)/Scsi(0,0)"};
  Boot([&](Platform &p) {
    for (const char *path : paths) AddDisk(p, path, false);
  });
  for (size_t i = 0; i < std::size(cases); ++i) {
    EFI_HANDLE disk = HandleAt(Path(paths[i]));
    hostsim::DiskInfoSpec spec;
    spec.interface = cases[i].interface;
    // Identify and INQUIRY data are both filled in, so a null answer for these cases can only come
    // from the interface GUID and not from a missing field.
    if (cases[i].data) {
      spec.identify = hostsim::AtaIdentifyData("MODEL");
      spec.inquiry = hostsim::ScsiInquiryData("V", "P");
    }
    AttachDiskInfo(disk, spec);
    EXPECT_EQ(Take(DescribeDiskInfoDevice(disk)), "(null)") << i;
    EXPECT_EQ(Take(DescribeBootDevice(disk)), cases[i].path_type) << i;
  }
}

// ---- NVMe -------------------------------------------------------------------------------

class NvmeDescriptionTest : public DescriptionsTest {
 protected:
  // The controller name is what the driver's Component Name protocols report, and
  // DescribeNvmeDevice builds its text from it. One namespace is added and is found under ID 1;
  // its handle is the one the tests describe.
  hostsim::NvmeController *BootNvme(std::u16string name, hostsim::ComponentNames::Config names = {}) {
    hostsim::NvmeController *controller = nullptr;
    Boot([&](Platform &p) {
      hostsim::NvmeController::Config config;
      config.controller_name = std::move(name);
      config.names = names;
      hostsim::NvmeNamespaceSpec ns;
      ns.medium.blocks = 64;
      config.namespaces.push_back(ns);
      controller = &p.Add<hostsim::NvmeController>(config);
    });
    EXPECT_NE(controller->NamespaceHandle(1), nullptr);
    return controller;
  }
};

TEST_F(NvmeDescriptionTest, ModelAfterTheDashThenTheFirstNineteenCharacters) {
  // The result is the part after the dash, cut to 39 characters, then "-", then the first 19
  // characters of the whole name, dash included if it falls within them. "AB-CD" is shorter than
  // 19 and so appears whole, as "CD-AB-CD". Trailing blanks go from both parts: the first 19
  // characters of the third name end in three blanks, which leaves "SN12    -Model X".
  const struct {
    std::u16string name;
    std::string text;
  } cases[] = {
      {u"1234567890ABCDEFGHIJ-Fast Disk", "Fast Disk-1234567890ABCDEFGHI"},
      {u"AB-CD", "CD-AB-CD"},
      {u"SN12    -Model X     ", "Model X-SN12    -Model X"},
      {u"S-" + std::u16string(50, u'M'), std::string(39, 'M') + "-S-" + std::string(17, 'M')},
      {u"S-", "-S-"},
      {u"-X", "X--X"},
      {u"   -   ", " -   -"},  // the first character of each part stays
  };
  for (const auto &c : cases) {
    hostsim::NvmeController *nvme = BootNvme(c.name);
    EFI_HANDLE ns = nvme->NamespaceHandle(1);
    // The raw name is checked first, blanks included, so that a failed look-up is not mistaken for
    // an error in cutting the text.
    EXPECT_EQ(Take(FindNvmeControllerName(ns)), Utf8(c.name));
    EXPECT_EQ(Take(DescribeNvmeDevice(ns)), c.text) << Utf8(c.name);
    EXPECT_EQ(Take(DescribeBootDevice(ns)), c.text);
    TearDown();
    host_.reset();
  }
}

TEST_F(NvmeDescriptionTest, ANameWithoutADashFallsThroughToMiscDevice) {
  hostsim::NvmeController *nvme = BootNvme(u"Fast Disk 2000");
  EFI_HANDLE ns = nvme->NamespaceHandle(1);
  // Without a dash there is no model part to put in front, so the handler gives null even though
  // the name could be read. The NVMe node has no text of its own among the path types.
  EXPECT_EQ(Take(DescribeNvmeDevice(ns)), "(null)");
  EXPECT_EQ(Take(DescribeBootDevice(ns)), "Misc Device");
}

TEST_F(NvmeDescriptionTest, OnlyComponentNameTwoIsAskedInItsOwnLanguageString) {
  // The driver has a usable name but offers it through the older protocol alone. The count of zero
  // calls shows that this protocol was not even tried.
  hostsim::ComponentNames::Config only_old;
  only_old.component_name2 = false;
  only_old.component_name = true;
  hostsim::NvmeController *nvme = BootNvme(u"SN-Disk", only_old);
  EXPECT_EQ(Take(FindNvmeControllerName(nvme->NamespaceHandle(1))), "(null)");
  EXPECT_EQ(nvme->Names().Calls(), 0u);
  // The nvme pointer refers to an object of the platform that goes away here, so it must be set
  // again before its next use.
  TearDown();
  host_.reset();

  // The supported-languages string goes to GetControllerName as it stands: a
  // driver listing two languages does not take the list as one of them.
  hostsim::ComponentNames::Config two;
  two.languages2 = "en;fr";
  nvme = BootNvme(u"SN-Disk", two);
  EXPECT_EQ(Take(FindNvmeControllerName(nvme->NamespaceHandle(1))), "(null)");
  // Both look-ups in this test end in null; the call count tells them apart. Here the driver was
  // asked once and turned the language down.
  EXPECT_EQ(nvme->Names().Calls(), 1u);
}

TEST_F(DescriptionsTest, NvmeNameNeedsNvmeDiskInfoAndAManagedPciController) {
  Boot([&](Platform &p) { AddDisk(p, "PciRoot(0x0)/Pci(0x1D,0x0)/NVMe(0x1,00-00-00-00-00-00-00-00)", false); });
  EFI_HANDLE disk = HandleAt(Path("PciRoot(0x0)/Pci(0x1D,0x0)/NVMe(0x1,00-00-00-00-00-00-00-00)"));
  // The conditions are tried one at a time on the same handle: first without Disk Info, then with
  // it but with no driver managing a PCI controller above the disk.
  EXPECT_EQ(Take(FindNvmeControllerName(disk)), "(null)");  // no Disk Info
  hostsim::DiskInfoSpec spec;
  spec.interface = gEfiDiskInfoNvmeInterfaceGuid;
  AttachDiskInfo(disk, spec);
  EXPECT_EQ(Take(FindNvmeControllerName(disk)), "(null)");  // no PCI controller along the path
  EXPECT_EQ(Take(DescribeNvmeDevice(nullptr)), "(null)");
}

// ---- Description protocol ---------------------------------------------------------------

TEST_F(DescriptionsTest, ADescriptionAnotherDriverAttachedIsCopied) {
  // Three disks cover a description present from start-up, one attached later and none at all. The
  // pointer is kept because the second disk gets its description after Boot.
  hostsim::DeviceDescriptions *descriptions = nullptr;
  Boot([&](Platform &p) {
    AddDisk(p, "PciRoot(0x0)/Pci(0x1,0x0)/Ctrl(0x0)", false);
    AddDisk(p, "PciRoot(0x0)/Pci(0x1,0x1)/Ctrl(0x0)", false);
    AddDisk(p, "PciRoot(0x0)/Pci(0x1,0x2)/Ctrl(0x0)", false);
    descriptions = &p.Add<hostsim::DeviceDescriptions>(std::vector<hostsim::DeviceDescriptions::Entry>{
        {Path("PciRoot(0x0)/Pci(0x1,0x0)/Ctrl(0x0)"), u"Embedded eMMC  Boot"}});
  });
  EFI_HANDLE disk = HandleAt(Path("PciRoot(0x0)/Pci(0x1,0x0)/Ctrl(0x0)"));
  // The two spaces before "Boot" have to survive: this text was written by a driver for display
  // and is passed on unchanged, unlike the padded fields of ATA and SCSI.
  EXPECT_EQ(Take(DescribeByDescriptionProtocol(disk)), "Embedded eMMC  Boot");  // no collapsing
  EXPECT_EQ(Take(DescribeBootDevice(disk)), "Embedded eMMC  Boot");
  EXPECT_EQ(Take(DescribeByDescriptionProtocol(nullptr)), "(null)");
  EXPECT_EQ(descriptions->Attach(HandleAt(Path("PciRoot(0x0)/Pci(0x1,0x1)/Ctrl(0x0)")), u"Second"), EFI_SUCCESS);
  EXPECT_EQ(Take(DescribeByDescriptionProtocol(HandleAt(Path("PciRoot(0x0)/Pci(0x1,0x1)/Ctrl(0x0)")))), "Second");
  EXPECT_EQ(Take(DescribeByDescriptionProtocol(HandleAt(Path("PciRoot(0x0)/Pci(0x1,0x2)/Ctrl(0x0)")))), "(null)");
}

// ---- Path type -------------------------------------------------------------------------

std::vector<uint8_t> WithNode(std::vector<uint8_t> path, uint8_t type, uint8_t subtype, std::vector<uint8_t> payload) {
  // The payload is the node's content without its four-byte header. Calls can be nested to add
  // several nodes, as the Logical Unit cases below do.
  return hostsim::path_bytes::Append(path, hostsim::path_bytes::Node(type, subtype, payload.data(), payload.size()));
}

// The ACPI node holds a 32-bit hardware ID followed by a 32-bit unique ID, which stays zero. The
// upper half of the hardware ID is the product number, so 0x060441D0 and 0x06041234 both carry
// 0x0604 and both count as a floppy.
std::vector<uint8_t> AcpiPath(uint32_t hid) {
  uint8_t payload[8] = {};
  std::memcpy(payload, &hid, 4);
  return WithNode(hostsim::path_bytes::End(), 2, 1, std::vector<uint8_t>(payload, payload + 8));
}

TEST_F(DescriptionsTest, PathTypeOfBlockDevices) {
  const std::vector<uint8_t> usb = Path("PciRoot(0x0)/Pci(0x14,0x0)/USB(3,0)");
  // The removable flag decides between "DVD/CDROM" and "Hard Drive" for ATA and SATA, and between
  // "Removable Disk" and "Hard Drive" for a controller node. It does not matter for USB, where the
  // nodes that follow decide instead.
  const struct {
    std::vector<uint8_t> path;
    bool removable;
    std::string text;
  } cases[] = {
      {Path("PciRoot(0x0)/Pci(0x1,0x1)/Ata(Primary,Master,0x0)"), true, "DVD/CDROM"},
      {Path("PciRoot(0x0)/Pci(0x1,0x2)/Ata(Primary,Master,0x0)"), false, "Hard Drive"},
      {Path("PciRoot(0x0)/Pci(0x17,0x0)/Sata(0,0xFFFF,0)"), true, "DVD/CDROM"},
      {Path("PciRoot(0x0)/Pci(0x17,0x0)/Sata(1,0xFFFF,0)"), false, "Hard Drive"},
      {Path("PciRoot(0x0)/Pci(0x2,0x0)/Scsi(0,0)"), false, "SCSI Device"},
      {usb, true, "USB Device"},
      {WithNode(WithNode(usb, 3, 0x11, {1}), 3, 0x11, {2}), true, "USB Device"},  // Logical Units after it
      {WithNode(WithNode(Path("PciRoot(0x0)/Pci(0x14,0x1)/USB(1,0)"), 3, 0x11, {0}), 4, 3, std::vector<uint8_t>(16)),
       true, "Misc Device"},  // something else after the units: the walk goes on
      {Path("PciRoot(0x0)/Pci(0x14,0x2)/USB(1,0)/USB(2,0)"), true, "USB Device"},
      {Path("PciRoot(0x0)/Pci(0x3,0x0)/Ctrl(0x0)"), true, "Removable Disk"},
      {Path("PciRoot(0x0)/Pci(0x3,0x1)/Ctrl(0x0)"), false, "Hard Drive"},
      {AcpiPath(0x060441D0), true, "Floppy"},  // PNP0604
      {AcpiPath(0x06041234), true, "Floppy"},  // another vendor prefix
      {Path("PciRoot(0x0)/Pci(0x1D,0x0)/NVMe(0x1,00-00-00-00-00-00-00-00)"), false, "Misc Device"},
      {Path("PciRoot(0x0)/Pci(0x4,0x0)"), false, "Misc Device"},
  };
  Boot([&](Platform &p) {
    // The devices all live on one platform and are found again by path, so no two cases may share
    // a path; this is why the PCI device and function numbers vary.
    for (const auto &c : cases) {
      hostsim::BlockDevice::Config config;
      config.device_path = c.path;
      config.blocks = 16;
      config.removable = c.removable;
      p.Add<hostsim::BlockDevice>(config);
    }
  });
  for (const auto &c : cases) {
    EFI_HANDLE handle = HandleAt(c.path);
    // A null handle is described as "Misc Device", so without this check a device that failed to
    // appear would pass the cases that expect that text.
    ASSERT_NE(handle, nullptr) << hostsim::DevicePathToText(c.path.data(), c.path.size());
    EXPECT_EQ(Take(DescribeByDevicePathType(handle)), c.text) << hostsim::DevicePathToText(c.path.data(), c.path.size());
  }
}

TEST_F(DescriptionsTest, PathTypeOfNetworkDevicesAndHandlesWithoutBlockIo) {
  // The third path also contains an IPv4 node but has to give "Http", so the first network node
  // met must not settle the answer. A MAC node alone is not enough to count as a network device.
  const struct {
    std::string path;
    std::string text;
  } cases[] = {
      {"PciRoot(0x0)/Pci(0x1F,0x6)/MAC(001122334455,0x1)/IPv4(0.0.0.0)", "IPV4 Network"},
      {"PciRoot(0x0)/Pci(0x1F,0x6)/MAC(001122334455,0x1)/IPv6(::)", "IPV6 Network"},
      {"PciRoot(0x0)/Pci(0x1F,0x6)/MAC(001122334455,0x1)/IPv4(0.0.0.0)/Uri()", "Http"},
      {"PciRoot(0x0)/Pci(0x1F,0x6)/MAC(001122334455,0x1)", "Misc Device"},
      {"PciRoot(0x0)/Pci(0x1F,0x5)/Sata(0,0xFFFF,0)", "Misc Device"},  // SATA without Block I/O
      {"PciRoot(0x0)/Pci(0x1F,0x4)/Ctrl(0x0)", "Misc Device"},         // controller without Block I/O
  };
  Boot([&](Platform &p) {
    for (const auto &c : cases) {
      // A load file device has a device path but no Block I/O, which is what turns the SATA and
      // controller nodes at the end of the table into "Misc Device".
      hostsim::LoadFileDevice::Config config;
      config.device_path = Path(c.path);
      p.Add<hostsim::LoadFileDevice>(config);
    }
  });
  for (const auto &c : cases) EXPECT_EQ(Take(DescribeByDevicePathType(HandleAt(Path(c.path)))), c.text) << c.path;
  // A handle without a device path.
  EFI_HANDLE bare = nullptr;
  UINT64 marker = 0;
  const EFI_GUID guid = EFI_GUID_INIT(0x1, 0x2, 0x3, 0, 0, 0, 0, 0, 0, 0, 1);
  // Installing on a null handle creates a new one. An arbitrary GUID is enough, as the handle only
  // has to exist without a device path.
  ASSERT_EQ(P().BootServices()->InstallProtocolInterface(&bare, &guid, EFI_NATIVE_INTERFACE, &marker), EFI_SUCCESS);
  EXPECT_EQ(Take(DescribeByDevicePathType(bare)), "Misc Device");
  EXPECT_EQ(Take(DescribeByDevicePathType(nullptr)), "Misc Device");
  // The installed interface points at a local variable, so it has to be removed before the test
  // returns. It is the handle's one protocol, so the handle goes with it.
  EXPECT_EQ(P().BootServices()->UninstallProtocolInterface(bare, &guid, &marker), EFI_SUCCESS);
}

}  // namespace
}  // namespace descriptions_test
