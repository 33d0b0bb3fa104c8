// ReadFileByDevicePath over fuzzed paths, as a Boot#### variable could carry
// them: the nodes after the path of a firmware volume, a file system or a
// Load File device (chosen by the first byte) come from the input. Whatever
// the nodes, the read stays inside the path, answers with the file or null,
// and leaves no pool block, open file or other defect behind.
//
// Input: one selector byte, then nodes as (type, subtype, payload length,
// payload), closed by an end node the harness adds.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "hostsim/storage/block_device.h"
#include "hostsim/storage/file_system.h"
#include "hostsim/pi/firmware_volume.h"
#include "fuzz/fuzz_host.h"
#include "hostsim/storage/load_file_device.h"
#include "platform/amt/driver_identity.h"
#include "platform/firmware.h"
#include "support/file_access.h"
#include "support/pool.h"

namespace {

std::vector<uint8_t> Node(uint8_t type, uint8_t subtype, std::vector<uint8_t> payload) {
  return hostsim::path_bytes::Node(type, subtype, payload.data(), payload.size());
}

std::vector<uint8_t> Body(std::vector<uint8_t> path) {
  path.resize(path.size() - END_DEVICE_PATH_LENGTH);
  return path;
}

const std::vector<uint8_t> &VolumePath() {
  static const std::vector<uint8_t> path =
      hostsim::path_bytes::Append(Node(ACPI_DEVICE_PATH, ACPI_DP, {0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0}),
                                  Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {0x00, 0x14}));
  return path;
}
const std::vector<uint8_t> &NicPath() {
  static const std::vector<uint8_t> path =
      hostsim::path_bytes::Append(Node(ACPI_DEVICE_PATH, ACPI_DP, {0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0}),
                                  Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {0x00, 0x19}));
  return path;
}

nlohmann::json Description() { return nlohmann::json::object(); }
void Prepare(hostsim::HostPlatform &) {}
// The driver's own volume with an application, a file system and a Load
// File device.
void Populate(hostsim::HostPlatform &host) {
  hostsim::FirmwareVolume *own = hostsim::FirmwareVolume::DriverVolume(host.Get());
  hostsim::FirmwareVolume::File app;
  app.name = FvApplicationGuid;
  app.sections.push_back({EFI_SECTION_PE32, std::vector<uint8_t>(32, 0xE1)});
  own->AddFile(app);
  auto tree = std::make_shared<hostsim::FileTree>();
  tree->AddFile("EFI/BOOT/BOOTX64.EFI", {1, 2, 3});
  tree->AddDirectory("EFI/EMPTY");
  host->Add<hostsim::FileSystemDevice>("volume", VolumePath(), tree);
  hostsim::LoadFileDevice::Config nic;
  nic.device_path = NicPath();
  nic.boot_file = std::vector<uint8_t>(16, 0xB0);
  nic.files[u"\\a"] = std::vector<uint8_t>(8, 0xA0);
  host->Add<hostsim::LoadFileDevice>(nic);
}
using Host = fuzz::Host<&Description, &Prepare, &Populate>;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  Host &host = Host::Get();
  hostsim::FirmwareVolume *own = hostsim::FirmwareVolume::DriverVolume(host.Begin());
  const std::vector<uint8_t> *prefixes[] = {&own->DevicePath(), &VolumePath(), &NicPath()};
  std::vector<uint8_t> bytes = Body(*prefixes[data[0] % 3]);
  for (size_t i = 1; i + 3 <= size;) {
    const size_t payload = std::min<size_t>(data[i + 2], size - i - 3);
    // The end node is the harness's: an end type in the input becomes a media node.
    const uint8_t type = data[i] == END_DEVICE_PATH_TYPE ? MEDIA_DEVICE_PATH : data[i];
    std::vector<uint8_t> node = hostsim::path_bytes::Node(type, data[i + 1], data + i + 3, payload);
    bytes.insert(bytes.end(), node.begin(), node.end());
    i += 3 + payload;
  }
  bytes.insert(bytes.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  // An exact-size copy, so a read past the end node is caught.
  std::unique_ptr<uint8_t[]> path(new uint8_t[bytes.size()]);
  std::copy(bytes.begin(), bytes.end(), path.get());

  UINTN file_size = 0;
  UINT32 authentication = 0;
  VOID *file = ReadFileByDevicePath(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.get()), &file_size,
                                    &authentication);
  Trap(file != nullptr || file_size == 0);
  Trap(file == nullptr || file_size <= 32);  // no file here is larger
  PoolFree(file);
  host.End();
  return 0;
}
