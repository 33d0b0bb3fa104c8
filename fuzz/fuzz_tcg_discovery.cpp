// The self-encrypting drive test over fuzzed TCG Level 0 discovery
// responses: ReadDiscoveryVerdict never reads past the bytes the drive
// transferred, refuses a response shorter than its header or than the
// length its header claims, and calls a drive locked only when the
// response reaches the locking feature's flags.
//
// Input: the response as transferred.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "recovery/locked_drive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<uint8_t> response(data, data + size);  // exactly its size
  BOOLEAN locked = FALSE;
  const BOOLEAN readable = ReadDiscoveryVerdict(response.empty() ? nullptr : response.data(), response.size(), &locked);
  if (readable) {
    if (size < 48) std::abort();
    const uint64_t claimed = ((uint64_t)data[0] << 24 | (uint64_t)data[1] << 16 | (uint64_t)data[2] << 8 | data[3]) + 4;
    if (claimed > size) std::abort();
    if (locked && (claimed <= 68 || (data[68] & 3) != 3 || (data[66] >> 4) != 1)) std::abort();
  }
  return 0;
}
