// The host platform's DOS/PE header check over arbitrary files: it must
// never read outside the buffer, and what it accepts must be consistent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "hostsim/pe/pe_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // An exact-size heap copy, so that a read one byte past the end is caught.
  std::vector<uint8_t> file(data, data + size);
  hostsim::PeHeaderInfo info;
  const hostsim::PeHeaderError error = hostsim::CheckPeHeader(file.data(), file.size(), &info);
  if (error == hostsim::PeHeaderError::None) {
    if (info.magic != hostsim::kPeMagicPe32 && info.magic != hostsim::kPeMagicPe32Plus) std::abort();
    // Accepted: the headers up to the subsystem field lie inside the file.
    const uint64_t lfanew = static_cast<uint64_t>(file[0x3C]) | (static_cast<uint64_t>(file[0x3D]) << 8) |
                            (static_cast<uint64_t>(file[0x3E]) << 16) | (static_cast<uint64_t>(file[0x3F]) << 24);
    if (lfanew + 4 + 20 + 70 > file.size()) std::abort();
  }
  return 0;
}
