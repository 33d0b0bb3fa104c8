// Requests a driver makes of the storage models with data of its own making:
// a Load File device path and a file name to open. Whatever the bytes, the
// models read only inside a well-formed path or up to the name's NUL, and
// answer with a status.
//
// Input: one selector byte (even: LoadFile, odd: Open), one flag byte (boot
// policy, or open mode), then the path nodes or the UCS-2 name.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <memory>

#include "fuzz/fuzz_host.h"
#include "hostsim/core/pool.h"
#include "hostsim/storage/block_device.h"
#include "hostsim/storage/file_system.h"
#include "hostsim/storage/load_file_device.h"
#include "hostsim/core/platform.h"

namespace {

// One platform, with its Load File device, serves every input: building one
// per input hit the same thousands of the platform's own coverage features
// each time, which libFuzzer then weighed again after every input. The
// volume and its files are made per input, so that what one input creates
// no later one sees. The platform is built again every 4096 inputs.
struct Devices {
  Devices() : nic(platform.Add<hostsim::LoadFileDevice>(Config())) {}
  static hostsim::LoadFileDevice::Config Config() {
    hostsim::LoadFileDevice::Config config;
    config.device_path = hostsim::path_bytes::End();
    config.boot_file = std::vector<uint8_t>(64, 0xB0);
    config.files[u"\\a"] = std::vector<uint8_t>(8, 0xA0);
    return config;
  }
  hostsim::Platform platform;
  hostsim::LoadFileDevice &nic;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  static std::unique_ptr<Devices> devices;
  static uint64_t inputs = 0;
  if (inputs++ % 4096 == 0) {
    devices.reset();  // one platform at a time
    devices = std::make_unique<Devices>();
  }
  hostsim::Platform &platform = devices->platform;
  struct QuarantineRelease {
    ~QuarantineRelease() { platform.Get<hostsim::Pool>().ReleaseQuarantine(); }
    hostsim::Platform &platform;
  } release{platform};
  const uint8_t flags = data[1];
  if ((data[0] & 1) == 0) {
    hostsim::LoadFileDevice &nic = devices->nic;
    // A device path has no size of its own: a caller hands over a well-formed
    // one. Build it from the input as nodes (type, subtype, payload length,
    // payload) ending in an end node, in an exact-size heap buffer so that a
    // read past the end node is caught.
    std::vector<uint8_t> path;
    for (size_t i = 2; i + 3 <= size;) {
      size_t payload = std::min<size_t>(data[i + 2], size - i - 3);
      uint8_t type = data[i] == END_DEVICE_PATH_TYPE ? MEDIA_DEVICE_PATH : data[i];
      std::vector<uint8_t> node = hostsim::path_bytes::Node(type, data[i + 1], data + i + 3, payload);
      path.insert(path.end(), node.begin(), node.end());
      i += 3 + payload;
    }
    std::vector<uint8_t> end = hostsim::path_bytes::End();
    path.insert(path.end(), end.begin(), end.end());
    uint8_t buffer[128];
    UINTN buffer_size = flags & 0x7F;
    EFI_STATUS status =
        nic.Protocol()->LoadFile(nic.Protocol(), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data()),
                                 (flags & 0x80) != 0, &buffer_size, buffer);
    if (status == EFI_SUCCESS && buffer_size > 64) std::abort();
    return 0;
  }
  auto tree = std::make_shared<hostsim::FileTree>();
  tree->AddFile("EFI/BOOT/BOOTX64.EFI", {1, 2, 3});
  tree->AddFile("a.txt", {4}, EFI_FILE_READ_ONLY);
  hostsim::SimpleFileSystem volume(platform, tree, "fuzz");
  EFI_FILE_PROTOCOL *root = nullptr;
  if (volume.Protocol()->OpenVolume(volume.Protocol(), &root) != EFI_SUCCESS) std::abort();
  // The name as UCS-2 in an exact-size copy, NUL-terminated as a caller's name is.
  std::vector<CHAR16> name((size - 2) / 2);
  if (!name.empty()) std::memcpy(name.data(), data + 2, name.size() * 2);
  if (name.empty() || name.back() != 0) name.push_back(0);
  static constexpr UINT64 kModes[4] = {EFI_FILE_MODE_READ, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE,
                                       EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, 0};
  EFI_FILE_PROTOCOL *file = nullptr;
  if (root->Open(root, &file, name.data(), kModes[flags & 3], (flags >> 2) & EFI_FILE_VALID_ATTR) == EFI_SUCCESS) {
    UINTN info_size = 0;
    EFI_GUID info = gEfiFileInfoGuid;
    if (file->GetInfo(file, &info, &info_size, nullptr) != EFI_BUFFER_TOO_SMALL) std::abort();
    std::vector<uint8_t> record(info_size);
    if (file->GetInfo(file, &info, &info_size, record.data()) != EFI_SUCCESS) std::abort();
    file->Close(file);
  }
  root->Close(root);
  return 0;
}
