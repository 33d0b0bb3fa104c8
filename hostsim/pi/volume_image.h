// Reads a firmware volume as a file holds it (the FFS2 file system of the PI
// Specification, as tools/make_fv.py and platform build tools write it) into
// the files of the firmware volume model: `amtboot-sim run --fv FILE` takes
// the driver from the very volume that integrators put into their flash.
//
// The bytes come from outside: every field is read after its offset is
// checked. Refused, with the reason: a header shorter than its fields, no
// "_FVH" signature, another file system, a FvLength past the file, a header
// length outside the volume or odd, a header checksum that does not sum to
// 0; a file header past the volume, a file size below its header or past
// the volume, a file header checksum that does not sum to 0, a large file
// (the FFS3 form, not read). Files are 8-byte aligned; the walk ends at
// erased bytes (free space). Pad files and files whose state is not
// "data valid" (or that are deleted) are left out. A file's sections are
// read as FindSection walks them: a malformed section ends the list.
#ifndef AMTBOOT_HOSTSIM_PI_VOLUME_IMAGE_H
#define AMTBOOT_HOSTSIM_PI_VOLUME_IMAGE_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hostsim/pi/firmware_volume.h"

namespace hostsim {

std::optional<std::vector<FirmwareVolume::File>> ReadVolumeImage(const uint8_t *data, size_t size, std::string *why);

// One FFS file on its own (an .ffs, as a volume would hold it with erase
// polarity 1), with the checks above; refused too when it is not a valid
// file or when its size is not the size of the data.
std::optional<FirmwareVolume::File> ReadFfsFile(const uint8_t *data, size_t size, std::string *why);

}  // namespace hostsim

#endif
