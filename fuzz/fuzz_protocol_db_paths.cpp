// Device paths handed to the host platform's protocol database by a driver:
// LocateDevicePath and InstallMultipleProtocolInterfaces walk them. A path in
// a pool block is walked no further than the block, whatever its node
// lengths say.
#include <cstdint>
#include <cstring>

#include <memory>

#include "fuzz/fuzz_host.h"
#include "hostsim/core/platform.h"
#include "hostsim/core/pool.h"
#include "hostsim/core/protocol_db.h"
#include "platform/device_path.h"

namespace {

constexpr EFI_GUID kProbe = EFI_GUID_INIT(0x5A5A5A5A, 0x1234, 0x5678, 0x9A, 0xBC, 0xDE, 0xF0, 0x12, 0x34, 0x56, 0x78);

// PciRoot(0)/Pci(1C,0) and PciRoot(0)/Pci(1C,0)/Pci(0,0), as installed devices.
const UINT8 kBridge[] = {2, 1, 12, 0, 0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0, 1, 1, 6, 0, 0, 0x1C, 0x7F, 0xFF, 4, 0};
const UINT8 kDevice[] = {2, 1, 12, 0, 0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0, 1, 1, 6, 0,
                         0, 0x1C, 1, 1, 6, 0, 0, 0, 0x7F, 0xFF, 4, 0};

// One platform serves every input: building one per input hit the same
// thousands of the platform's own coverage features each time, which
// libFuzzer then weighed again after every input. Each input leaves the
// database as it found it (what it installs it uninstalls); the records the
// database keeps of every handle ever made are let go with the platform,
// which is built again every 4096 inputs.
struct Devices {
  Devices() {
    platform.GetTrace().SetKeepVerbose(false);  // the trace is built as before, its verbose lines not kept
    EFI_BOOT_SERVICES *bs = platform.BootServices();
    bs->InstallMultipleProtocolInterfaces(&bridge, &gEfiDevicePathProtocolGuid, const_cast<UINT8 *>(kBridge), &kProbe,
                                          &probe, nullptr);
    bs->InstallMultipleProtocolInterfaces(&device, &gEfiDevicePathProtocolGuid, const_cast<UINT8 *>(kDevice), nullptr);
  }
  hostsim::Platform platform;
  int probe = 0;
  EFI_HANDLE bridge = nullptr;
  EFI_HANDLE device = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static std::unique_ptr<Devices> devices;
  static uint64_t inputs = 0;
  if (inputs++ % 4096 == 0) {
    devices.reset();  // one platform at a time
    devices = std::make_unique<Devices>();
  }
  EFI_BOOT_SERVICES *bs = devices->platform.BootServices();
  void *copy = nullptr;
  if (bs->AllocatePool(EfiBootServicesData, size, &copy) != EFI_SUCCESS) return 0;
  if (size != 0) std::memcpy(copy, data, size);
  auto *path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(copy);

  EFI_DEVICE_PATH_PROTOCOL *remaining = path;
  EFI_HANDLE found = nullptr;
  if (bs->LocateDevicePath(&kProbe, &remaining, &found) == EFI_SUCCESS) {
    // The rest of the path starts inside the caller's buffer.
    if (reinterpret_cast<UINT8 *>(remaining) < static_cast<UINT8 *>(copy) ||
        reinterpret_cast<UINT8 *>(remaining) > static_cast<UINT8 *>(copy) + size) {
      __builtin_trap();
    }
  }
  remaining = path;
  bs->LocateDevicePath(&gEfiDevicePathProtocolGuid, &remaining, &found);

  EFI_HANDLE added = nullptr;
  if (bs->InstallMultipleProtocolInterfaces(&added, &gEfiDevicePathProtocolGuid, path, nullptr) == EFI_SUCCESS) {
    bs->UninstallProtocolInterface(added, &gEfiDevicePathProtocolGuid, path);
  }
  bs->FreePool(copy);
  devices->platform.Get<hostsim::Pool>().ReleaseQuarantine();
  return 0;
}
