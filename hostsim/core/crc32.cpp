/*
 * Runs zlib's CRC over one whole buffer, starting from zero.
 */
#include "hostsim/core/crc32.h"

#include <zlib.h>

namespace hostsim {

uint32_t Crc32(const void *data, size_t size) {
  return static_cast<uint32_t>(crc32_z(0, static_cast<const Bytef *>(data), size));
}

}  // namespace hostsim
