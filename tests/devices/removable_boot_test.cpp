// The removable-media boot file: a whole-device option boots
// "\EFI\BOOT\BOOTX64.EFI" from the first file system that holds a usable
// one; the header check over file contents; the exclusion protocol; the
// memory-mapped firmware volume file path.
#include "tests/devices/devices_fixture.h"

#include "hostsim/pi/firmware_volume.h"
#include "platform/amt/removable_search_exclusion.h"

namespace devices_test {
namespace {

// The USB host controller's path. The tests append a node such as "/USB(4,0)" to name a device on
// it, and the bare prefix covers whatever sits below it.
const std::string kController = "PciRoot(0x0)/Pci(0x14,0x0)";
const std::string kBootFile = "\\EFI\\BOOT\\BOOTX64.EFI";
const char *kGrubX64 = "/usr/lib/grub/x86_64-efi/monolithic/grubx64.efi";
const char *kGrubIa32 = "/usr/lib/grub/i386-efi/monolithic/grubia32.efi";

class RemovableBootTest : public DevicesTest {};

// A USB stick with a GPT medium: partition i holds `files[i]` as its
// BOOTX64.EFI (none when empty).
hostsim::UsbDeviceSpec GptStick(const std::vector<std::vector<uint8_t>> &files) {
  // Builds the whole device as plain data; nothing is attached until the spec goes into a
  // UsbHostController config. The tests depend on port 4, since it becomes the "/USB(4,0)" node
  // and the key for ReadCount.
  hostsim::UsbDeviceSpec d;
  d.name = "stick";
  d.port = 4;
  d.vendor_id = 0x0951;
  d.product_id = 0x1666;
  d.interface_class[0] = USB_CLASS_MASS_STORAGE;
  d.interface_class[1] = USB_MASS_STORE_SCSI;
  d.interface_class[2] = USB_MASS_STORE_BOT;
  hostsim::UsbStorageSpec s;
  std::vector<hostsim::GptPartitionSpec> parts;
  for (size_t i = 0; i < files.size(); ++i) {
    hostsim::GptPartitionSpec spec;
    spec.type = EFI_GUID_INIT(0xC12A7328, 0xF81F, 0x11D2, 0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B);
    // The GUID carries the partition's index, so an expanded path shows which partition was
    // chosen: i = 2 gives PartitionGuid(0x62).
    spec.unique = PartitionGuid(static_cast<uint8_t>(0x60 + i));
    // Partitions lie back to back from block 2048. For i = 2 the start is 2048 + 2 * 12288 =
    // 26624, which is 0x6800.
    spec.start = 2048 + 12288 * i;
    spec.size = 12288;  // 6 MiB: a FAT volume with room for a GRUB image
    parts.push_back(spec);
    // An empty entry still gets its partition in the table but no volume, so the search meets a
    // partition without a file system there. The volume must use the same start and size as the
    // table entry, or the partition would not cover its file system.
    if (!files[i].empty()) s.volumes.push_back({spec.start, spec.size, TreeWith(kBootFile, files[i])});
  }
  // The 64 blocks after the last partition leave room at the end of the disk, where GPT keeps its
  // backup table and header.
  s.blocks = 2048 + 12288 * files.size() + 64;
  s.contents = hostsim::MakeGptDisk(512, s.blocks, PartitionGuid(0x5F), parts);
  d.storage = s;
  return d;
}

TEST_F(RemovableBootTest, WholeUsbDiskBootsTheFirstValidX64Application) {
  auto x64 = HostFile(kGrubX64);
  auto ia32 = HostFile(kGrubIa32);
  // The images come from packages on the host, so a machine without them skips the test. This must
  // come before the optionals are dereferenced in the Boot callback.
  if (!x64 || !ia32) GTEST_SKIP() << "grub-efi-amd64-bin and grub-efi-ia32-bin are not installed";
  hostsim::UsbHostController *controller = nullptr;
  Boot([&](hostsim::Platform &p) {
    hostsim::UsbHostController::Config config;
    // The good image is placed last on purpose. Partition 1 has a well-formed application for the
    // wrong machine and partition 2 has no volume, so the search has to pass over both kinds
    // before it reaches partition 3.
    config.devices = {GptStick({*ia32, {}, *x64})};
    controller = &p.Add<hostsim::UsbHostController>(config);
  });
  std::string expanded;
  // The path stops at the USB node and names neither partition nor file; both must be filled in by
  // the boot code and show up in `expanded`.
  auto file = BootFile(Path(kController + "/USB(4,0)"), &expanded);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(*file, *x64);
  // Partition numbers in an HD node count from 1, so index 2 becomes HD(3). The rest follows from
  // GptStick: GUID 0x62, start 0x6800 and size 12288 = 0x3000 blocks.
  EXPECT_EQ(expanded, kController + "/USB(4,0)/HD(3,GPT," + GuidText(PartitionGuid(0x62)) + ",0x6800,0x3000)/" + kBootFile);
  // The medium was woken up with a read of its first block.
  EXPECT_GE(controller->ReadCount(4), 1u);
}

// The counterpart of the test above: with no x64 image to fall back on, the result must be empty
// rather than the IA32 file.
TEST_F(RemovableBootTest, WholeUsbDiskWithOnlyAnIa32ApplicationYieldsNothing) {
  auto ia32 = HostFile(kGrubIa32);
  if (!ia32) GTEST_SKIP() << "grub-efi-ia32-bin is not installed";
  Boot([&](hostsim::Platform &p) {
    hostsim::UsbHostController::Config config;
    config.devices = {GptStick({*ia32})};
    p.Add<hostsim::UsbHostController>(config);
  });
  std::string expanded;
  EXPECT_FALSE(BootFile(Path(kController + "/USB(4,0)"), &expanded).has_value());
}

// ---- The header check over file contents ---------------------------------------------

std::vector<uint8_t> With(std::vector<uint8_t> file, size_t offset, std::vector<uint8_t> bytes) {
  // Overwrites bytes in place and never grows the file, so offset plus the number of bytes must
  // stay within its size. The file is taken by value, which leaves the shared kX64 unchanged.
  std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(offset));
  return file;
}
std::vector<uint8_t> Cut(std::vector<uint8_t> file, size_t size) {
  // Keeps the first `size` bytes. A size above the current one would pad with zeros instead of
  // cutting.
  file.resize(size);
  return file;
}
// Encodes the DOS header field at offset 60 that points to the PE header. It is little-endian:
// 0xFFFFFFF0 becomes F0 FF FF FF.
std::vector<uint8_t> Lfanew(uint32_t value) {
  return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
          static_cast<uint8_t>(value >> 24)};
}

