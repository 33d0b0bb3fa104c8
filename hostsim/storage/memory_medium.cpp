/*
 * Keeps a medium's bytes in one vector and serves Block I/O from it. The constructor validates the
 * configuration, fills the vector and wires the protocol table to the media record beside it. The
 * read and write callbacks recover their object from the interface pointer and pass each request
 * through CheckBlockRequest before copying, as the copies have no range check of their own.
 * ScenarioMedium applies the same validation to a description beforehand.
 */
#include "hostsim/storage/memory_medium.h"

#include <cstring>
#include <stdexcept>

#include "hostsim/core/service_rules.h"
#include "hostsim/storage/block_device.h"

namespace hostsim {

void MemoryMedium::Validate(const Config &config) {
  // n & (n - 1) clears the lowest set bit, so only a power of two gives 0: 4096 & 4095 is 0, while
  // 1536 & 1535 is 1024.
  if (config.block_size < 512 || (config.block_size & (config.block_size - 1)))
    throw std::invalid_argument("the block size is a power of two, at least 512");
  // Also keeps LastBlock, which is blocks - 1, from wrapping around.
  if (config.blocks == 0) throw std::invalid_argument("the medium is empty");
  if (config.blocks * config.block_size > (uint64_t{1} << 30))
    throw std::invalid_argument("a memory medium holds at most 1 GiB");
  if (config.contents.size() > config.blocks * config.block_size)
    throw std::invalid_argument("contents larger than the medium");
}

MemoryMedium::MemoryMedium(Config config) {
  Validate(config);
  data_.assign(config.blocks * config.block_size, 0);
  if (!config.contents.empty()) std::memcpy(data_.data(), config.contents.data(), config.contents.size());
  EFI_BLOCK_IO_MEDIA &m = instance_.Media;
  m.MediaId = 1;
  m.RemovableMedia = config.removable;
  m.MediaPresent = config.present;
  m.ReadOnly = config.read_only;
  m.BlockSize = config.block_size;
  // LastBlock is inclusive: 2048 blocks give 2047.
  m.LastBlock = config.blocks - 1;
  m.LogicalBlocksPerPhysicalBlock = 1;
  EFI_BLOCK_IO_PROTOCOL &b = instance_.Protocol;
  b.Revision = EFI_BLOCK_IO_PROTOCOL_REVISION;
  // Points into this same object, so the medium must stay at one address while the interface is in
  // use.
  b.Media = &instance_.Media;
  b.Reset = &Reset;
  b.ReadBlocks = &ReadBlocks;
  b.WriteBlocks = &WriteBlocks;
  b.FlushBlocks = &FlushBlocks;
  instance_.Owner = this;
}

EFI_STATUS EFIAPI MemoryMedium::Reset(EFI_BLOCK_IO_PROTOCOL *, BOOLEAN) {
  CheckServiceCall(Service::BlockIo, "Reset");
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MemoryMedium::ReadBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                           VOID *Buffer) {
  CheckServiceCall(Service::BlockIo, "ReadBlocks");
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  MemoryMedium *owner = reinterpret_cast<Instance *>(This)->Owner;
  EFI_STATUS status = CheckBlockRequest(owner->instance_.Media, MediaId, Lba, BufferSize, Buffer);
  if (EFI_ERROR(status)) return status;
  // Block 3 of a 512-byte medium starts at byte 1536.
  if (BufferSize != 0) std::memcpy(Buffer, owner->data_.data() + Lba * This->Media->BlockSize, BufferSize);
  // Counts successful reads only, zero-length ones included.
  ++owner->reads_;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MemoryMedium::WriteBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                            VOID *Buffer) {
  CheckServiceCall(Service::BlockIo, "WriteBlocks");
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  MemoryMedium *owner = reinterpret_cast<Instance *>(This)->Owner;
  EFI_STATUS status = CheckBlockRequest(owner->instance_.Media, MediaId, Lba, BufferSize, Buffer);
  if (EFI_ERROR(status)) return status;
  // Tested after the request itself, so a malformed write to a read-only medium gets its own error
  // instead of EFI_WRITE_PROTECTED.
  if (This->Media->ReadOnly) return EFI_WRITE_PROTECTED;
  if (BufferSize != 0) std::memcpy(owner->data_.data() + Lba * This->Media->BlockSize, Buffer, BufferSize);
  return EFI_SUCCESS;
}

// Writes go straight into data_, so there is nothing to flush and only the medium's presence
// matters.
EFI_STATUS EFIAPI MemoryMedium::FlushBlocks(EFI_BLOCK_IO_PROTOCOL *This) {
  CheckServiceCall(Service::BlockIo, "FlushBlocks");
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return This->Media->MediaPresent ? EFI_SUCCESS : EFI_NO_MEDIA;
}

MemoryMedium::Config ScenarioMedium(const Node &n, MemoryMedium::Config c) {
  c.block_size = static_cast<uint32_t>(n.Unsigned("block_size", c.block_size, 65536));
  // 1 << 21 blocks of 512 bytes are exactly 1 GiB; with 4096-byte blocks Validate already stops at
  // 262144.
  c.blocks = n.Unsigned("blocks", c.blocks, uint64_t{1} << 21);
  c.removable = n.Bool("removable", c.removable);
  c.read_only = n.Bool("read_only", c.read_only);
  c.present = n.Bool("media_present", c.present);
  try {
    // Contents come from the defaults, so a description that shrinks the medium below them fails
    // here, reported against its own node.
    MemoryMedium::Validate(c);
  } catch (const std::invalid_argument &e) {
    n.Fail(e.what());
  }
  return c;
}

}  // namespace hostsim
