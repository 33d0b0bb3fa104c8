#include "recovery/mbr_recovery.h"

#include "boot_manager/boot_execution.h"
#include "boot_manager/boot_order.h"
#include "boot_manager/boot_target.h"
#include "boot_manager/load_option.h"
#include "legacy/bbs_table.h"
#include "platform/amt/oem_variables.h"
#include "platform/csm/legacy_bios.h"
#include "platform/firmware.h"
#include "platform/ntfs.h"
#include "platform/partition.h"
#include "platform/protocols/pci_io.h"
#include "platform/protocols/storage_security_command.h"
#include "platform/unaligned.h"
#include "recovery/gpt_recovery.h"
#include "recovery/os_recovery.h"
#include "recovery/recovery_mailbox.h"
#include "services/debug.h"
#include "services/variables.h"
#include "support/device_path_lib.h"
#include "support/firmware_access.h"
#include "support/memory.h"
#include "support/pool_ptr.h"
#include "support/status.h"

namespace {

// "QV_RECOVERY" and its NUL in UCS-2, little-endian.
constexpr CHAR16 kLabel[] = u"QV_RECOVERY";
static_assert(sizeof kLabel == RECOVERY_LABEL_SIZE, "the label with its NUL");

// Records of more than this many bytes are not taken.
constexpr UINT64 kMaxRecordSize = 0x400000;


BOOLEAN HasProtocol(EFI_HANDLE Handle, const EFI_GUID &Protocol, VOID **Interface) {
  VOID *interface = ProtocolOn<VOID>(Handle, Protocol);
  if (interface == nullptr) return FALSE;
  if (Interface != nullptr) *Interface = interface;
  return TRUE;
}

[[nodiscard]] EFI_STATUS WriteHandleVariable(EFI_HANDLE Handle) {
  const UINT64 value = (UINT64)(UINTN)Handle;
  return SetVariableOrReport(MBR_RECOVERY_HANDLE_VARIABLE, &gQvVendorGuid, RECOVERY_HANDLE_ATTRIBUTES, sizeof value,
                             &value);
}

// A pool buffer that grows to the largest read of one handle's search.
struct ReadBuffer {
  PoolPtr<UINT8> Bytes;
  UINTN Size = 0;

  // Size bytes at Lba into Bytes (grown first when needed).
  [[nodiscard]] EFI_STATUS Read(EFI_BLOCK_IO_PROTOCOL *BlockIo, EFI_LBA Lba, UINTN Wanted) {
    // Growing replaces the block and does not keep its bytes. A failed allocation leaves Size at
    // 0, so the next Read allocates again instead of reading into null.
    if (Wanted > Size) {
      Bytes.Reset((UINT8 *)PoolAllocZeroed(Wanted));
      Size = Bytes ? Wanted : 0;
      RETURN_STATUS_IF(!Bytes, EFI_OUT_OF_RESOURCES);
    }
    return BlockIo->ReadBlocks(BlockIo, BlockIo->Media->MediaId, Lba, Wanted, Bytes.Get());
  }
};

// Whether the disk behind BlockIo holds a labelled 0x07 or 0x83 partition;
// *Start is its first block.
BOOLEAN FindLabelledPartition(EFI_BLOCK_IO_PROTOCOL *BlockIo, UINT32 *Start) {
  const EFI_BLOCK_IO_MEDIA *media = BlockIo->Media;
  // The whole partition table must come out of one block, so smaller blocks are refused; larger
  // ones, such as 4096 bytes, pass.
  if (media == nullptr || media->BlockSize < sizeof(MASTER_BOOT_RECORD)) return FALSE;
  UINT8 table[sizeof(MASTER_BOOT_RECORD)];
  {
    ReadBuffer block0;
    if (EFI_ERROR(block0.Read(BlockIo, 0, media->BlockSize))) return FALSE;
    MemCopy(table, block0.Bytes.Get(), sizeof table);
  }
  const MASTER_BOOT_RECORD *mbr = (const MASTER_BOOT_RECORD *)table;
  ReadBuffer buffer;
  // Grows to the largest record so far and never shrinks. With 512-byte blocks a 1024-byte record
  // makes it 1024, and the next partition's boot sector is then read with 1024 bytes as well.
  UINTN read_size = media->BlockSize;
  for (UINTN p = 0; p < MAX_MBR_PARTITIONS; ++p) {
    const MBR_PARTITION_RECORD &entry = mbr->Partition[p];
    const UINT32 start = ReadUnaligned32(entry.StartingLBA);
    // A start of 0 would lead back to the partition table itself. A 0x83 partition is handled like
    // 0x07: its first block is read as an NTFS boot sector.
    if (start == 0 || (entry.OSIndicator != MBR_TYPE_NTFS && entry.OSIndicator != MBR_TYPE_LINUX)) continue;
    if (start > media->LastBlock) continue;
    if (EFI_ERROR(buffer.Read(BlockIo, start, read_size))) continue;
    EFI_LBA record = 0;
    UINTN record_size = 0;
    if (EFI_ERROR(LocateNtfsVolumeRecord(BlockIo, buffer.Bytes.Get(), start, &record, &record_size)) ||
        record_size == 0)
      continue;
    if (record_size > read_size) read_size = record_size;
    if (EFI_ERROR(buffer.Read(BlockIo, record, read_size))) continue;
    if (ContainsRecoveryLabel(buffer.Bytes.Get(), read_size)) {
      *Start = start;
      return TRUE;
    }
  }
  return FALSE;
}


}  // namespace

