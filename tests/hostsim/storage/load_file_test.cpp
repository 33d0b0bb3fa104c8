/*
 * Drives a simulated network boot device through the two LoadFile protocols: a caller first asks
 * how large the file is, then asks again with a buffer that can hold it. AddNic builds a device
 * with a 3000-byte boot file and a 10-byte named file, starts the platform and returns the device,
 * so a test calls it before anything else. The path passed to LoadFile then decides what is
 * wanted: a bare end node means the boot file, a file path node names one of the files.
 */
#include <gtest/gtest.h>

#include "hostsim/storage/load_file_device.h"
#include "platform/efi_system_table.h"
#include "tests/hostsim/storage/storage_fixture.h"

namespace {

using hostsim::LoadFileDevice;
using storage_test::Pattern;

std::vector<uint8_t> NicPath() {
  MAC_ADDR_DEVICE_PATH mac{};
  const uint8_t address[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  std::memcpy(mac.MacAddress, address, 6);
  mac.IfType = 1;
  // Device path structs start with a 4-byte header (type, subtype, length). Node takes the type
  // and subtype as arguments, so the payload starts 4 bytes into the struct.
  std::vector<uint8_t> path =
      hostsim::path_bytes::Append(storage_test::PciPath(0x19, 0),
                                    hostsim::path_bytes::Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP,
                                                                reinterpret_cast<uint8_t *>(&mac) + 4, sizeof mac - 4));
  IPv4_DEVICE_PATH ip{};
  return hostsim::path_bytes::Append(
      path, hostsim::path_bytes::Node(MESSAGING_DEVICE_PATH, MSG_IPv4_DP, reinterpret_cast<uint8_t *>(&ip) + 4,
                                        sizeof ip - 4));
}

std::vector<uint8_t> FileNode(const std::u16string &name) {
  // The extra character keeps a zero terminator after the name. For "\boot\grub.cfg", 14
  // characters, the payload is 30 bytes and the copy below fills the first 28.
  std::vector<uint8_t> payload((name.size() + 1) * 2, 0);
  std::memcpy(payload.data(), name.data(), name.size() * 2);
  std::vector<uint8_t> path =
      hostsim::path_bytes::Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, payload.data(), payload.size());
  std::vector<uint8_t> end = hostsim::path_bytes::End();
  path.insert(path.end(), end.begin(), end.end());
  return path;
}

class LoadFileTest : public ::testing::Test {
 protected:
  LoadFileDevice &AddNic(bool load_file2 = false) {
    LoadFileDevice::Config c;
    c.name = "pxe0";
    c.device_path = NicPath();
    c.load_file2 = load_file2;
    c.boot_file = Pattern(3000, 5);
    c.files[u"\\boot\\grub.cfg"] = Pattern(10, 6);
    LoadFileDevice &nic = platform.Add<LoadFileDevice>(c);
    platform.StartComponents();
    return nic;
  }
  hostsim::Platform platform;
  // Held by the fixture because tests pass raw pointers into it, so the bytes must outlive those
  // LoadFile calls.
  std::vector<uint8_t> end = hostsim::path_bytes::End();
};

