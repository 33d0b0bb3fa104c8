// Device path text, both ways, over arbitrary input.
//
// The first byte picks the direction. Binary: the remaining bytes are a
// device path of exactly that size in a heap block of that size, so any read
// past it trips AddressSanitizer; when the text has no invalid marker it must
// parse back to the same bytes up to the end node. Text: the remaining bytes
// are a text; when it parses, printing and parsing the result again must give
// the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "hostsim/text/device_path_text.h"

namespace {

// The size of the well-formed path at the start of `p`, end node included.
size_t WellFormedSize(const uint8_t *p, size_t size) {
  size_t off = 0;
  while (size - off >= 4) {
    size_t len = p[off + 2] | p[off + 3] << 8;
    if (len < 4 || len > size - off) return 0;
    if (p[off] == 0x7F && p[off + 1] == 0xFF) return len == 4 ? off + 4 : 0;
    off += len;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  bool binary = (data[0] & 1) == 0;
  ++data;
  --size;
  if (binary) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[size == 0 ? 1 : size]);
    if (size != 0) std::memcpy(exact.get(), data, size);
    std::string text = hostsim::DevicePathToText(exact.get(), size);
    if (size >= 4) (void)hostsim::DevicePathNodeToText(exact.get(), size);
    if (text.find("<invalid node") == std::string::npos) {
      size_t well_formed = WellFormedSize(exact.get(), size);
      if (well_formed == 0) abort();  // printed as valid but is not
      std::string error;
      auto back = hostsim::DevicePathFromText(text, &error);
      if (!back || back->size() != well_formed || std::memcmp(back->data(), exact.get(), well_formed) != 0) abort();
    }
    return 0;
  }
  std::string_view text(reinterpret_cast<const char *>(data), size);
  std::string error;
  auto bytes = hostsim::DevicePathFromText(text, &error);
  if (!bytes) {
    if (error.empty()) abort();  // every refusal says why
    return 0;
  }
  std::string printed = hostsim::DevicePathToText(bytes->data(), bytes->size());
  auto again = hostsim::DevicePathFromText(printed, &error);
  if (!again || *again != *bytes) abort();
  return 0;
}