EFI_STATUS LocateNtfsVolumeRecord(EFI_BLOCK_IO_PROTOCOL *BlockIo, const UINT8 *BootSector, EFI_LBA PartitionStart,
                                  EFI_LBA *RecordBlock, UINTN *RecordSize) {
  RETURN_STATUS_IF(RecordBlock == nullptr || RecordSize == nullptr, EFI_INVALID_PARAMETER);
  *RecordBlock = 0;
  *RecordSize = 0;
  RETURN_STATUS_IF(BlockIo == nullptr || BlockIo->Media == nullptr || BootSector == nullptr, EFI_INVALID_PARAMETER);
  const UINT64 sectors_per_cluster = BootSector[__builtin_offsetof(NTFS_BOOT_SECTOR, SectorsPerCluster)];
  RETURN_STATUS_IF(sectors_per_cluster == 0, EFI_INVALID_PARAMETER);
  const UINT64 bytes_per_sector = ReadUnaligned16(BootSector + __builtin_offsetof(NTFS_BOOT_SECTOR, BytesPerSector));
  RETURN_STATUS_IF(bytes_per_sector == 0, EFI_INVALID_PARAMETER);

  // An overflow anywhere means a block no medium has.
  UINT64 base = 0;
  // MFT cluster 786432 with 8 sectors per cluster in a partition at block 2048 gives 6291456 +
  // 2048 = 6293504.
  RETURN_STATUS_IF(__builtin_mul_overflow(ReadUnaligned64(BootSector + __builtin_offsetof(NTFS_BOOT_SECTOR, MftCluster)),
                                          sectors_per_cluster, &base) ||
                       __builtin_add_overflow(base, PartitionStart, &base),
                   EFI_NOT_FOUND);

  const UINT64 v = ReadUnaligned16(BootSector + __builtin_offsetof(NTFS_BOOT_SECTOR, ClustersPerMftRecord));
  UINT64 size = 0;
  UINT64 blocks = 0;
  // With 512-byte sectors, 0xF6 gives 2^10 = 1024 bytes in 2 blocks; a value of 2 with 8 sectors
  // per cluster gives 16 blocks, 8192 bytes.
  if (v >= 0x80) {
    // 2^(0x100 - v) bytes: values above 0xFF and shifts past 4 MiB are out
    // of range.
    RETURN_STATUS_IF(v > 0xFF || 0x100 - v > 22, EFI_NOT_FOUND);
    size = 1ull << (0x100 - v);
    blocks = size / bytes_per_sector;
  } else {
    // Clusters per record: v x sectors per cluster blocks of bytes per
    // sector each (v at most 0x7F, so neither product overflows).
    blocks = v * sectors_per_cluster;
    size = blocks * bytes_per_sector;
  }
  // A value of 0 ends here with size 0. The upper bound also limits what the caller allocates for
  // the record.
  RETURN_STATUS_IF(size == 0 || size > kMaxRecordSize, EFI_NOT_FOUND);

  UINT64 record = 0;
  // With 2 blocks per record and a table at block 6293504, record 3 is at 6293510.
  RETURN_STATUS_IF(__builtin_mul_overflow(blocks, (UINT64)NTFS_VOLUME_RECORD_NUMBER, &record) ||
                       __builtin_add_overflow(record, base, &record),
                   EFI_NOT_FOUND);
  // Only the first block is checked; a record that runs past the end of the medium fails in the
  // caller's read.
  RETURN_STATUS_IF(record > BlockIo->Media->LastBlock, EFI_NOT_FOUND);
  *RecordBlock = record;
  *RecordSize = (UINTN)size;
  return EFI_SUCCESS;
}

