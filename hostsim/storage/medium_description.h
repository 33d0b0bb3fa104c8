// A medium as a disk and a USB stick alike are described: its blocks,
// whether it is removable or read-only, and what it holds (bytes made in
// memory, FAT volumes written over them, or an image file), together with
// the one reader of the scenario members that describe it.
//
// The members a medium takes (docs/scenario-format.md): "block_size" (a power
// of two, at least 512), "blocks" (default 8192), "removable", "read_only",
// "scheme" (gpt, the default with partitions, mbr or none), "guid" (GPT disk
// GUID), "signature" (MBR), "partitions" (each "start", "size", and on GPT
// "type", "guid", "name", on MBR "os_type", "bootable"; each with its own
// "files"/"host_dir"), whole-medium "files"/"host_dir", or an "image".
// A memory-backed medium holds at most 1 GiB.
#ifndef AMTBOOT_HOSTSIM_STORAGE_MEDIUM_DESCRIPTION_H
#define AMTBOOT_HOSTSIM_STORAGE_MEDIUM_DESCRIPTION_H

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "hostsim/config/build_context.h"
#include "hostsim/storage/fat_image.h"
#include "platform/efi_types.h"

namespace hostsim {

struct MediumDescription {
  uint32_t block_size = 512;
  uint64_t blocks = 0;            // 0: taken from `contents`
  std::vector<uint8_t> contents;  // the first bytes of the medium (rest zero)
  // When set, the medium is this file, read as needed and never written
  // (`contents` and `volumes` unused); only a disk takes one.
  std::string image_file;
  bool removable = false;
  bool read_only = false;
  // FAT volumes made of file trees and written into the medium (over
  // `contents`) when its device is built; a volume never grows the medium.
  std::vector<ScenarioVolume> volumes;
};

// What sets one kind of medium apart in a description.
struct MediumKind {
  const char *noun;      // "disk", "medium": in messages
  bool removable;        // when "removable" is not given
  // An image file is read whole when the platform is built (a whole number
  // of blocks, at most 1 GiB, its size giving the blocks) rather than kept
  // as `image_file`.
  bool image_read_whole;
  EFI_GUID disk_guid;       // GPT disk GUID when "guid" is not given
  uint32_t signature;       // MBR signature when "signature" is not given
  EFI_GUID partition_guid;  // GPT unique GUIDs when not given: the last byte is the partition's number
};

// Reads the medium members of `n` (refusing any other key than those and
// `own_keys`, the members of the device around it). With `build` false only
// checks (no image is read, no partition table made); with it, `contents`
// holds the partition table. Fails the description (ScenarioInvalid) where
// no drive could hold such a medium.
MediumDescription ParseMedium(const Node &n, const BuildContext &context, const MediumKind &kind, bool build,
                              std::initializer_list<const char *> own_keys);

}  // namespace hostsim

#endif
