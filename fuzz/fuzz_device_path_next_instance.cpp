// DevicePathNextInstance over every path that passes the bounded check: the
// instances it hands out must tile the source exactly, each a valid path of
// the reported size, and rebuilding them with DevicePathAppendInstance must
// give the source back when its separators are ordinary 4-byte
// end-of-instance nodes (any other type 0x7F node also ends an instance). The
// first byte, when odd, refuses one of the allocations to drive the failure
// path.
#include <cstdint>
#include <cstring>

#include "fuzz_firmware.h"
#include "support/device_path_lib.h"
#include "support/pool.h"

using fuzz::Check;
using fuzz::ExactBuffer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Firmware &firmware = fuzz::Firmware::Get();
  if (size < 2) return 0;
  const uint8_t control = data[0];
  ExactBuffer source(data + 1, size - 1);
  EFI_DEVICE_PATH_PROTOCOL *const path = source.Path();
  if (!DevicePathIsValid(path, source.Size())) return 0;
  const UINTN total = DevicePathSize(path);
  if (control & 1) firmware.FailAllocation(1 + (control >> 1) % 8);

  const uint8_t *const base = source.Data();
  EFI_DEVICE_PATH_PROTOCOL *cursor = path;
  EFI_DEVICE_PATH_PROTOCOL *rebuilt = nullptr;
  UINTN walked = 0;
  bool plain_separators = true;
  bool complete = true;
  while (cursor != nullptr) {
    EFI_DEVICE_PATH_PROTOCOL *const before = cursor;
    Check(reinterpret_cast<uint8_t *>(before) == base + walked);
    UINTN instance_size = 12345;
    EFI_DEVICE_PATH_PROTOCOL *instance = DevicePathNextInstance(&cursor, &instance_size);
    if (instance == nullptr) {  // refused allocation: nothing moved
      Check(cursor == before && instance_size == 0);
      complete = false;
      break;
    }
    Check(firmware.IsLive(instance) && DevicePathSize(instance) == instance_size);
    const UINTN body = instance_size - END_DEVICE_PATH_LENGTH;
    Check(std::memcmp(instance, base + walked, body) == 0);
    const auto *end = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(base + walked + body);
    const UINTN separator = DevicePathNodeLength(end);
    plain_separators = plain_separators && separator == END_DEVICE_PATH_LENGTH &&
                       (IsDevicePathEnd(end) || IsDevicePathEndInstance(end));
    walked += body + separator;
    Check(cursor == nullptr ? walked == total : reinterpret_cast<uint8_t *>(cursor) == base + walked);

    EFI_DEVICE_PATH_PROTOCOL *joined = DevicePathAppendInstance(rebuilt, instance);
    PoolFree(instance);
    if (joined == nullptr) {
      complete = false;
      break;
    }
    PoolFree(rebuilt);
    rebuilt = joined;
  }
  if (complete) {
    Check(walked == total);
    if (plain_separators) Check(DevicePathsEqual(rebuilt, path));
  }
  PoolFree(rebuilt);

  // The end of the walk: a null cursor gives null and size 0.
  UINTN size_after = 1;
  EFI_DEVICE_PATH_PROTOCOL *none = nullptr;
  Check(DevicePathNextInstance(&none, &size_after) == nullptr && size_after == 0);
  firmware.EndInput();
  return 0;
}
