#include "boot_manager/option_index.h"

#include "support/device_path_lib.h"

namespace {

constexpr UINT64 kFnvOffset = 0xCBF29CE484222325ull;
constexpr UINT64 kFnvPrime = 0x100000001B3ull;

UINT64 HashBytes(const VOID *Data, UINTN Size) {
  const UINT8 *bytes = (const UINT8 *)Data;
  UINT64 hash = kFnvOffset;
  // The product wraps modulo 2^64, which FNV-1a relies on.
  for (UINTN i = 0; i < Size; ++i) hash = (hash ^ bytes[i]) * kFnvPrime;
  return hash;
}

}  // namespace

UINT64 PathKey(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const UINTN size = DevicePathSize(Path);
  return size == 0 ? 0 : HashBytes(Path, size);
}

UINT64 NodeKey(const EFI_DEVICE_PATH_PROTOCOL *Node) { return HashBytes(Node, DevicePathNodeLength(Node)); }

UINT64 LastNodeKey(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  // Must come before the walk, whose only bound is an end node.
  if (DevicePathSize(Path) == 0) return 0;
  const EFI_DEVICE_PATH_PROTOCOL *last = nullptr;
  for (const EFI_DEVICE_PATH_PROTOCOL *node = Path; !IsDevicePathEndType(node); node = NextDevicePathNode(node)) {
    last = node;
  }
  // A path of just an end node gives 0, a key FindMovedDevice also looks up.
  return last != nullptr ? NodeKey(last) : 0;
}

UINT64 BytesKey(const VOID *Data, UINTN Size) { return HashBytes(Data, Data != nullptr ? Size : 0); }
