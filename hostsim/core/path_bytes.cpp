/*
 * Builds and measures UEFI device paths held as raw bytes. Each node starts with a type, a subtype
 * and a little-endian 16-bit length that counts the header too; Size walks these lengths, and
 * Append relies on it to find where the end node must be cut off.
 */
#include "hostsim/core/path_bytes.h"

#include <cstring>
#include <stdexcept>

#include "platform/device_path.h"

namespace hostsim {

namespace path_bytes {

std::vector<uint8_t> Node(uint8_t type, uint8_t subtype, const void *payload, size_t payload_size) {
  size_t length = sizeof(EFI_DEVICE_PATH_PROTOCOL) + payload_size;
  if (length > 0xFFFF) throw std::invalid_argument("device path node too long");
  std::vector<uint8_t> node(length);
  node[0] = type;
  node[1] = subtype;
  // With a 300-byte payload the length is 304 (0x0130), stored as 0x30, 0x01.
  node[2] = static_cast<uint8_t>(length & 0xFF);
  node[3] = static_cast<uint8_t>(length >> 8);
  if (payload_size != 0) std::memcpy(node.data() + 4, payload, payload_size);
  return node;
}

std::vector<uint8_t> End() { return {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0}; }

size_t Size(const void *path, size_t max_size) {
  const uint8_t *p = static_cast<const uint8_t *>(path);
  size_t offset = 0;
  while (p != nullptr && offset + 4 <= max_size) {
    size_t length = static_cast<size_t>(p[offset + 2]) | (static_cast<size_t>(p[offset + 3]) << 8);
    // A length below 4 cannot cover the header, and 0 would keep the walk in place forever.
    if (length < 4 || offset + length > max_size) return 0;
    if (p[offset] == END_DEVICE_PATH_TYPE && p[offset + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE)
      return length == 4 ? offset + 4 : 0;
    offset += length;
  }
  return 0;
}

std::vector<uint8_t> Append(const std::vector<uint8_t> &path, const std::vector<uint8_t> &node) {
  // A 16-byte path plus an 8-byte node gives 12 + 8 + 4 = 24 bytes. An empty or malformed path
  // measures 0 and contributes nothing.
  size_t size = Size(path.data(), path.size());
  std::vector<uint8_t> out(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(size >= 4 ? size - 4 : 0));
  out.insert(out.end(), node.begin(), node.end());
  std::vector<uint8_t> end = End();
  out.insert(out.end(), end.begin(), end.end());
  return out;
}

}  // namespace path_bytes

}  // namespace hostsim