// One row of the table. `check` and `accepted` are separate because the header check only judges
// whether the image is well formed, while the search also refuses a machine or subsystem it cannot
// boot.
struct ImageCase {
  const char *name;
  // No value and an empty vector are different cases: the first adds no file and expects
  // EFI_NOT_FOUND, the second adds a file of zero bytes and expects EFI_LOAD_ERROR.
  std::optional<std::vector<uint8_t>> file;  // none: no BOOTX64.EFI at all
  EFI_STATUS check;
  bool accepted;
};

class RemovableImageTest : public DevicesTest, public ::testing::WithParamInterface<ImageCase> {};

// Runs each image through both entry points on the same device: the check by handle first, then
// the search by device path, which must return that handle or null.
TEST_P(RemovableImageTest, HeaderCheckAndSearchVerdict) {
  const std::string path = "PciRoot(0x0)/Pci(0x1D,0x0)/USB(2,0)";
  hostsim::FileSystemDevice *device = nullptr;
  Boot([&](hostsim::Platform &p) {
    auto tree = std::make_shared<hostsim::FileTree>();
    if (GetParam().file) tree->AddFile(kBootFile, *GetParam().file);
    device = &p.Add<hostsim::FileSystemDevice>("stick", Path(path), tree);
  });
  // The caller supplies both header buffers, so they must have exactly these sizes or larger.
  UINT8 dos[REMOVABLE_BOOT_DOS_HEADER_SIZE];
  UINT8 pe[REMOVABLE_BOOT_PE_HEADER_SIZE];
  EXPECT_EQ(CheckRemovableBootImage(device->Handle(), dos, pe), GetParam().check);
  // Every file and directory handle must be closed again on the failing paths too, which is why
  // this runs for each row.
  EXPECT_EQ(device->Volume().OpenHandles(), 0u);
  // The bytes stay in a local vector because the search takes a pointer into them.
  std::vector<uint8_t> search = Path(path);
  EXPECT_EQ(FindRemovableBootFileSystem(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(search.data())),
            GetParam().accepted ? device->Handle() : nullptr);
}

