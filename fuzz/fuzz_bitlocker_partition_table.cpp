// The BitLocker test over arbitrary disk contents: whatever the master boot
// record says, only blocks of the medium are read, whole blocks at a time,
// every pool block is returned, and a TRUE answer names a block that does
// carry the BitLocker mark (block 0 or the start of a partition entry).
//
// Input: one flag byte, then the medium. Flag bits 0-1 pick the block size
// (512, 1024, 2048, 4096); bit 2 makes the medium answer every read with a
// device error; bits 3-4 refuse the first, second or third pool allocation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "boot_manager/bitlocker.h"
#include "fuzz/fuzz_firmware.h"
#include "platform/protocols/block_io.h"

namespace {

struct Medium {
  EFI_BLOCK_IO_PROTOCOL protocol;  // first: the interface pointer is the medium's address
  EFI_BLOCK_IO_MEDIA media;
  const std::vector<uint8_t> *bytes;
  bool failing;
};

EFI_STATUS EFIAPI ReadBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN Size, VOID *Buffer) {
  Medium *medium = reinterpret_cast<Medium *>(This);
  const EFI_BLOCK_IO_MEDIA &m = medium->media;
  if (MediaId != m.MediaId || Buffer == nullptr) std::abort();
  // Whole blocks on the medium only: the positions came from the disk and
  // must have been checked before the read.
  if (Size == 0 || Size % m.BlockSize != 0 || Lba > m.LastBlock || Size / m.BlockSize > m.LastBlock - Lba + 1) {
    std::abort();
  }
  if (medium->failing) return EFI_DEVICE_ERROR;
  std::memcpy(Buffer, medium->bytes->data() + Lba * m.BlockSize, Size);
  return EFI_SUCCESS;
}

bool MarkedAt(const std::vector<uint8_t> &disk, uint32_t block_size, uint64_t blocks, uint64_t lba) {
  return lba < blocks && IsBitLockerBootSector(disk.data() + lba * block_size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  fuzz::Firmware &firmware = fuzz::Firmware::Get();
  static constexpr uint32_t kBlockSizes[4] = {512, 1024, 2048, 4096};
  const uint8_t flags = data[0];
  const uint32_t block_size = kBlockSizes[flags & 3];
  const uint64_t blocks = (size - 1) / block_size;
  if (blocks == 0) return 0;
  // An exact-size heap copy, so that a read one byte past the medium is caught.
  const std::vector<uint8_t> disk(data + 1, data + 1 + blocks * block_size);

  Medium medium{};
  medium.protocol.Revision = 0x00010000;
  medium.protocol.Media = &medium.media;
  medium.protocol.ReadBlocks = &ReadBlocks;
  medium.media.MediaId = 3;
  medium.media.MediaPresent = TRUE;
  medium.media.BlockSize = block_size;
  medium.media.LastBlock = blocks - 1;
  medium.bytes = &disk;
  medium.failing = (flags & 4) != 0;
  firmware.FailAllocation((flags >> 3) & 3);

  const BOOLEAN found = PartitionTableHasBitLocker(&medium.protocol);
  firmware.EndInput();

  if (found) {
    if (medium.failing) std::abort();
    bool marked = MarkedAt(disk, block_size, blocks, 0);
    for (int i = 0; i < 4; ++i) {
      uint32_t start;
      std::memcpy(&start, disk.data() + 446 + 8 + 16 * i, sizeof start);
      marked = marked || MarkedAt(disk, block_size, blocks, start);
    }
    if (!marked) std::abort();
  }
  return 0;
}