TEST_F(LoadFileTest, BootFileSizeFirstThenTheData) {
  LoadFileDevice &nic = AddNic();
  VOID *iface = nullptr;
  ASSERT_EQ(platform.BootServices()->HandleProtocol(nic.Handle(), &gEfiLoadFileProtocolGuid, &iface), EFI_SUCCESS);
  auto *lf = static_cast<EFI_LOAD_FILE_PROTOCOL *>(iface);
  auto *rest = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(end.data());

  UINTN size = 0;
  ASSERT_EQ(lf->LoadFile(lf, rest, TRUE, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 3000u);
  // One byte short, 2999 for a 3000-byte file, is the tightest size that must still be refused.
  std::vector<uint8_t> buffer(size - 1);
  // The call above left 3000 in size. Without this reset the next call would claim one byte more
  // than the buffer has.
  size = buffer.size();
  ASSERT_EQ(lf->LoadFile(lf, rest, TRUE, &size, buffer.data()), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 3000u);
  // With room to spare, success must lower size from 4000 to 3000; the resize below then drops the
  // unused tail before comparing.
  buffer.assign(4000, 0);
  size = buffer.size();
  ASSERT_EQ(lf->LoadFile(lf, rest, TRUE, &size, buffer.data()), EFI_SUCCESS);
  EXPECT_EQ(size, 3000u);
  buffer.resize(size);
  EXPECT_EQ(buffer, Pattern(3000, 5));
}

TEST_F(LoadFileTest, WithoutBootPolicyAnExactFileMustBeNamed) {
  LoadFileDevice &nic = AddNic();
  EFI_LOAD_FILE_PROTOCOL *lf = nic.Protocol();
  UINTN size = 0;
  EXPECT_EQ(lf->LoadFile(lf, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(end.data()), FALSE, &size, nullptr),
            EFI_NOT_FOUND);
  std::vector<uint8_t> named = FileNode(u"\\boot\\grub.cfg");
  ASSERT_EQ(lf->LoadFile(lf, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(named.data()), FALSE, &size, nullptr),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 10u);
  // Differs from the stored name in case alone, so the lookup is case-sensitive. Passing TRUE
  // shows that a named but absent file does not fall back to the boot file.
  std::vector<uint8_t> absent = FileNode(u"\\boot\\GRUB.CFG");
  EXPECT_EQ(lf->LoadFile(lf, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(absent.data()), TRUE, &size, nullptr),
            EFI_NOT_FOUND);
  EXPECT_EQ(lf->LoadFile(lf, nullptr, TRUE, &size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(lf->LoadFile(lf, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(end.data()), TRUE, nullptr, nullptr),
            EFI_INVALID_PARAMETER);
}

TEST_F(LoadFileTest, AddressNodesAfterTheDeviceStillAskForTheBootFile) {
  LoadFileDevice &nic = AddNic();
  // What LocateDevicePath leaves when the handle's path ends at the MAC node.
  IPv4_DEVICE_PATH ip{};
  std::vector<uint8_t> rest = hostsim::path_bytes::Append(
      end, hostsim::path_bytes::Node(MESSAGING_DEVICE_PATH, MSG_IPv4_DP, reinterpret_cast<uint8_t *>(&ip) + 4,
                                       sizeof ip - 4));
  UINTN size = 0;
  // The remaining path is not empty but names no file, so the answer is still the boot file's 3000
  // bytes.
  EXPECT_EQ(nic.Protocol()->LoadFile(nic.Protocol(), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(rest.data()), TRUE,
                                     &size, nullptr),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 3000u);
}

TEST_F(LoadFileTest, LoadFile2RefusesBootPolicyAndCableOutIsNoMedia) {
  LoadFileDevice &nic = AddNic(true);
  VOID *iface = nullptr;
  // With load_file2 set, the device publishes LoadFile2 in place of LoadFile, not both.
  EXPECT_EQ(platform.BootServices()->HandleProtocol(nic.Handle(), &gEfiLoadFileProtocolGuid, &iface), EFI_UNSUPPORTED);
  ASSERT_EQ(platform.BootServices()->HandleProtocol(nic.Handle(), &gEfiLoadFile2ProtocolGuid, &iface), EFI_SUCCESS);
  auto *lf = static_cast<EFI_LOAD_FILE2_PROTOCOL *>(iface);
  auto *rest = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(end.data());
  UINTN size = 0;
  EXPECT_EQ(lf->LoadFile(lf, rest, TRUE, &size, nullptr), EFI_UNSUPPORTED);
  std::vector<uint8_t> named = FileNode(u"\\boot\\grub.cfg");
  EXPECT_EQ(lf->LoadFile(lf, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(named.data()), FALSE, &size, nullptr),
            EFI_BUFFER_TOO_SMALL);
  nic.SetMediaPresent(false);
  // The same call gave EFI_BUFFER_TOO_SMALL a moment ago, so missing media takes precedence over
  // reporting the size.
  EXPECT_EQ(lf->LoadFile(lf, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(named.data()), FALSE, &size, nullptr),
            EFI_NO_MEDIA);
}

}  // namespace
