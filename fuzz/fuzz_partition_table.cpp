// The partition table reader over arbitrary disk images: whatever the MBR,
// EBR chain, GPT headers and entries or El Torito catalog say, it reads only
// blocks of the medium and every partition it reports lies on the medium.
//
// Input: one flag byte, then the image. Flag bits 0-1 pick the block size
// (512, 2048, 4096, 512); bit 2 recomputes the CRCs of both GPT headers
// first, so that the checks behind the CRCs are reached as well.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hostsim/storage/partition_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  static constexpr uint32_t kBlockSizes[4] = {512, 2048, 4096, 512};
  const uint8_t flags = data[0];
  const uint32_t block_size = kBlockSizes[flags & 3];
  const size_t blocks = (size - 1) / block_size;
  if (blocks == 0) return 0;
  // An exact-size heap copy, so that a read one byte past the medium is caught.
  std::vector<uint8_t> disk(data + 1, data + 1 + blocks * block_size);
  if (flags & 4) {
    hostsim::RefreshGptCrcs(disk, block_size, 1);
    hostsim::RefreshGptCrcs(disk, block_size, blocks - 1);
  }

  hostsim::PartitionMedium medium;
  medium.block_size = block_size;
  medium.last_block = blocks - 1;
  medium.read = [&disk, block_size, blocks](uint64_t lba, uint64_t count, uint8_t *out) {
    if (count == 0 || lba >= blocks || count > blocks - lba) std::abort();  // asked for blocks off the medium
    std::memcpy(out, disk.data() + lba * block_size, count * block_size);
    return true;
  };
  for (const hostsim::PartitionEntry &p : hostsim::FindPartitions(medium)) {
    if (p.size == 0 || p.start > medium.last_block || p.size - 1 > medium.last_block - p.start) std::abort();
    std::vector<uint8_t> node = hostsim::PartitionNode(p);
    if (node.size() < 4) std::abort();
  }
  return 0;
}
