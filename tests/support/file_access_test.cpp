// ReadFileByDevicePath through a firmware volume, a file system and a Load
// File device.
#include <gtest/gtest.h>

#include "tests/support/fv_fixture.h"
#include "hostsim/storage/file_system.h"
#include "hostsim/storage/load_file_device.h"
#include "support/device_path_lib.h"
#include "support/file_access.h"
#include "support/pool.h"

namespace fv_test {
namespace {

const char kVolume[] = "PciRoot(0x0)/Pci(0x14,0x0)/USB(3,0)";
const char kNic[] = "PciRoot(0x0)/Pci(0x19,0x0)/MAC(001122334455,0x1)";
// This path is kNic plus one node, so whatever starts with it also starts with the NIC's own path.
// The tests that ask for the NIC volume rely on that shared prefix to give one path two devices
// that could answer.
const char kNicVolume[] = "PciRoot(0x0)/Pci(0x19,0x0)/MAC(001122334455,0x1)/IPv4(0.0.0.0)";
const std::vector<uint8_t> kLoader = {'M', 'Z', 0x90, 0x00, 0x03};
const std::vector<uint8_t> kNetworkBoot = {0x4E, 0x42, 0x50, 0x01, 0x02, 0x03, 0x04};

class ReadFile : public FvTest {
 protected:
  // The driver's volume with a PE32 file and a raw data file, a USB volume,
  // and a NIC answering boot-policy requests; below the NIC, when asked, a
  // volume downloaded into memory (so both ways lie along one path).
  void BootDevices(bool nic_volume = false) {
    // FvTest::Boot sets own_ before it runs this callback, so files can be put into the driver's
    // volume here, before the platform starts.
    Boot([&](hostsim::Platform &p) {
      hostsim::FirmwareVolume::File app = Pe32File(FvApplicationGuid, ApplicationImage());
      // The two volume files carry different authentication values, so a test can tell that the
      // status it reads came with the file it asked for.
      app.authentication_status = EFI_AUTH_STATUS_IMAGE_SIGNED;
      own_->AddFile(app);
      hostsim::FirmwareVolume::File raw;
      raw.name = kDataFile;
      raw.type = EFI_FV_FILETYPE_RAW;
      raw.raw = {0xDA, 0x7A, 0x00, 0x01};
      raw.authentication_status = EFI_AUTH_STATUS_NOT_TESTED;
      own_->AddFile(raw);
      auto tree = std::make_shared<hostsim::FileTree>();
      tree->AddFile("EFI/BOOT/BOOTX64.EFI", kLoader);
      p.Add<hostsim::FileSystemDevice>("usb volume", Path(kVolume), tree);
      hostsim::LoadFileDevice::Config nic;
      nic.device_path = Path(kNic);
      nic.boot_file = kNetworkBoot;
      nic_ = &p.Add<hostsim::LoadFileDevice>(nic);
      if (nic_volume) {
        auto dirs = std::make_shared<hostsim::FileTree>();
        // The tree holds a directory and no file, so a lookup of \EFI here succeeds but has no
        // contents to read.
        dirs->AddDirectory("EFI");
        p.Add<hostsim::FileSystemDevice>("nic volume", Path(kNicVolume), dirs);
      }
    });
  }

  // Reads and returns the contents (empty for null); the buffer is freed.
  std::vector<uint8_t> Read(const std::string &text, bool *got_buffer = nullptr) {
    std::vector<uint8_t> path = Path(text);
    // Both outputs are preloaded with values the tests do not expect back. On a null buffer the
    // check below then proves that the function itself set the size to 0.
    size_ = 99;
    authentication_ = 0xFF;
    VOID *buffer = ReadFileByDevicePath(AsPath(path), &size_, &authentication_);
    // An empty vector comes back for a null buffer and also for an empty one; got_buffer lets a
    // test tell the two apart.
    if (got_buffer != nullptr) *got_buffer = buffer != nullptr;
    if (buffer == nullptr) {
      EXPECT_EQ(size_, 0u);
      return {};
    }
    // The contents are copied out with the reported size before the buffer is freed, so a test
    // never holds the pool block.
    std::vector<uint8_t> contents = BytesOf(buffer, size_);
    PoolFree(buffer);
    return contents;
  }

