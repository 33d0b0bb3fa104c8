// RemoveMatchingInstances and InstanceIsPresent over two fuzzed paths (a
// multi-instance list and a single path, split at a fuzzed point). A path
// that fails the bounded check is passed as null, as a careful caller does.
// The result must be a valid list of instances taken from the first path,
// none of which matches the single path.
#include <cstdint>
#include <cstring>

#include "fuzz_firmware.h"
#include "support/device_path_lib.h"
#include "support/pool.h"

using fuzz::Check;
using fuzz::ExactBuffer;

namespace {

// The size of a path without its end node.
UINTN Body(const EFI_DEVICE_PATH_PROTOCOL *path) { return DevicePathSize(path) - END_DEVICE_PATH_LENGTH; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Firmware &firmware = fuzz::Firmware::Get();
  if (size < 3) return 0;
  const size_t split = (data[0] | (size_t(data[1]) << 8)) % (size - 1);
  ExactBuffer multi_bytes(data + 2, split);
  ExactBuffer single_bytes(data + 2 + split, size - 2 - split);
  const EFI_DEVICE_PATH_PROTOCOL *multi =
      split != 0 && DevicePathIsValid(multi_bytes.Path(), split) ? multi_bytes.Path() : nullptr;
  const EFI_DEVICE_PATH_PROTOCOL *single =
      single_bytes.Size() != 0 && DevicePathIsValid(single_bytes.Path(), single_bytes.Size()) ? single_bytes.Path()
                                                                                              : nullptr;

  const BOOLEAN present = InstanceIsPresent(multi, single);
  if (multi == nullptr || single == nullptr) Check(!present);
  EFI_DEVICE_PATH_PROTOCOL *rest = RemoveMatchingInstances(multi, single);
  if (multi == nullptr) Check(rest == nullptr);
  if (multi != nullptr && single == nullptr) Check(rest != nullptr);  // nothing to remove
  if (rest != nullptr) {
    Check(firmware.IsLive(rest) && DevicePathSize(rest) <= DevicePathSize(multi));
    Check(!InstanceIsPresent(rest, single));
    EFI_DEVICE_PATH_PROTOCOL *cursor = rest;
    while (cursor != nullptr) {
      EFI_DEVICE_PATH_PROTOCOL *instance = DevicePathNextInstance(&cursor, nullptr);
      Check(instance != nullptr && InstanceIsPresent(multi, instance));
      if (single != nullptr) {
        const UINTN l = Body(instance) < Body(single) ? Body(instance) : Body(single);
        Check(l != 0 && std::memcmp(instance, single, l) != 0);
      }
      PoolFree(instance);
    }
    PoolFree(rest);
  }

  // A single path taken from the list is always found, and removing it
  // removes at least that instance.
  if (multi != nullptr) {
    EFI_DEVICE_PATH_PROTOCOL *cursor = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(multi);
    EFI_DEVICE_PATH_PROTOCOL *first = DevicePathNextInstance(&cursor, nullptr);
    Check(first != nullptr && InstanceIsPresent(multi, first));
    EFI_DEVICE_PATH_PROTOCOL *without = RemoveMatchingInstances(multi, first);
    Check(!InstanceIsPresent(without, first));
    PoolFree(without);
    PoolFree(first);
  }
  firmware.EndInput();
  return 0;
}
