// The firmware volume section walk over arbitrary file bodies: a section it
// finds lies wholly inside the body, and it never reads past the body.
//
// Input: one byte of section type, one byte of instance, then the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "hostsim/pi/firmware_volume.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  // An exact-size heap copy, so that a read one byte past the end is caught.
  std::vector<uint8_t> body(data + 2, data + size);
  auto found = hostsim::FindSection(body.data(), body.size(), data[0], data[1]);
  if (found) {
    if (found->offset < 4 || found->offset > body.size() || found->size > body.size() - found->offset) std::abort();
    if (data[0] != EFI_SECTION_ALL && found->type != data[0]) std::abort();
  }
  return 0;
}
