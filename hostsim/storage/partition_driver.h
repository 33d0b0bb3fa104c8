// The platform's partition driver, and the partition table reader under it.
//
// On ConnectController of a disk handle (Disk I/O + Block I/O + Device Path,
// not itself a partition) the driver reads the medium's partition table and
// creates one child handle per partition, with Device Path, Block I/O and
// Disk I/O. The child's path is the disk's followed by
//   HD(number, MBR, disk signature, start, size)   MBR: MBRType 1, SignatureType 1
//   HD(number, GPT, partition GUID, start, size)   GPT: MBRType 2, SignatureType 2
//   CDROM(boot entry, start, size)                 El Torito boot images
// A medium with no partition table is left to other drivers (Start answers
// EFI_NOT_FOUND and releases the disk), so a file system can sit on it whole;
// a drive without a medium is released too (EFI_NO_MEDIA).
//
// Table rules, as a platform's partition driver applies them:
// - A legacy MBR (0x55AA at byte 510) with a 0xEE entry is a protective MBR:
//   the GPT header at LBA 1 is used; when it is not valid, the backup header
//   on the last block is. Neither valid: no children. Nothing is written back.
// - A GPT header is valid when its signature, revision 1.x, header size
//   (92..block size), header CRC, MyLBA, usable range, entry size (128 << n)
//   and entry array CRC all hold, and the entry array lies on the medium
//   outside the usable range. Entries with a zero type GUID, a start after
//   the end, a range outside the usable LBAs, an overlap with an earlier
//   entry, or the "no Block I/O" attribute (bit 1) are skipped. GPT partition numbers are entry indexes from 1.
// - An MBR without 0xEE is used only when every used entry lies on the medium
//   after LBA 0 and no two overlap; otherwise the block is not a partition
//   table (a boot sector of a whole-medium file system has the same marker).
//   Primary partitions are numbered by their slot, 1 to 4. Logical
//   partitions of an extended partition (types 0x05, 0x0F, 0x85) follow the
//   EBR chain (each link strictly forward and inside the extended partition,
//   at most 128 of them) and are numbered from 5 in chain order; the extended
//   container itself gets no child.
// - On a medium of 2048-byte blocks (a CD) the El Torito boot catalog (boot
//   record volume descriptor at block 17) is read first and, when it has a
//   bootable entry, gives one child per bootable entry: the initial entry is
//   boot entry 0, section entries count on from 1. A hybrid CD's MBR or GPT
//   (written for 512-byte sectors) is then not used; on a medium of 512-byte
//   blocks (the same image on a stick) it is.
// Every block the reader asks for is checked against the medium first.
#ifndef AMTBOOT_HOSTSIM_STORAGE_PARTITION_DRIVER_H
#define AMTBOOT_HOSTSIM_STORAGE_PARTITION_DRIVER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hostsim/storage/block_device.h"
#include "hostsim/driver_model/driver_model.h"

namespace hostsim {

enum class PartitionScheme { Mbr, Gpt, ElTorito };

struct PartitionEntry {
  PartitionScheme scheme = PartitionScheme::Mbr;
  uint32_t number = 0;      // HD(): partition number; CDROM(): boot entry
  uint64_t start = 0;       // first block, in blocks of the medium
  uint64_t size = 0;        // number of blocks of the medium
  uint8_t signature[16]{};  // MBR: disk signature in bytes 0..3; GPT: the partition's unique GUID
  uint8_t os_type = 0;      // MBR system indicator
  EFI_GUID type_guid{};     // GPT partition type
};

// The medium as the reader sees it. `read` fills `count` blocks at `lba`;
// the reader only calls it for blocks on the medium.
struct PartitionMedium {
  uint32_t block_size = 512;
  uint64_t last_block = 0;
  std::function<bool(uint64_t lba, uint64_t count, uint8_t *out)> read;
};

// The partitions of a medium by the rules above; empty when it has none.
std::vector<PartitionEntry> FindPartitions(const PartitionMedium &medium);

// The HD() or CDROM() node of an entry.
std::vector<uint8_t> PartitionNode(const PartitionEntry &entry);

// ---- Disk layouts for tests and scenarios ------------------------------------

struct GptPartitionSpec {
  EFI_GUID type{};
  EFI_GUID unique{};
  uint64_t start = 0;  // first LBA
  uint64_t size = 0;   // blocks
  std::u16string name;
  uint64_t attributes = 0;
};
// A medium of `blocks` blocks with a protective MBR, the primary header and
// entries (128 entries of 128 bytes from LBA 2) and, when `backup`, the
// backup entries and header at the end. Partitions fill entries in order.
std::vector<uint8_t> MakeGptDisk(uint32_t block_size, uint64_t blocks, const EFI_GUID &disk_guid,
                                 const std::vector<GptPartitionSpec> &partitions, bool backup = true);
// Recomputes both CRCs of the GPT header at `lba` (after a test changed it).
void RefreshGptCrcs(std::vector<uint8_t> &disk, uint32_t block_size, uint64_t lba);

struct MbrPartitionSpec {
  uint8_t os_type = 0x07;
  uint64_t start = 0;  // absolute first LBA
  uint64_t size = 0;   // blocks
  bool bootable = false;
};
// A medium with an MBR holding `primaries` in slots 1.. and, when `logical`
// is not empty, the EBR chain for them inside the first extended primary
// (each logical partition's EBR sits on the block just before it).
std::vector<uint8_t> MakeMbrDisk(uint32_t block_size, uint64_t blocks, uint32_t disk_signature,
                                 const std::vector<MbrPartitionSpec> &primaries,
                                 const std::vector<MbrPartitionSpec> &logical = {});

// ---- The driver ----------------------------------------------------------------

class PartitionDriver : public DriverModel {
 public:
  explicit PartitionDriver(Platform &platform);
  ~PartitionDriver() override;

  // The child handles made so far, in order of creation.
  std::vector<EFI_HANDLE> Children() const;

 protected:
  EFI_STATUS Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) override;
  EFI_STATUS StartController(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) override;
  EFI_STATUS StopController(EFI_HANDLE controller, UINTN children, EFI_HANDLE *child_buffer) override;

 private:
  struct Child;
  static EFI_STATUS EFIAPI ChildReset(EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN ExtendedVerification);
  static EFI_STATUS EFIAPI ChildRead(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                     VOID *Buffer);
  static EFI_STATUS EFIAPI ChildWrite(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                      VOID *Buffer);
  static EFI_STATUS EFIAPI ChildFlush(EFI_BLOCK_IO_PROTOCOL *This);

  std::vector<std::unique_ptr<Child>> children_;
};

}  // namespace hostsim

#endif
