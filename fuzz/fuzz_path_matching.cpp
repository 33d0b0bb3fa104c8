// AllNodesOccurIn and DiskPathMatches over two fuzzed paths (split at a
// fuzzed point). A path that fails the bounded check is passed as null, as a
// careful caller does with a path from a variable. The answers are checked
// against the pairing done the plain way (each node of the first path takes
// the first unpaired equal node of the second) and against each other.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_firmware.h"
#include "services/connect.h"
#include "support/device_path_lib.h"

using fuzz::Check;
using fuzz::ExactBuffer;

namespace {

std::vector<const EFI_DEVICE_PATH_PROTOCOL *> Nodes(const EFI_DEVICE_PATH_PROTOCOL *path) {
  std::vector<const EFI_DEVICE_PATH_PROTOCOL *> nodes;
  for (const EFI_DEVICE_PATH_PROTOCOL *n = path; !IsDevicePathEndType(n); n = NextDevicePathNode(n)) nodes.push_back(n);
  return nodes;
}

bool Same(const EFI_DEVICE_PATH_PROTOCOL *a, const EFI_DEVICE_PATH_PROTOCOL *b) {
  return DevicePathNodeLength(a) == DevicePathNodeLength(b) && std::memcmp(a, b, DevicePathNodeLength(a)) == 0;
}

bool PlainPairing(const EFI_DEVICE_PATH_PROTOCOL *a, const EFI_DEVICE_PATH_PROTOCOL *b) {
  std::vector<const EFI_DEVICE_PATH_PROTOCOL *> na = Nodes(a);
  std::vector<const EFI_DEVICE_PATH_PROTOCOL *> nb = Nodes(b);
  if (na.size() > nb.size()) return false;
  std::vector<bool> paired(nb.size(), false);
  for (const EFI_DEVICE_PATH_PROTOCOL *node : na) {
    size_t k = 0;
    while (k < nb.size() && (paired[k] || !Same(node, nb[k]))) ++k;
    if (k == nb.size()) return false;
    paired[k] = true;
  }
  return true;
}

bool HasShortPciNode(const EFI_DEVICE_PATH_PROTOCOL *path) {
  for (const EFI_DEVICE_PATH_PROTOCOL *n : Nodes(path))
    if (n->Type == HARDWARE_DEVICE_PATH && n->SubType == HW_PCI_DP && DevicePathNodeLength(n) < sizeof(PCI_DEVICE_PATH))
      return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Firmware &firmware = fuzz::Firmware::Get();
  if (size < 3) return 0;
  const size_t split = (data[0] | (size_t(data[1]) << 8)) % (size - 1);
  ExactBuffer a_bytes(data + 2, split);
  ExactBuffer b_bytes(data + 2 + split, size - 2 - split);
  const EFI_DEVICE_PATH_PROTOCOL *a = split != 0 && DevicePathIsValid(a_bytes.Path(), split) ? a_bytes.Path() : nullptr;
  const EFI_DEVICE_PATH_PROTOCOL *b =
      b_bytes.Size() != 0 && DevicePathIsValid(b_bytes.Path(), b_bytes.Size()) ? b_bytes.Path() : nullptr;

  const BOOLEAN occurs = AllNodesOccurIn(a, b);
  const BOOLEAN matches = DiskPathMatches(a, b);
  if (a == nullptr || b == nullptr) {
    Check(!occurs && !matches);
  } else {
    Check((occurs != FALSE) == PlainPairing(a, b));
    Check(!matches || occurs);
    if (occurs && Nodes(a).size() == Nodes(b).size()) Check(AllNodesOccurIn(b, a));
    Check(AllNodesOccurIn(a, a));
    // A disk path names its own disk unless it is empty or carries a PCI
    // node too short to compare.
    Check((DiskPathMatches(a, a) != FALSE) == (!IsDevicePathEndType(a) && !HasShortPciNode(a)));
  }
  firmware.EndInput();
  return 0;
}
