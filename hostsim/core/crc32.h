// The CRC-32 of IEEE 802.3 (reflected, polynomial 0xEDB88320), as the boot
// services' CalculateCrc32, the table headers and GPT use it; computed by
// zlib.
#ifndef AMTBOOT_HOSTSIM_CORE_CRC32_H
#define AMTBOOT_HOSTSIM_CORE_CRC32_H

#include <cstddef>
#include <cstdint>

namespace hostsim {

uint32_t Crc32(const void *data, size_t size);

}  // namespace hostsim

#endif
