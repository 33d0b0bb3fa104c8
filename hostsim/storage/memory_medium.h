// A Block I/O interface over a medium held in memory, for the controller
// models that publish Block I/O on the child handles they make (AHCI ports,
// NVMe namespaces). It follows the error rules of hostsim/storage/block_device.h
// (CheckBlockRequest there):
//   no medium                                   EFI_NO_MEDIA
//   MediaId not the current medium's            EFI_MEDIA_CHANGED
//   Buffer NULL                                 EFI_INVALID_PARAMETER
//   BufferSize not a multiple of the block size EFI_BAD_BUFFER_SIZE
//   a block past LastBlock                      EFI_INVALID_PARAMETER
//   WriteBlocks on a read-only medium           EFI_WRITE_PROTECTED
#ifndef AMTBOOT_HOSTSIM_STORAGE_MEMORY_MEDIUM_H
#define AMTBOOT_HOSTSIM_STORAGE_MEMORY_MEDIUM_H

#include <cstdint>
#include <vector>

#include "hostsim/config/node.h"
#include "platform/protocols/block_io.h"

namespace hostsim {

class MemoryMedium {
 public:
  struct Config {
    uint32_t block_size = 512;
    uint64_t blocks = 2048;
    std::vector<uint8_t> contents;  // the first bytes of the medium (rest zero)
    bool removable = false;
    bool present = true;
    bool read_only = false;
  };
  // Throws std::invalid_argument for a block size that is not a power of two
  // of at least 512, no blocks, more than 1 GiB, or contents larger than the
  // medium.
  explicit MemoryMedium(Config config);
  static void Validate(const Config &config);
  MemoryMedium(const MemoryMedium &) = delete;
  MemoryMedium &operator=(const MemoryMedium &) = delete;

  EFI_BLOCK_IO_PROTOCOL *BlockIo() { return &instance_.Protocol; }
  uint64_t Reads() const { return reads_; }

 private:
  struct Instance {
    EFI_BLOCK_IO_PROTOCOL Protocol;  // first: the interface pointer is the instance's address
    EFI_BLOCK_IO_MEDIA Media;
    MemoryMedium *Owner;
  };
  static EFI_STATUS EFIAPI Reset(EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN ExtendedVerification);
  static EFI_STATUS EFIAPI ReadBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                      VOID *Buffer);
  static EFI_STATUS EFIAPI WriteBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                       VOID *Buffer);
  static EFI_STATUS EFIAPI FlushBlocks(EFI_BLOCK_IO_PROTOCOL *This);

  std::vector<uint8_t> data_;
  Instance instance_{};
  uint64_t reads_ = 0;
};

// Reads a medium's "block_size", "blocks", "removable", "read_only" and
// "media_present" from a scenario description over `defaults`.
MemoryMedium::Config ScenarioMedium(const Node &description, MemoryMedium::Config defaults);

}  // namespace hostsim

#endif