  // The volume's binary path is turned into text because Read takes text and parses it again.
  std::string OwnPath(const EFI_GUID &file) {
    std::vector<uint8_t> path = own_->FilePath(file);
    return hostsim::DevicePathToText(path.data(), path.size());
  }

  hostsim::LoadFileDevice *nic_ = nullptr;
  UINTN size_ = 0;
  UINT32 authentication_ = 0;
};

// The expected bytes are those of the PE32 section alone, and the status is the one set on the
// file in BootDevices, not the 0xFF that Read preloads.
TEST_F(ReadFile, VolumeFileGivesItsPe32Section) {
  BootDevices();
  EXPECT_EQ(Read(OwnPath(FvApplicationGuid)), ApplicationImage());
  EXPECT_EQ(authentication_, EFI_AUTH_STATUS_IMAGE_SIGNED);
}

// This file was added with raw bytes and no sections, so there is no PE32 section to take and the
// four bytes come back as they are.
TEST_F(ReadFile, VolumeFileWithoutPe32IsReadWhole) {
  BootDevices();
  EXPECT_EQ(Read(OwnPath(kDataFile)), (std::vector<uint8_t>{0xDA, 0x7A, 0x00, 0x01}));
  EXPECT_EQ(authentication_, EFI_AUTH_STATUS_NOT_TESTED);
}

// Empty contents stand for a read that must give nothing.
struct FileSystemCase {
  const char *name;
  std::string path;
  std::vector<uint8_t> contents;
};

class ReadFromVolume : public ReadFile, public ::testing::WithParamInterface<FileSystemCase> {};

// Read starts authentication_ at 0xFF, so the 0 expected here must have been written, for the
// missing file as well as for the found one.
TEST_P(ReadFromVolume, WalksFilePathNodesOnly) {
  BootDevices();
  EXPECT_EQ(Read(GetParam().path), GetParam().contents);
  EXPECT_EQ(authentication_, 0u);
}

// A slash separates nodes and a backslash is part of a node's text. The first path therefore names
// the file in one node and the second spreads it over three; both must reach the same file. In the
// last path a USB node sits between two file path nodes, and the read must give nothing.
INSTANTIATE_TEST_SUITE_P(
    Paths, ReadFromVolume,
    ::testing::Values(FileSystemCase{"OneNode", std::string(kVolume) + "/\\EFI\\BOOT\\BOOTX64.EFI", kLoader},
                      FileSystemCase{"NodePerPart", std::string(kVolume) + "/\\EFI/BOOT/BOOTX64.EFI", kLoader},
                      FileSystemCase{"Missing", std::string(kVolume) + "/\\EFI\\BOOT\\GRUBX64.EFI", {}},
                      FileSystemCase{"OtherNodeInFilePart",
                                     std::string(kVolume) + "/\\EFI/USB(1,0)/BOOTX64.EFI", {}}),
    [](const auto &info) { return std::string(info.param.name); });

// The NIC's path is a prefix of this one, so falling through to it would be possible. Zero
// requests show that finding a directory ends the search. The flag starts as true, so false must
// come from Read.
TEST_F(ReadFile, DirectoryGivesNoBufferAndNoLoadFileRequest) {
  BootDevices(/*nic_volume=*/true);
  bool got = true;

  EXPECT_TRUE(Read(std::string(kNicVolume) + "/\\EFI", &got).empty());

  EXPECT_FALSE(got);
  EXPECT_EQ(nic_->Requests(), 0u);
}

TEST_F(ReadFile, PathTheVolumeCannotWalkGoesToLoadFile) {
  BootDevices(/*nic_volume=*/true);
  // The URI node is no file path node for the volume; the NIC serves it.
  EXPECT_EQ(Read(std::string(kNicVolume) + "/Uri(http://192.168.0.1/boot.efi)"), kNetworkBoot);
  EXPECT_EQ(nic_->Requests(), 2u);  // the size first, then the file
}

TEST_F(ReadFile, NetworkPathIsReadThroughLoadFileWithBootPolicy) {
  BootDevices();
  // Boot policy FALSE would name no file here: the device answers only a
  // boot-policy request for its own path.
  EXPECT_EQ(Read(kNic), kNetworkBoot);
  EXPECT_EQ(nic_->Requests(), 2u);
  EXPECT_EQ(authentication_, 0u);
}

TEST_F(ReadFile, LoadFileWithoutMediumGivesNothing) {
  BootDevices();
  nic_->SetMediaPresent(false);
  EXPECT_TRUE(Read(kNic).empty());
}

// No device added by BootDevices lies below PciRoot(0x1), so neither a volume nor a Load File
// device can match.
TEST_F(ReadFile, PathToNothingGivesNothing) {
  BootDevices();
  EXPECT_TRUE(Read("PciRoot(0x1)/Pci(0x2,0x0)/\\EFI\\BOOT\\BOOTX64.EFI").empty());
}

// With either output pointer null, the function must leave the other output as it was; both keep
// their 7. This differs from an invalid path, where both outputs are set to 0.
TEST_F(ReadFile, MissingOutputsDoNothing) {
  BootDevices();
  std::vector<uint8_t> path = Path(kNic);
  UINTN size = 7;
  UINT32 authentication = 7;
  // This is a running total, not the number of live blocks, so even a block allocated and freed
  // again during the calls would show.
  const uint64_t allocations = Allocations();

  EXPECT_EQ(ReadFileByDevicePath(AsPath(path), nullptr, &authentication), nullptr);
  EXPECT_EQ(ReadFileByDevicePath(AsPath(path), &size, nullptr), nullptr);

  EXPECT_EQ(size, 7u);
  EXPECT_EQ(authentication, 7u);
  EXPECT_EQ(Allocations(), allocations);
  EXPECT_EQ(nic_->Requests(), 0u);
}

// Both outputs start at 5 and must end at 0, for a malformed path and for a null one.
TEST_F(ReadFile, InvalidPathGivesNothing) {
  BootDevices();
  // The first node gives its length as 0, less than its own four-byte header, so a walk that
  // trusted the length would never move on.
  std::vector<uint8_t> zero = {0x01, 0x01, 0x00, 0x00, 0x7F, 0xFF, 0x04, 0x00};
  UINTN size = 5;
  UINT32 authentication = 5;

  EXPECT_EQ(ReadFileByDevicePath(AsPath(zero), &size, &authentication), nullptr);
  EXPECT_EQ(ReadFileByDevicePath(nullptr, &size, &authentication), nullptr);

  EXPECT_EQ(size, 0u);
  EXPECT_EQ(authentication, 0u);
}

TEST_F(ReadFile, FileNodeNameWithoutNulEndsAtTheNode) {
  BootDevices();
  // "\EFI\BOOT\BOOTX64.EFI" in a node that holds no terminating NUL.
  std::vector<uint8_t> path = Path(kVolume);
  // The end node is cut off so that the file node can follow the USB node; a new end node is added
  // after it.
  path.resize(path.size() - END_DEVICE_PATH_LENGTH);
  const std::u16string name = u"\\EFI\\BOOT\\BOOTX64.EFI";
  // The header takes 4 bytes and each character 2: 21 characters give 4 + 42 = 46. That fits the
  // low length byte, so the high byte can be a constant 0.
  const size_t length = 4 + name.size() * 2;
  path.insert(path.end(), {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, static_cast<uint8_t>(length), 0});
  // Each character is stored low byte first, as the path's UTF-16 text requires.
  for (char16_t c : name) path.insert(path.end(), {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8)});
  // The end node follows the last character directly, so a reader that looked for a NUL instead of
  // using the node length would take these bytes as part of the name.
  path.insert(path.end(), {0x7F, 0xFF, 0x04, 0x00});
  UINTN size = 0;
  UINT32 authentication = 0;

  VOID *buffer = ReadFileByDevicePath(AsPath(path), &size, &authentication);

  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(BytesOf(buffer, size), kLoader);
  PoolFree(buffer);
}

}  // namespace
}  // namespace fv_test
