// The FAT driver over arbitrary volume bytes: whatever the boot sector, the
// FAT and the directories say, it reads only bytes of the medium, ends every
// listing and every read (no loop), and what it lists stays inside its
// limits. Each input is opened, listed (eight directories deep) and read.
//
// Input: a sparse image of a 48 MiB medium, as records of a 32-bit sector
// number (little-endian) and that 512-byte sector; sectors not given are
// zero, a sector given twice takes the last. The seeds (made at test time by
// scripts/make_media.sh into media/fuzz/fat_volume/ from the volumes
// mkfs.vfat and mtools built) are the non-zero sectors of a FAT12, a FAT16
// and a FAT32 volume.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "hostsim/storage/fat_driver.h"

namespace {

constexpr uint64_t kMediumBytes = 48ull << 20;
constexpr size_t kSector = 512;

void Visit(hostsim::FileTree &tree, hostsim::FileTree::Node &dir, int depth) {
  tree.Load(dir);
  if (dir.children.size() > 65536) std::abort();  // a FAT directory has no more entries than this
  std::vector<uint8_t> buffer(4096);
  for (auto &child : dir.children) {
    if (child->corrupt) continue;
    if (child->directory) {
      if (depth < 8) Visit(tree, *child, depth + 1);
      continue;
    }
    uint64_t size = tree.SizeOf(*child);
    // The first megabyte of a file a page at a time, then its last page from an odd offset.
    for (uint64_t offset = 0; offset < size && offset < (1u << 20);) {
      size_t n = tree.ReadData(*child, offset, buffer.size(), buffer.data());
      if (n == 0 || n > buffer.size()) std::abort();  // a read below the size gives bytes, never more than asked
      offset += n;
    }
    if (size > buffer.size()) tree.ReadData(*child, size - buffer.size() + 1, buffer.size(), buffer.data());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::map<uint32_t, const uint8_t *> sectors;
  for (size_t at = 0; at + 4 + kSector <= size; at += 4 + kSector) {
    uint32_t number;
    std::memcpy(&number, data + at, 4);
    if (number < kMediumBytes / kSector) sectors[number] = data + at + 4;
  }
  hostsim::FatMedium medium;
  medium.size = kMediumBytes;
  medium.read = [&sectors](uint64_t offset, uint64_t count, uint8_t *out) {
    if (count == 0 || offset > kMediumBytes || count > kMediumBytes - offset) std::abort();  // off the medium
    std::memset(out, 0, count);
    for (auto it = sectors.lower_bound(static_cast<uint32_t>(offset / kSector));
         it != sectors.end() && uint64_t{it->first} * kSector < offset + count; ++it) {
      uint64_t start = uint64_t{it->first} * kSector;
      uint64_t from = start < offset ? offset - start : 0;
      uint64_t to = std::min<uint64_t>(kSector, offset + count - start);
      std::memcpy(out + (start + from - offset), it->second + from, to - from);
    }
    return true;
  };
  std::shared_ptr<hostsim::FileTree> tree = hostsim::OpenFatVolume(std::move(medium));
  if (!tree) return 0;
  if (!tree->ReadOnly()) std::abort();
  Visit(*tree, *tree->Root(), 0);
  return 0;
}
