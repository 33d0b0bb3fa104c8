// The option ROM qualification over arbitrary images: it never reads past
// the image (an exact-size heap copy, so ASan sees the first byte beyond),
// and a qualifying image has the signature, a PC-AT data structure inside
// the image for the vendor, and the device ID in the structure or in a
// terminated list inside the image.
//
// Input: four bytes of vendor and device ID, then the image.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "amt/hooks.h"

namespace {
uint16_t Read16(const std::vector<uint8_t> &b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4) return 0;
  const uint16_t vendor = static_cast<uint16_t>(data[0] | (data[1] << 8));
  const uint16_t device = static_cast<uint16_t>(data[2] | (data[3] << 8));
  std::vector<uint8_t> image(data + 4, data + size);
  const BOOLEAN served = OptionRomServesDevice(image.empty() ? nullptr : image.data(), image.size(), vendor, device);
  if (!served) return 0;
  if (image.size() < 0x1A || Read16(image, 0) != 0xAA55) std::abort();
  const size_t pcir = Read16(image, 0x18);
  if (pcir + 0x15 > image.size()) std::abort();
  if (image[pcir + 0x14] != 0 || Read16(image, pcir + 4) != vendor) std::abort();
  if (Read16(image, pcir + 6) == device) return 0;
  if (image[pcir + 0x0C] < 3) std::abort();
  const size_t list = Read16(image, pcir + 8);
  if (list == 0) std::abort();
  for (size_t at = pcir + list;; at += 2) {
    if (at + 2 > image.size()) std::abort();
    const uint16_t id = Read16(image, at);
    if (id == 0) std::abort();
    if (id == device) return 0;
  }
}
