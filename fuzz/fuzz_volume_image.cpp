// The host platform's reader of firmware volume images (amtboot-sim --fv)
// over arbitrary files: it must never read outside the file, and every file
// it returns must lie inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "hostsim/pi/volume_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // An exact-size heap copy, so that a read one byte past the end is caught.
  std::vector<uint8_t> volume(data, data + size);
  std::string why;
  auto files = hostsim::ReadVolumeImage(volume.data(), volume.size(), &why);
  if (!files) {
    if (why.empty()) std::abort();
    return 0;
  }
  size_t bytes = 0;
  for (const auto &file : *files) {
    bytes += file.raw.size();
    for (const auto &section : file.sections) bytes += section.data.size();
  }
  if (bytes > volume.size()) std::abort();
  return 0;
}
