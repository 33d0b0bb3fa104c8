/*
 * Runs the FAT driver over disk images and checks that the UEFI file protocol returns what
 * separate listings and source files say the images hold. The fixture puts a disk on a simulated
 * platform, connects the drivers added by the test and collects a root handle per published
 * volume; the helpers then list, open and read through those roots. Drivers must be added before
 * the connect step, and files closed before teardown, which finishes boot and expects no recorded
 * defects. The last test leaves the disk out: it damages image bytes in memory, opens them
 * directly and checks that the damage costs either the whole volume or a single name.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include "hostsim/core/protocol_db.h"
#include "hostsim/storage/block_device.h"
#include "hostsim/storage/fat_driver.h"
#include "hostsim/storage/partition_driver.h"
#include "hostsim/text/text_encoding.h"
#include "platform/protocols/simple_file_system.h"
#include "storage_fixture.h"
#include "tests/common/media.h"

namespace {

using hostsim::BlockDevice;
using hostsim::FatType;
using hostsim::FileTree;
using media_test::FileBytes;
using media_test::MediaBytes;
using media_test::MediaPath;

// The loader cases compare with this file on the host, whatever the loader is called in the image,
// so the images must have been made from the same bytes.
constexpr char kGrubX64[] = "/usr/lib/grub/x86_64-efi/monolithic/grubx64.efi";

// The argument must be valid UTF-8, because the converted result is dereferenced without a check.
std::u16string Wide(const std::string &s) { return *hostsim::Utf8ToUtf16(s); }
std::string Narrow(const std::u16string &s) { return hostsim::Utf16ToUtf8Lossy(s); }

// ---- The file protocol, as a loader uses it ---------------------------------------------

std::vector<uint8_t> Info(EFI_FILE_PROTOCOL *file, const EFI_GUID &type) {
  // A call with size 0 and no buffer fails on purpose: it stores the number of bytes needed in
  // size, and the second call fills a buffer of that length.
  UINTN size = 0;
  EXPECT_EQ(file->GetInfo(file, const_cast<EFI_GUID *>(&type), &size, nullptr), EFI_BUFFER_TOO_SMALL);
  std::vector<uint8_t> info(size);
  EXPECT_EQ(file->GetInfo(file, const_cast<EFI_GUID *>(&type), &size, info.data()), EFI_SUCCESS);
  return info;
}

// Copies just the fixed part of the record. The name behind it varies in length and is dropped, so
// a test that wants the name calls Info itself.
EFI_FILE_INFO FileInfo(EFI_FILE_PROTOCOL *file) {
  EFI_FILE_INFO info;
  std::memcpy(&info, Info(file, gEfiFileInfoGuid).data(), SIZE_OF_EFI_FILE_INFO);
  return info;
}

// Open takes a pointer to non-const characters, so the path goes through a local copy. Separators
// must be backslashes. On success the caller owns the handle and closes it; the status is returned
// unchecked because some tests expect a refusal.
EFI_STATUS OpenPath(EFI_FILE_PROTOCOL *root, const std::string &path, EFI_FILE_PROTOCOL **file) {
  std::u16string name = Wide(path);
  return root->Open(root, file, name.data(), EFI_FILE_MODE_READ, 0);
}

std::vector<uint8_t> ReadWhole(EFI_FILE_PROTOCOL *root, const std::string &path) {
  EFI_FILE_PROTOCOL *file = nullptr;
  EXPECT_EQ(OpenPath(root, path, &file), EFI_SUCCESS) << path;
  // EXPECT_EQ records a failed open but carries on, so this return keeps the null handle from
  // being used.
  if (file == nullptr) return {};
  // The buffer takes its length from the file info, so a single Read must deliver the whole file.
  // The Block I/O count in the fragmented-file check depends on that single call.
  std::vector<uint8_t> data(static_cast<size_t>(FileInfo(file).FileSize));
  UINTN size = data.size();
  EXPECT_EQ(file->Read(file, &size, data.data()), EFI_SUCCESS) << path;
  EXPECT_EQ(size, data.size()) << path;
  file->Close(file);
  return data;
}

// Every path under `dir` as mdir prints it ("/DIR/" for directories),
// with each entry's info by path.
void Walk(EFI_FILE_PROTOCOL *dir, const std::string &prefix, std::set<std::string> &paths) {
  // Large enough for long FAT names: 80 bytes of fixed record plus 255 UTF-16 units and a
  // terminator make 592 bytes, so Read has no reason to answer that the buffer is too small.
  std::vector<uint8_t> buffer(1024);
  for (;;) {
    // Read overwrites size with the length of the record it returned, so it is set again on each
    // pass; otherwise a short entry would shrink the room for the next.
    UINTN size = buffer.size();
    ASSERT_EQ(dir->Read(dir, &size, buffer.data()), EFI_SUCCESS);
    // Success with zero bytes marks the end of the directory.
    if (size == 0) return;
    EFI_FILE_INFO info;
    std::memcpy(&info, buffer.data(), SIZE_OF_EFI_FILE_INFO);
    std::u16string name(reinterpret_cast<const char16_t *>(buffer.data() + SIZE_OF_EFI_FILE_INFO));
    // Following "." would walk the same directory again without end, and ".." would climb back to
    // the parent.
    if (name == u"." || name == u"..") continue;
    std::string path = prefix + Narrow(name);
    if (info.Attribute & EFI_FILE_DIRECTORY) {
      paths.insert(path + "/");
      EFI_FILE_PROTOCOL *sub = nullptr;
      // The name is opened relative to dir, not from the root, so prefix serves the printed path
      // only. A failed ASSERT leaves just this call of Walk; the callers above it go on with their
      // next entry.
      ASSERT_EQ(dir->Open(dir, &sub, name.data(), EFI_FILE_MODE_READ, 0), EFI_SUCCESS) << path;
      Walk(sub, path + "/", paths);
      sub->Close(sub);
    } else {
      paths.insert(path);
    }
  }
}

// mdir -/ -b: one "::/PATH" per line.
std::set<std::string> MdirListing(const std::string &file) {
  std::ifstream in(file);
  EXPECT_TRUE(in.good()) << file;
  std::set<std::string> paths;
  // Lines without the leading "::" are skipped. Cutting it off turns "::/EFI/" into "/EFI/", the
  // form in which Walk stores a directory, so the two sets compare directly.
  for (std::string line; std::getline(in, line);)
    if (line.rfind("::", 0) == 0) paths.insert(line.substr(2));
  return paths;
}

// Relies on the listing opening each cluster run with one '<', so "<3-6> <9>" counts as 2.
size_t RunsListed(const std::string &file) {
  std::ifstream in(file);
  // The extra parentheses around the first iterator keep this line from being parsed as a function
  // declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return static_cast<size_t>(std::count(text.begin(), text.end(), '<'));
}

// A platform with one disk backed by an image file, the partition driver
// and the FAT driver, connected as the boot manager connects it.
class FatDriverTest : public ::testing::Test {
 protected:
  // Name and device path are fixed, so tests put one disk on a platform. The block size belongs to
  // the disk and not to the image, which lets one image be tried as a hard disk and as a CD.
  BlockDevice &AddDisk(const std::string &image, uint32_t block_size = 512) {
    BlockDevice::Config c;
    c.name = "disk";
    c.device_path = storage_test::SataPath();
    c.image_file = image;
    c.block_size = block_size;
    c.removable = true;
    return platform.Add<BlockDevice>(c);
  }
  // Call this after the last Add, so that the drivers are there when the components start. The
  // final TRUE asks for a recursive connect: partition handles created on the way are offered to
  // the FAT driver within the same call.
  void Connect(BlockDevice &disk) {
    platform.StartComponents();
    platform.BootServices()->ConnectController(disk.Handle(), nullptr, nullptr, TRUE);
  }
  // The roots of the volumes published, in handle order.
  std::vector<EFI_FILE_PROTOCOL *> Volumes() {
    UINTN count = 0;
    EFI_HANDLE *handles = nullptr;
    std::vector<EFI_FILE_PROTOCOL *> roots;
    // The lookup fails when no handle carries the protocol. That is an expected outcome for disks
    // without a FAT volume, so it becomes an empty list and not a test failure.
    if (EFI_ERROR(platform.BootServices()->LocateHandleBuffer(ByProtocol, &gEfiSimpleFileSystemProtocolGuid, nullptr,
                                                               &count, &handles)))
      return roots;
    for (UINTN i = 0; i < count; ++i) {
      VOID *iface = nullptr;
      platform.BootServices()->HandleProtocol(handles[i], &gEfiSimpleFileSystemProtocolGuid, &iface);
      auto *sfs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(iface);
      EFI_FILE_PROTOCOL *root = nullptr;
      EXPECT_EQ(sfs->OpenVolume(sfs, &root), EFI_SUCCESS);
      roots.push_back(root);
      // Remembered so that TearDown can close the root; tests leave these handles open.
      open_.push_back(root);
    }
    // LocateHandleBuffer allocates the array from pool and leaves it to the caller to free.
    platform.BootServices()->FreePool(handles);
    return roots;
  }
  // The roots are closed before FinishBoot, because a file handle still open at that point is
  // recorded as a leak and would fail the check for defects.
  void TearDown() override {
    for (EFI_FILE_PROTOCOL *r : open_) r->Close(r);
    platform.FinishBoot(false);
    EXPECT_TRUE(platform.Defects().empty());
  }

  hostsim::Platform platform;
  std::vector<EFI_FILE_PROTOCOL *> open_;
};

// ---- The volumes made by mkfs.vfat and mtools ----------------------------------------------

struct VolumeCase {
  // Stem of three files: the image itself (.img), its mdir listing (.mdir) and its cluster run
  // list (.frag).
  const char *image;
  FatType type;
  const char *label;
  // Expected both as the block size the file system reports and as the unit to which a file's
  // physical size is rounded up.
  uint32_t cluster_bytes;
};

class FatVolumes : public FatDriverTest, public ::testing::WithParamInterface<VolumeCase> {};

TEST_P(FatVolumes, ListAsMdirDoesAndReadTheBytesMtoolsCopied) {
  const VolumeCase &c = GetParam();
  std::string image = MediaPath(std::string(c.image) + ".img");
  {
    // The file protocol has no field for the FAT type, so the type is checked by opening the bare
    // bytes before the same image goes onto a disk.
    std::vector<uint8_t> bytes = FileBytes(image);
    FatType type;
    std::string why;
    ASSERT_NE(hostsim::OpenFatVolume(storage_test::FatMediumOver(bytes), &why, &type), nullptr) << why;
    EXPECT_EQ(type, c.type);
  }
  BlockDevice &disk = AddDisk(image);
  // The image has no partition table, yet its boot sector ends in the same signature as an MBR.
  // With the partition driver present, the medium must still come out as one volume.
  platform.Add<hostsim::PartitionDriver>();
  platform.Add<hostsim::FatDriver>();
  Connect(disk);
  std::vector<EFI_FILE_PROTOCOL *> roots = Volumes();
  ASSERT_EQ(roots.size(), 1u) << "the whole medium is one volume";
  EFI_FILE_PROTOCOL *root = roots[0];

  std::set<std::string> listed;
  Walk(root, "/", listed);
  EXPECT_EQ(listed, MdirListing(MediaPath(std::string(c.image) + ".mdir")));
  for (const std::string &path : listed) {
    if (path.back() == '/') continue;
    // The listing uses slashes and the protocol backslashes: "/docs/EMPTY.TXT" is opened as
    // "\docs\EMPTY.TXT" and compared with src/docs/EMPTY.TXT.
    std::string slashed = path;
    std::replace(slashed.begin(), slashed.end(), '/', '\\');
    EXPECT_EQ(ReadWhole(root, slashed), FileBytes(MediaPath("src" + path))) << c.image << ": " << path;
  }

  // The fragmented file: one Block I/O call per cluster run.
  uint64_t before = disk.ReadCount();
  std::vector<uint8_t> fragmented = ReadWhole(root, "\\fragmented.bin");
  size_t runs = RunsListed(MediaPath(std::string(c.image) + ".frag"));
  // With a single run, the count below could not tell reading by runs from reading the file in one
  // piece.
  EXPECT_GE(runs, 2u) << "the image's file is not fragmented";
  // Opening the file and asking for its info also fall between the two counts, so any block read
  // they caused would break the equality.
  EXPECT_EQ(disk.ReadCount() - before, runs);
  EXPECT_EQ(fragmented.size(), 50000u);

  // Names are found whatever their case; the 8.3 name in lower case keeps it.
  EFI_FILE_PROTOCOL *file = nullptr;
  ASSERT_EQ(OpenPath(root, "\\efi\\Boot\\bootx64.EFI", &file), EFI_SUCCESS);
  EFI_FILE_INFO info = FileInfo(file);
  EXPECT_EQ(info.FileSize, 30000u);
  // Rounded up to whole clusters: with 2048-byte clusters 30000 becomes 15 * 2048 = 30720, with
  // 512-byte clusters 59 * 512 = 30208.
  EXPECT_EQ(info.PhysicalSize, (30000u + c.cluster_bytes - 1) / c.cluster_bytes * c.cluster_bytes);
  EXPECT_EQ(info.Attribute, EFI_FILE_ARCHIVE);
  EXPECT_GE(info.ModificationTime.Year, 2024);
  // FAT times are local times without a zone, so the driver has to report the zone as unspecified.
  EXPECT_EQ(info.ModificationTime.TimeZone, 0x07FF);
  std::vector<uint8_t> rec = Info(file, gEfiFileInfoGuid);
  // The name comes back as the volume stores it, not as the caller spelled it in Open.
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(rec.data() + SIZE_OF_EFI_FILE_INFO)), u"BOOTX64.EFI");
  file->Close(file);
  ASSERT_EQ(OpenPath(root, "\\LONG DIRECTORY NAME\\a FILE with a LONG name.TXT", &file), EFI_SUCCESS);
  rec = Info(file, gEfiFileInfoGuid);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(rec.data() + SIZE_OF_EFI_FILE_INFO)),
            u"A file with a long name.txt");
  file->Close(file);
  ASSERT_EQ(OpenPath(root, "\\Long Directory Name", &file), EFI_SUCCESS);
  EXPECT_EQ(FileInfo(file).Attribute & EFI_FILE_DIRECTORY, EFI_FILE_DIRECTORY);
  file->Close(file);

  // An empty file: 0 bytes, then the end.
  ASSERT_EQ(OpenPath(root, "\\docs\\EMPTY.TXT", &file), EFI_SUCCESS);
  uint8_t byte;
  UINTN size = 1;
  EXPECT_EQ(file->Read(file, &size, &byte), EFI_SUCCESS);
  // Reading at the end is no error: the call succeeds and sets the requested 1 byte to 0.
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(FileInfo(file).FileSize, 0u);
  file->Close(file);

  // Read-only: no write mode, no write.
  std::u16string name = u"\\readme.txt";
  // The refusal comes at open, before there is a handle that could be written to.
  EXPECT_EQ(root->Open(root, &file, name.data(), EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0), EFI_WRITE_PROTECTED);

  // The file system: label, size, cluster size, read-only.
  std::vector<uint8_t> fs = Info(root, gEfiFileSystemInfoGuid);
  EFI_FILE_SYSTEM_INFO fsi;
  std::memcpy(&fsi, fs.data(), SIZE_OF_EFI_FILE_SYSTEM_INFO);
  EXPECT_TRUE(fsi.ReadOnly);
  // Opening with ate places the position at the end, so tellg gives the image's length. The
  // reported size is thus that of the whole volume, FATs and reserved sectors included.
  EXPECT_EQ(fsi.VolumeSize, std::ifstream(image, std::ios::binary | std::ios::ate).tellg());
  // BlockSize means the cluster here, not the disk's block; the 2048-byte case on a disk of
  // 512-byte blocks tells them apart.
  EXPECT_EQ(fsi.BlockSize, c.cluster_bytes);
  EXPECT_EQ(Narrow(reinterpret_cast<const char16_t *>(fs.data() + SIZE_OF_EFI_FILE_SYSTEM_INFO)), c.label);
  std::vector<uint8_t> label = Info(root, gEfiFileSystemVolumeLabelInfoIdGuid);
  // Unlike the file system record, this one has no fixed part: the label starts at its first byte.
  EXPECT_EQ(Narrow(reinterpret_cast<const char16_t *>(label.data())), c.label);
}

INSTANTIATE_TEST_SUITE_P(MadeByMkfsVfat, FatVolumes,
                         ::testing::Values(VolumeCase{"fat12", FatType::Fat12, "SMALL12", 512},
                                           VolumeCase{"fat16", FatType::Fat16, "MEDIUM16", 2048},
                                           VolumeCase{"fat32", FatType::Fat32, "LARGE32", 512}),
                         [](const auto &info) { return std::string(info.param.image); });

// ---- Disks and CDs: through the partition driver ---------------------------------------------

struct DiskCase {
  const char *image;
  // Block size at which the disk presents the image. One ISO appears with 2048 and with 512, and
  // its volume is reached by a different route in each.
  uint32_t block_size;
  // Zero for media without a FAT volume, where connecting must publish nothing.
  size_t volumes;
  const char *loader;  // on one of the volumes
  uint8_t node = MEDIA_HARDDRIVE_DP;  // the last node of the volumes' paths
};

class FatOnPartitions : public FatDriverTest, public ::testing::WithParamInterface<DiskCase> {};

TEST_P(FatOnPartitions, TheLoaderIsReadFromItsPartition) {
  const DiskCase &c = GetParam();
  BlockDevice &disk = AddDisk(MediaPath(c.image), c.block_size);
  platform.Add<hostsim::PartitionDriver>();
  platform.Add<hostsim::FatDriver>();
  Connect(disk);
  std::vector<EFI_FILE_PROTOCOL *> roots = Volumes();
  ASSERT_EQ(roots.size(), c.volumes);
  for (EFI_HANDLE handle : platform.Get<hostsim::ProtocolDb>().HandlesWith(gEfiSimpleFileSystemProtocolGuid)) {
    VOID *path = nullptr;
    ASSERT_EQ(platform.BootServices()->HandleProtocol(handle, &gEfiDevicePathProtocolGuid, &path), EFI_SUCCESS);
    // Shows which route led to the volume: a hard drive node for a partition, a CD-ROM node for an
    // El Torito boot image.
    EXPECT_EQ(storage_test::LastNode(path)->SubType, c.node);
  }
  if (c.loader == nullptr) return;
  bool found = false;
  for (EFI_FILE_PROTOCOL *root : roots) {
    EFI_FILE_PROTOCOL *file = nullptr;
    // With two volumes just one needs to hold the loader, so a failed open here moves on to the
    // next root.
    if (OpenPath(root, c.loader, &file) != EFI_SUCCESS) continue;
    file->Close(file);
    EXPECT_EQ(ReadWhole(root, c.loader), FileBytes(kGrubX64));
    found = true;
  }
  // Without this check, a loader missing from all the volumes would pass, since nothing would have
  // been compared.
  EXPECT_TRUE(found) << c.loader;
}

INSTANTIATE_TEST_SUITE_P(
    MadeBySfdiskAndXorriso, FatOnPartitions,
    ::testing::Values(DiskCase{"gpt-disk.img", 512, 1, "\\EFI\\debian\\grubx64.efi"},  // the data partition is blank
                      DiskCase{"mbr-logical.img", 512, 2, "\\EFI\\BOOT\\BOOTX64.EFI"},
                      DiskCase{"usb-stick.img", 512, 1, "\\EFI\\BOOT\\BOOTX64.EFI"},
                      DiskCase{"cd-efi.iso", 2048, 1, "\\EFI\\BOOT\\BOOTX64.EFI", MEDIA_CDROM_DP},  // El Torito
                      DiskCase{"cd-efi.iso", 512, 1, "\\EFI\\BOOT\\BOOTX64.EFI"},   // the hybrid's partition
                      DiskCase{"data.iso", 2048, 0, nullptr}, DiskCase{"ntfs-recovery.img", 512, 0, nullptr}),
    [](const auto &info) {
      // Test names may hold only letters, digits and underscores. The block size keeps the two
      // uses of one ISO apart: cd_efi_iso_2048 and cd_efi_iso_512.
      std::string name = info.param.image;
      for (char &ch : name)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name + "_" + std::to_string(info.param.block_size);
    });

// No partition driver is added, so the FAT driver works straight on the disk's own handle.
TEST_F(FatDriverTest, AMediumChangeStopsTheVolumeAndOpenFilesAnswerNoMedia) {
  BlockDevice &disk = AddDisk(MediaPath("fat12.img"));
  platform.Add<hostsim::FatDriver>();
  Connect(disk);
  std::vector<EFI_FILE_PROTOCOL *> roots = Volumes();
  ASSERT_EQ(roots.size(), 1u);
  EFI_FILE_PROTOCOL *file = nullptr;
  ASSERT_EQ(OpenPath(roots[0], "\\readme.txt", &file), EFI_SUCCESS);
  // Taken out while the root and a file are open: both handles must outlive the volume they came
  // from.
  disk.RemoveMedia();
  uint8_t buffer[16];
  UINTN size = sizeof buffer;
  EXPECT_EQ(file->Read(file, &size, buffer), EFI_NO_MEDIA);
  // Closing needs no medium. TearDown later closes the root in the same state and still expects no
  // defects.
  EXPECT_EQ(file->Close(file), EFI_SUCCESS);
  EXPECT_TRUE(Volumes().empty());
}

// ---- Volumes that lie ----------------------------------------------------------------------------

uint16_t Rd16(const std::vector<uint8_t> &b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
// FAT fields are little-endian, so the low byte goes first: 0xFFF0 is stored as F0 FF.
void Wr16(std::vector<uint8_t> &b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Wr32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  Wr16(b, at, static_cast<uint16_t>(v));
  Wr16(b, at + 2, static_cast<uint16_t>(v >> 16));
}
// The offset of the directory entry with this 11-byte short name (in the
// first megabytes, where the made volumes keep their directories).
size_t EntryOf(const std::vector<uint8_t> &b, const char *name11) {
  // The search stops after 4 MiB, or at the end of a smaller image.
  auto end = b.begin() + std::min<size_t>(b.size(), 4u << 20);
  // Takes the first match at any offset, so the name must not occur earlier as plain data. Names
  // are padded with spaces and have no dot: README.TXT is "README  TXT".
  auto it = std::search(b.begin(), end, name11, name11 + 11);
  EXPECT_NE(it, end) << name11;
  return static_cast<size_t>(it - b.begin());
}
// Reserved sectors times bytes per sector gives the start of the first FAT, and each entry takes
// two bytes. With 4 reserved sectors of 512 bytes, cluster 5 lies at 2048 + 10 = 2058. Only that
// first FAT is altered through this offset.
size_t Fat16Entry(const std::vector<uint8_t> &b, uint16_t cluster) {
  return static_cast<size_t>(Rd16(b, 14)) * Rd16(b, 11) + 2u * cluster;
}

struct LieCase {
  const char *what;
  const char *image;
  // Edits the image bytes in place, before the volume is opened.
  std::function<void(std::vector<uint8_t> &)> lie;
  bool volume;                 // still a volume
  const char *refused_file;    // a file listed no more, refused on open (EFI_VOLUME_CORRUPTED)
  const char *listed_as = "";  // a file now listed under this name
};

TEST(FatVolumesThatLie, NoVolumeOrTheFileRefusedAndNothingReadOffTheMedium) {
  // Damage to the boot sector or the FAT32 root must cost the whole volume; damage to one entry or
  // chain costs just that name. The oversized case clears the 16-bit sector count so that the
  // 32-bit one applies. The checksum case changes byte 13 of the long-name entry, which sits 32
  // bytes before the short one.
  const std::vector<LieCase> cases = {
      {"0 sectors per cluster", "fat16", [](auto &b) { b[13] = 0; }, false, nullptr},
      {"3 sectors per cluster", "fat16", [](auto &b) { b[13] = 3; }, false, nullptr},
      {"0 reserved sectors", "fat16", [](auto &b) { Wr16(b, 14, 0); }, false, nullptr},
      {"no FAT", "fat16", [](auto &b) { b[16] = 0; }, false, nullptr},
      {"more sectors than the medium", "fat16", [](auto &b) { Wr16(b, 19, 0), Wr32(b, 32, 0x7FFFFFFF); }, false,
       nullptr},
      {"no boot signature", "fat12", [](auto &b) { b[510] = 0; }, false, nullptr},
      {"FAT32 root cluster 0", "fat32", [](auto &b) { Wr32(b, 44, 0); }, false, nullptr},
      {"FAT32 root cluster past the end", "fat32", [](auto &b) { Wr32(b, 44, 0x0FFFFFF0); }, false, nullptr},
      {"a chain that loops", "fat16",
       [](auto &b) {
         size_t e = EntryOf(b, "FRAGME~1BIN");
         // Bytes 26 and 27 of a directory entry hold the first cluster. The loop below follows the
         // FAT until it meets an end mark, 0xFFF8 or above: for a chain 5, 6, 9 it stops with c at
         // 9, whose entry then leads back to 5.
         uint16_t first = Rd16(b, e + 26), c = first;
         while (Rd16(b, Fat16Entry(b, c)) < 0xFFF8) c = Rd16(b, Fat16Entry(b, c));
         Wr16(b, Fat16Entry(b, c), first);  // the last cluster leads back to the first
       },
       true, "\\fragmented.bin"},
      {"a cluster past the end", "fat16", [](auto &b) { Wr16(b, EntryOf(b, "README  TXT") + 26, 0xFFF0); }, true,
       "\\readme.txt"},
      {"a chain through a free cluster", "fat16",
       [](auto &b) { Wr16(b, Fat16Entry(b, Rd16(b, EntryOf(b, "FRAGME~1BIN") + 26)), 0); }, true,
       "\\fragmented.bin"},
      {"a size past the chain", "fat16", [](auto &b) { Wr32(b, EntryOf(b, "README  TXT") + 28, 1u << 20); }, true,
       "\\readme.txt"},
      {"a directory at cluster 0", "fat12", [](auto &b) { Wr16(b, EntryOf(b, "DOCS       ") + 26, 0); }, true,
       "\\docs"},
      {"a long name with a bad checksum", "fat16",
       [](auto &b) { b[EntryOf(b, "MIXEDC~1TXT") - 32 + 13] ^= 0x5A; }, true, nullptr, "MIXEDC~1.TXT"},
  };
  for (const LieCase &c : cases) {
    SCOPED_TRACE(c.what);
    // Loaded afresh for each case, so one lie cannot carry over into the next.
    std::vector<uint8_t> bytes = MediaBytes(std::string(c.image) + ".img");
    ASSERT_FALSE(bytes.empty());
    c.lie(bytes);
    std::string why;
    std::shared_ptr<FileTree> tree = hostsim::OpenFatVolume(storage_test::FatMediumOver(bytes), &why);
    ASSERT_EQ(tree != nullptr, c.volume) << why;
    // A refused volume must come with a reason, and there is nothing further to check.
    if (!tree) {
      EXPECT_FALSE(why.empty());
      continue;
    }
    // A platform per case keeps the defects counted at the end to this case. It is declared before
    // the volume that uses it, and so destroyed after it.
    hostsim::Platform platform;
    hostsim::SimpleFileSystem volume(platform, tree, c.what);
    EFI_FILE_PROTOCOL *root = nullptr;
    ASSERT_EQ(volume.Protocol()->OpenVolume(volume.Protocol(), &root), EFI_SUCCESS);
    std::set<std::string> listed;
    Walk(root, "/", listed);
    if (c.refused_file != nullptr) {
      EFI_FILE_PROTOCOL *file = nullptr;
      // The answer is "corrupted" and not "not found", although the listing hides the name: the
      // loader learns that the file exists but cannot be read.
      EXPECT_EQ(OpenPath(root, c.refused_file, &file), EFI_VOLUME_CORRUPTED);
      std::string path = c.refused_file;
      std::replace(path.begin(), path.end(), '\\', '/');
      // Walk ends directories with a slash, so both forms are looked up: "/docs" and "/docs/".
      EXPECT_EQ(listed.count(path) + listed.count(path + "/"), 0u);
    }
    // An empty name means the case expects no renamed file. Where one is given, the long name no
    // longer matches its short entry, so the file must appear, and be readable, under its 8.3
    // name.
    if (*c.listed_as != 0) {
      EXPECT_EQ(listed.count(std::string("/") + c.listed_as), 1u);
      EXPECT_EQ(ReadWhole(root, std::string("\\") + c.listed_as), MediaBytes("src/MixedCase.Txt"));
    }
    EXPECT_EQ(ReadWhole(root, "\\EFI\\BOOT\\BOOTX64.EFI"), MediaBytes("src/EFI/BOOT/BOOTX64.EFI"))
        << "the rest of the volume stays readable";
    root->Close(root);
    EXPECT_TRUE(platform.Defects().empty());
  }
}

}  // namespace