BOOLEAN ContainsRecoveryLabel(const UINT8 *Buffer, UINTN Size) {
  // The size test also keeps the subtraction in the loop bound from wrapping.
  if (Buffer == nullptr || Size < RECOVERY_LABEL_SIZE) return FALSE;
  // Steps by single bytes, so the label need not be aligned. Its NUL is compared too, so a longer
  // name such as QV_RECOVERY2 does not match.
  for (UINTN at = 0; at <= Size - RECOVERY_LABEL_SIZE; ++at) {
    if (MemCompare(Buffer + at, kLabel, RECOVERY_LABEL_SIZE) == 0) return TRUE;
  }
  return FALSE;
}

BOOLEAN FindMbrRecoveryDisk() {
  IgnoreStatus(SetRecoveryMailbox(RECOVERY_MAILBOX_RESET, 0));
  EFI_HANDLE fallback = nullptr;
  const HandleBuffer handles = HandlesWith(&gEfiBlockIoProtocolGuid);
  for (UINTN i = 0; i < handles.Count(); ++i) {
    VOID *interface = nullptr;
    if (!HasProtocol(handles[i], gEfiBlockIoProtocolGuid, &interface)) continue;
    if (fallback == nullptr && !IsGptPartitionHandle(handles[i]) &&
        HasProtocol(handles[i], gEfiStorageSecurityCommandProtocolGuid, nullptr))
      fallback = handles[i];
    UINT32 start = 0;
    if (!FindLabelledPartition((EFI_BLOCK_IO_PROTOCOL *)interface, &start)) continue;
    DEBUG_INFO(u"recovery: MBR recovery disk found: its recovery partition starts at LBA %u", start);
    IgnoreStatus(SetRecoveryMailbox(RECOVERY_MAILBOX_SET, start));
    IgnoreStatus(WriteHandleVariable(handles[i]));
    return TRUE;
  }
  if (fallback == nullptr) {
    DEBUG_INFO(u"recovery: no MBR recovery disk: no partition carries the recovery label, no self-encrypting MBR "
               u"drive");
    return FALSE;
  }
  DEBUG_INFO(u"recovery: MBR recovery disk found: no labelled partition, the self-encrypting MBR drive stands in");
  IgnoreStatus(WriteHandleVariable(fallback));
  return TRUE;
}

VOID BootMbrRecoveryDisk(EFI_HANDLE Handle) {
  BbsInfo info;
  if (EFI_ERROR(ReadBbsTable(&info))) return;
  const EFI_DEVICE_PATH_PROTOCOL *path = HandleDevicePath(Handle);
  if (DevicePathSize(path) == 0 || info.HddInfo == nullptr) return;
  UINT16 index = 0;
  if (!FindDiskBbsIndex(path, info.Table, info.Count, &index)) return;

  LoadOptionArray list;
  list.Records = GetBootOptionList(&list.Count);
  for (UINTN k = 0; k < list.Count; ++k) {
    UINT16 option_index = 0;
    if (!IsBbsOption(&list.Records[k]) || !BbsTableIndex(&list.Records[k], &option_index) || option_index != index)
      continue;
    BootOption(MakeBootRequest(&list.Records[k], TRUE));
  }
}
