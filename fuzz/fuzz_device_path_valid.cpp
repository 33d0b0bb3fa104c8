// DevicePathIsValid and DevicePathSize over arbitrary bytes, then the other
// walkers over every path that passed the bounded check: none may read past
// the buffer, and their results must agree with the measured size.
#include <cstdint>
#include <cstring>

#include "fuzz_firmware.h"
#include "support/device_path_lib.h"
#include "support/pool.h"

using fuzz::Check;
using fuzz::ExactBuffer;

namespace {

bool Inside(const void *node, const EFI_DEVICE_PATH_PROTOCOL *path, UINTN size) {
  const uint8_t *p = static_cast<const uint8_t *>(node);
  const uint8_t *base = reinterpret_cast<const uint8_t *>(path);
  return p >= base && p < base + size;
}

// Whether a valid path holds more than one instance: a type 0x7F node
// before its final end node.
bool HasSeparator(const EFI_DEVICE_PATH_PROTOCOL *path) {
  for (const EFI_DEVICE_PATH_PROTOCOL *n = path; !IsDevicePathEnd(n); n = NextDevicePathNode(n)) {
    if (IsDevicePathEndType(n)) return true;
  }
  return false;
}

void ExerciseValidPath(const EFI_DEVICE_PATH_PROTOCOL *path, UINTN size) {
  Check(DevicePathIsValid(path, size) && !DevicePathIsValid(path, size - 1));

  EFI_DEVICE_PATH_PROTOCOL *copy = DevicePathDuplicate(path);
  Check(copy != nullptr && DevicePathsEqual(copy, path));

  EFI_DEVICE_PATH_PROTOCOL *twice = DevicePathAppend(path, copy);
  Check(twice != nullptr && DevicePathSize(twice) == 2 * size - END_DEVICE_PATH_LENGTH);
  EFI_DEVICE_PATH_PROTOCOL *pair = DevicePathAppendInstance(path, copy);
  Check(pair != nullptr && DevicePathSize(pair) == 2 * size);
  Check(InstanceIsPresent(pair, path) == !HasSeparator(path));

  const SATA_DEVICE_PATH *sata = nullptr;
  if (DevicePathFindSataNode(path, &sata)) Check(Inside(sata, path, size - END_DEVICE_PATH_LENGTH));
  const NVME_NAMESPACE_DEVICE_PATH *nvme = nullptr;
  if (DevicePathFindNvmeNode(path, &nvme)) Check(Inside(nvme, path, size - END_DEVICE_PATH_LENGTH));
  Check(DevicePathHasUsbNode(path) == DevicePathHasUsbNode(twice));

  PoolFree(pair);
  PoolFree(twice);
  PoolFree(copy);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Firmware &firmware = fuzz::Firmware::Get();
  if (size == 0) return 0;  // a limit of 0 would mean no limit

  ExactBuffer whole(data, size);
  const BOOLEAN valid = DevicePathIsValid(whole.Path(), size);
  if (valid) {
    const UINTN measured = DevicePathSize(whole.Path());
    Check(measured >= END_DEVICE_PATH_LENGTH && measured <= size);
    ExerciseValidPath(whole.Path(), measured);
  }

  // The bound holds for any limit: a prefix in its own exact buffer.
  const size_t half = size / 2;
  if (half != 0) {
    ExactBuffer prefix(data, half);
    if (DevicePathIsValid(prefix.Path(), half)) {
      Check(valid && DevicePathSize(prefix.Path()) == DevicePathSize(whole.Path()));
    }
  }
  firmware.EndInput();
  return 0;
}
