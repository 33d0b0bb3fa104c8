// GetBootFileBuffer over a fuzzed "HDDP" value and a fuzzed option path, on
// a host platform with a GPT disk of two partitions, each holding the
// removable-media boot file, and a USB stick. "HDDP" is a non-volatile
// variable that anyone with runtime access could have written, so any bytes
// may be in it. Whatever they are: no crash, no read past the value, no
// leak, no defect; a value the expansion wrote is a valid device path
// filling its whole value with at most HDDP_MAX_INSTANCES instances; a file
// that is found is the one on the disk, and its expanded path is valid.
//
// Input: [n, 16-bit little-endian][n bytes of "HDDP" (none when n is 0)]
// [the option path]. The
// option path is used as it is when it is a valid device path filling the
// rest (a boot option's path has been checked when it was read); otherwise
// the short form HD() of partition 1 or 2 (by the parity of n) followed by
// the boot file is expanded.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devices/path_expansion.h"
#include "fuzz/fuzz_host.h"
#include "hostsim/text/device_path_text.h"
#include "hostsim/pi/dxe_services.h"
#include "hostsim/scenario/host_platform.h"
#include "hostsim/core/pool.h"
#include "hostsim/core/variables.h"
#include "services/connect.h"
#include "services/startup_state.h"
#include "support/device_path_lib.h"
#include "support/pool.h"

namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kBootFile = {0x4D, 0x5A, 0x90, 0x00, 0x03};

nlohmann::json Description() {
  return nlohmann::json::parse(R"json({
    "devices": [
      {"kind": "disk", "path": "PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x0,0xFFFF,0x0)", "blocks": 8192,
       "partitions": [
         {"size": 2048, "files": {"EFI/BOOT/BOOTX64.EFI": "4D5A900003"}},
         {"size": 2048, "files": {"EFI/BOOT/BOOTX64.EFI": "4D5A900003"}}]},
      {"kind": "file_system", "path": "PciRoot(0x0)/Pci(0x14,0x0)/USB(3,0)",
       "files": {"EFI/BOOT/BOOTX64.EFI": "4D5A900003"}}
    ]})json");
}

Bytes PathOf(const std::string &text) {
  std::string error;
  auto path = hostsim::DevicePathFromText(text, &error);
  Trap(path.has_value());
  return *path;
}

void Prepare(hostsim::HostPlatform &host) {
  SetDxeServices(host.Get().Get<hostsim::DxeServices>().Table());
  // Everything is connected once, so that what an input connects again
  // costs no lasting allocation.
  (void)ConnectAllControllers();
}
using Host = fuzz::Host<&Description, &Prepare>;

const EFI_DEVICE_PATH_PROTOCOL *AsPath(const Bytes &bytes) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(bytes.data());
}

size_t Instances(const Bytes &path) {
  size_t count = 1;
  for (size_t at = 0; at + 4 <= path.size();) {
    const uint16_t length = static_cast<uint16_t>(path[at + 2] | path[at + 3] << 8);
    if (path[at] == 0x7F && path[at + 1] == 0x01) ++count;
    at += length;
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  Host &host = Host::Get();
  SetDxeServices(host.Begin().Get<hostsim::DxeServices>().Table());
  hostsim::VariableStore &store = host.P().Get<hostsim::Variables>().Store();
  const size_t n = static_cast<size_t>(data[0] | data[1] << 8);
  const size_t hddp_size = n < size - 2 ? n : size - 2;
  store.Erase(HDDP_VARIABLE_NAME, gHddpVariableGuid);
  if (hddp_size != 0) {
    store.Put({HDDP_VARIABLE_NAME, gHddpVariableGuid, HDDP_VARIABLE_ATTRIBUTES, Bytes(data + 2, data + 2 + hddp_size)});
  }
  Bytes option(data + 2 + hddp_size, data + size);
  if (option.empty() || !DevicePathIsValid(AsPath(option), option.size()) ||
      DevicePathSize(AsPath(option)) != option.size()) {
    const char *partition = (n & 1) ? "HD(2,GPT,6E0B9F1A-2C4D-4E5F-8011-223344556602,0x1000,0x800)"
                                    : "HD(1,GPT,6E0B9F1A-2C4D-4E5F-8011-223344556601,0x800,0x800)";
    option = PathOf(std::string(partition) + "/\\EFI\\BOOT\\BOOTX64.EFI");
  }
  auto *path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(PoolAllocCopy(option.size(), option.data()));
  Trap(path != nullptr);
  UINTN file_size = 0;
  VOID *file = GetBootFileBuffer(&path, &file_size);
  if (file != nullptr) {
    Trap(path != nullptr && DevicePathIsValid(path, 0));
    Trap(Bytes(static_cast<uint8_t *>(file), static_cast<uint8_t *>(file) + file_size) == kBootFile);
    PoolFree(file);
  } else {
    Trap(path == nullptr && file_size == 0);
  }
  if (path != nullptr) PoolFree(path);

  // What the driver wrote; a value it left alone is the input's business.
  const hostsim::VariableRecord *hddp = store.Find(HDDP_VARIABLE_NAME, gHddpVariableGuid);
  if (hddp != nullptr && hddp->data != Bytes(data + 2, data + 2 + hddp_size)) {
    Trap(DevicePathIsValid(AsPath(hddp->data), hddp->data.size()));
    Trap(DevicePathSize(AsPath(hddp->data)) == hddp->data.size());
    Trap(Instances(hddp->data) <= HDDP_MAX_INSTANCES);
  }
  store.Erase(HDDP_VARIABLE_NAME, gHddpVariableGuid);
  host.End();
  return 0;
}
