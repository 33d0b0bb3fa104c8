// Device paths as bytes: building them node by node and measuring them.
#ifndef AMTBOOT_HOSTSIM_CORE_PATH_BYTES_H
#define AMTBOOT_HOSTSIM_CORE_PATH_BYTES_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace hostsim {

// Device path building blocks for the models (a path is its bytes, ending
// with an end node).
namespace path_bytes {
// One node of the given type and subtype with `payload` after its header.
std::vector<uint8_t> Node(uint8_t type, uint8_t subtype, const void *payload, size_t payload_size);
// The end-of-path node.
std::vector<uint8_t> End();
// `path` without its final end node, followed by `node` and an end node.
std::vector<uint8_t> Append(const std::vector<uint8_t> &path, const std::vector<uint8_t> &node);
// The size of a path up to and including its first end-of-path node, or 0
// when no well-formed end node is reached within `max_size` bytes.
size_t Size(const void *path, size_t max_size);
}  // namespace path_bytes

}  // namespace hostsim

#endif
