// LocateNtfsVolumeRecord and the label search over fuzzed boot sectors and
// records. Whatever the input: no crash and no read outside it; a record
// that is found lies on the medium (at most its last block) and is at most
// 4 MiB; the label search never reads past the bytes it is given.
//
// Input: the medium's last block (8 bytes, little-endian), the partition
// start (8 bytes), a 512-byte boot sector, then the record bytes searched
// for the label.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/protocols/block_io.h"
#include "recovery/mbr_recovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 16 + 512) return 0;
  EFI_BLOCK_IO_MEDIA media{};
  media.BlockSize = 512;
  std::memcpy(&media.LastBlock, data, 8);
  uint64_t start = 0;
  std::memcpy(&start, data + 8, 8);
  EFI_BLOCK_IO_PROTOCOL block_io{};
  block_io.Media = &media;
  // Copies of exactly their size, so that a read past them is reported.
  std::vector<uint8_t> sector(data + 16, data + 16 + 512);
  EFI_LBA block = 0;
  UINTN record_size = 0;
  const EFI_STATUS status = LocateNtfsVolumeRecord(&block_io, sector.data(), start, &block, &record_size);
  if (!EFI_ERROR(status)) {
    if (block > media.LastBlock || record_size == 0 || record_size > 0x400000) std::abort();
  } else if (block != 0 || record_size != 0) {
    std::abort();
  }
  std::vector<uint8_t> record(data + 16 + 512, data + size);
  (void)ContainsRecoveryLabel(record.empty() ? nullptr : record.data(), record.size());
  return 0;
}