const std::vector<uint8_t> kX64 = App();
// Where App() puts the PE signature. The optional header's magic follows at kPe + 24, after 4
// signature bytes and the 20-byte file header.
constexpr size_t kPe = hostsim::kBuiltPeHeaderOffset;

// The cut cases stop one byte short: 63 of the 64 DOS header bytes, and 263 of the 264 bytes of a
// PE32+ header (4 + 20 + 240). The offset 0xFFFFFFF0 probes overflow, as adding 264 in 32 bits
// would wrap to 0xF8 and seem to lie inside the file. The magic bytes 07 01 read as 0x107, which
// is neither PE32 (0x10B) nor PE32+ (0x20B).
INSTANTIATE_TEST_SUITE_P(
    Table, RemovableImageTest,
    ::testing::Values(
        ImageCase{"x64_application", kX64, EFI_SUCCESS, true},
        ImageCase{"ebc_application", App(hostsim::kPeMachineEbc), EFI_SUCCESS, true},
        ImageCase{"ia32_application", App(hostsim::kPeMachineIa32), EFI_SUCCESS, false},
        ImageCase{"x64_boot_service_driver", App(hostsim::kPeMachineX64, hostsim::kPeSubsystemEfiBootServiceDriver),
                  EFI_SUCCESS, false},
        ImageCase{"shorter_than_dos_header", Cut(kX64, 63), EFI_LOAD_ERROR, false},
        ImageCase{"empty_file", std::vector<uint8_t>{}, EFI_LOAD_ERROR, false},
        ImageCase{"no_mz", With(kX64, 0, {'Z', 'M'}), EFI_LOAD_ERROR, false},
        ImageCase{"pe_offset_at_file_end", With(kX64, 60, Lfanew(static_cast<uint32_t>(kX64.size()))), EFI_LOAD_ERROR,
                  false},
        ImageCase{"pe_offset_far_past_file", With(kX64, 60, Lfanew(0xFFFFFFF0u)), EFI_LOAD_ERROR, false},
        ImageCase{"pe_header_cut_short", Cut(kX64, kPe + 263), EFI_LOAD_ERROR, false},
        ImageCase{"no_pe_signature", With(kX64, kPe, {'P', 'F'}), EFI_LOAD_ERROR, false},
        ImageCase{"bad_optional_magic", With(kX64, kPe + 24, {0x07, 0x01}), EFI_LOAD_ERROR, false},
        ImageCase{"no_file", std::nullopt, EFI_NOT_FOUND, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(RemovableBootTest, RealGrubImagesX64AcceptedIa32Refused) {
  auto x64 = HostFile(kGrubX64);
  auto ia32 = HostFile(kGrubIa32);
  if (!x64 || !ia32) GTEST_SKIP() << "grub-efi-amd64-bin and grub-efi-ia32-bin are not installed";
  hostsim::FileSystemDevice *a = nullptr;
  hostsim::FileSystemDevice *b = nullptr;
  Boot([&](hostsim::Platform &p) {
    // The IA32 stick is added before the x64 one, so a search that took the first well-formed
    // image would return the wrong handle.
    a = &p.Add<hostsim::FileSystemDevice>("ia32", Path(kController + "/USB(1,0)"), TreeWith(kBootFile, *ia32));
    b = &p.Add<hostsim::FileSystemDevice>("x64", Path(kController + "/USB(2,0)"), TreeWith(kBootFile, *x64));
  });
  UINT8 dos[REMOVABLE_BOOT_DOS_HEADER_SIZE];
  UINT8 pe[REMOVABLE_BOOT_PE_HEADER_SIZE];
  // An assertion that stops the test, because the machine field read next is only meaningful once
  // the check has filled `pe`.
  ASSERT_EQ(CheckRemovableBootImage(a->Handle(), dos, pe), EFI_SUCCESS);
  EXPECT_EQ(pe[REMOVABLE_BOOT_PE_MACHINE_OFFSET] | (pe[REMOVABLE_BOOT_PE_MACHINE_OFFSET + 1] << 8),
            IMAGE_FILE_MACHINE_I386);
  // Only the controller's path, so both sticks lie below it and are candidates.
  std::vector<uint8_t> all = Path(kController);
  EXPECT_EQ(FindRemovableBootFileSystem(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(all.data())), b->Handle());
}

TEST_F(RemovableBootTest, ExclusionProtocolSkipsOnlyFileSystemsWithoutUsbNode) {
  hostsim::FileSystemDevice *sata = nullptr;
  hostsim::FileSystemDevice *usb = nullptr;
  Boot([&](hostsim::Platform &p) {
    sata = &p.Add<hostsim::FileSystemDevice>("sata", Path("PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0,0,0)"),
                                             TreeWith(kBootFile, App()));
    usb = &p.Add<hostsim::FileSystemDevice>("usb", Path(kController + "/USB(5,0)"), TreeWith(kBootFile, App()));
  });
  // An empty path holds nothing but the end node, so it is a prefix of every device path and the
  // search spans all file systems.
  std::vector<uint8_t> everywhere = Path("");
  auto *any = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(everywhere.data());
  // The baseline: without the marker the SATA volume wins. The change of result further down
  // therefore comes from the protocol.
  EXPECT_EQ(FindRemovableBootFileSystem(any), sata->Handle());
  // Static, because the installed interface keeps pointing at it after the loop. Its value does
  // not matter to the test; the protocol's presence does.
  static UINT8 marker = 0;
  // Both handles get the marker, which shows that a USB node in the device path outweighs it.
  for (EFI_HANDLE handle : {sata->Handle(), usb->Handle()}) {
    // InstallProtocolInterface takes the handle by pointer and may write to it, so it gets a copy.
    EFI_HANDLE h = handle;
    ASSERT_EQ(P().BootServices()->InstallProtocolInterface(&h, &gRemovableSearchExclusionProtocolGuid,
                                                           EFI_NATIVE_INTERFACE, &marker),
              EFI_SUCCESS);
  }
  EXPECT_EQ(FindRemovableBootFileSystem(any), usb->Handle());
  EXPECT_EQ(FindRemovableBootFileSystem(nullptr), nullptr);
}

// ---- Memory-mapped firmware volume files -------------------------------------------------

TEST_F(RemovableBootTest, MemoryMappedVolumeFileMovesToThePresentVolume) {
  const EFI_GUID app = EFI_GUID_INIT(0x4A1B2C3D, 0x5E6F, 0x4071, 0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9);
  hostsim::FirmwareVolume *fv = nullptr;
  Boot([&](hostsim::Platform &p) {
    hostsim::FirmwareVolume::Config config;
    config.name = "apps";
    config.fv_name = EFI_GUID_INIT(0x0B1C2D3E, 0x4F50, 0x4162, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9, 0x0A);
    hostsim::FirmwareVolume::File file;
    file.name = app;
    file.type = EFI_FV_FILETYPE_APPLICATION;
    // The boot is expected to give back exactly these section bytes, without the firmware file and
    // section headers around them.
    file.sections.push_back({EFI_SECTION_PE32, App()});
    config.files.push_back(file);
    fv = &p.Add<hostsim::FirmwareVolume>(config);
  });
  const std::string file_node = "FvFile(" + GuidText(app) + ")";
  const std::string other_node = "FvFile(" + GuidText(PartitionGuid(1)) + ")";
  std::string expanded;
  // The address range in the option is not the present volume's own path. The file is found by its
  // GUID, and the expanded path then starts with that volume's path.
  auto file = BootFile(Path("MemoryMapped(0xB,0xFF800000,0xFFFFFFFF)/" + file_node), &expanded);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(*file, App());
  EXPECT_EQ(expanded, Text(fv->DevicePath()) + "/" + file_node);

  // A volume along the path without the file clears it.
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> path(PoolPath(Path(Text(fv->DevicePath()) + "/" + other_node)));
  // The function works on the PoolPtr itself and may empty or replace what it holds, so callers
  // must test the pointer afterwards.
  FixMemoryMappedFvPath(path);
  EXPECT_FALSE(path);
  // No volume holds the file: the path stays.
  std::vector<uint8_t> nowhere = Path("MemoryMapped(0xB,0xFF800000,0xFFFFFFFF)/" + other_node);
  // PoolPath makes a pool copy that the PoolPtr can own, while `nowhere` keeps the original bytes
  // for the comparison below.
  path.Reset(PoolPath(nowhere));
  FixMemoryMappedFvPath(path);
  ASSERT_TRUE(path);
  EXPECT_EQ(PathBytes(path.Get()), nowhere);
  path.Reset();
}

}  // namespace
}  // namespace devices_test
