// FAT volume images made from a tree of files by the standard tools, so that
// a scenario's "files" and "host_dir" volumes are media bytes that the FAT
// driver reads like any other disk.
//
// The tree is written into a temporary folder, `mkfs.vfat` (dosfstools)
// formats an image file of the given size (FAT12, FAT16 or FAT32 as it
// chooses for that size, 512-byte sectors, a fixed volume ID) and `mcopy -s
// -m` (mtools) copies the files in with their modification times; the image's
// bytes are returned and the folder removed. The same files make the same
// bytes on every run (the tools' own times are fixed by SOURCE_DATE_EPOCH). Hidden links out of a host
// directory (see FileTree) are not copied.
#ifndef AMTBOOT_HOSTSIM_STORAGE_FAT_IMAGE_H
#define AMTBOOT_HOSTSIM_STORAGE_FAT_IMAGE_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hostsim/storage/file_system.h"

namespace hostsim {

// The image of a volume of `bytes` bytes (at least 64 KiB) holding `tree`'s
// files, labelled `label` (at most 11 characters). Throws
// std::runtime_error when the tools are missing or refuse (a volume too
// small for its files).
std::vector<uint8_t> MakeFatImage(FileTree &tree, uint64_t bytes, const std::string &label = "");

// A scenario volume on a medium: the FAT image of `tree` from block `start`
// over `blocks` blocks.
struct ScenarioVolume {
  uint64_t start = 0;
  uint64_t blocks = 0;
  std::shared_ptr<FileTree> tree;
};

// The blocks a scenario volume takes of a partition or medium of `blocks`
// blocks: all of them, up to 64 MiB (a larger medium holds a 64 MiB volume).
uint64_t ScenarioVolumeBlocks(uint32_t block_size, uint64_t blocks);

// Writes each volume's image into a medium's bytes (grown to the volume's
// end when shorter).
void WriteScenarioVolumes(std::vector<uint8_t> &medium, uint32_t block_size,
                          const std::vector<ScenarioVolume> &volumes);

}  // namespace hostsim

#endif
