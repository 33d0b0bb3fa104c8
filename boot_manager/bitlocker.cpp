#include "boot_manager/bitlocker.h"

#include "devices/path_expansion.h"
#include "platform/device_path.h"
#include "platform/firmware.h"
#include "platform/ntfs.h"
#include "platform/partition.h"
#include "platform/unaligned.h"
#include "services/connect.h"
#include "support/device_path_lib.h"
#include "support/firmware_access.h"
#include "support/memory.h"
#include "support/pool.h"
#include "support/pool_ptr.h"
#include "support/status.h"

namespace {

constexpr UINTN kOemIdOffset = 3;
constexpr UINTN kZeroRunOffset = 14;  // bytes 14 to 20
constexpr UINTN kZeroRunLength = 7;
constexpr UINTN kZero16Offset = 22;
constexpr UINTN kZero32Offset = 32;
constexpr UINTN kPartitionStartOffset = 8;  // in an MBR partition record

// Reads block Lba whole into Buffer (BlockIo->Media->BlockSize bytes). A
// block past the medium's last one is a failed read: the address came from
// the disk itself.
BOOLEAN ReadBlock(EFI_BLOCK_IO_PROTOCOL *BlockIo, EFI_LBA Lba, UINT8 *Buffer) {
  EFI_BLOCK_IO_MEDIA *media = BlockIo->Media;
  if (Lba > media->LastBlock) return FALSE;
  return !EFI_ERROR(BlockIo->ReadBlocks(BlockIo, media->MediaId, Lba, media->BlockSize, Buffer));
}

BOOLEAN IsHardDriveNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return DevicePathType(Node) == MEDIA_DEVICE_PATH && DevicePathSubType(Node) == MEDIA_HARDDRIVE_DP;
}

// A copy of Path ended at its first hard-drive node, so that a partition's
// path names its whole disk; a path without one is copied whole.
EFI_DEVICE_PATH_PROTOCOL *DiskPartOf(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  EFI_DEVICE_PATH_PROTOCOL *copy = DevicePathDuplicate(Path);
  if (copy == nullptr) return nullptr;
  for (EFI_DEVICE_PATH_PROTOCOL *node = copy; !IsDevicePathEnd(node); node = NextDevicePathNode(node)) {
    if (IsHardDriveNode(node)) {
      SetDevicePathEndNode(node);
      break;
    }
  }
  return copy;
}

BOOLEAN FixedDiskHasBitLocker(EFI_HANDLE Handle) {
  auto *block_io = ProtocolOn<EFI_BLOCK_IO_PROTOCOL>(Handle, gEfiBlockIoProtocolGuid);
  if (block_io == nullptr) return FALSE;
  if (block_io->Media == nullptr || block_io->Media->RemovableMedia == 1) return FALSE;
  return PartitionTableHasBitLocker(block_io);
}

}  // namespace

BOOLEAN IsBitLockerBootSector(const UINT8 *Sector) {
  if (Sector == nullptr) return FALSE;
  if (MemCompare(Sector + kOemIdOffset, BITLOCKER_OEM_ID, BITLOCKER_OEM_ID_LENGTH) != 0) return FALSE;
  for (UINTN i = 0; i < kZeroRunLength; ++i) {
    if (Sector[kZeroRunOffset + i] != 0) return FALSE;
  }
  return ReadUnaligned16(Sector + kZero16Offset) == 0 && ReadUnaligned32(Sector + kZero32Offset) == 0;
}

BOOLEAN PartitionTableHasBitLocker(EFI_BLOCK_IO_PROTOCOL *BlockIo) {
  if (BlockIo == nullptr || BlockIo->Media == nullptr || BlockIo->ReadBlocks == nullptr ||
      BlockIo->Media->BlockSize < BITLOCKER_SECTOR_SIZE) {
    return FALSE;
  }
  const UINTN block_size = BlockIo->Media->BlockSize;
  PoolPtr<UINT8> mbr((UINT8 *)PoolAlloc(block_size));
  PoolPtr<UINT8> sector((UINT8 *)PoolAlloc(block_size));
  if (!mbr || !sector || !ReadBlock(BlockIo, 0, mbr.Get())) return FALSE;

  BOOLEAN some_entry_at_zero = FALSE;
  for (UINTN i = 0; i < MAX_MBR_PARTITIONS; ++i) {
    const UINT8 *record = mbr.Get() + MBR_PARTITION_TABLE_OFFSET + i * sizeof(MBR_PARTITION_RECORD);
    const UINT32 start = ReadUnaligned32(record + kPartitionStartOffset);
    if (start == 0) some_entry_at_zero = TRUE;
    if (ReadBlock(BlockIo, start, sector.Get()) && IsBitLockerBootSector(sector.Get())) return TRUE;
  }
  // A disk without a partition table: its first sector is the volume's.
  return !some_entry_at_zero && IsBitLockerBootSector(mbr.Get());
}

BOOLEAN TargetDiskHasBitLocker(const LoadOption *Option, const BootTarget &Target) {
  if (Option == nullptr || !Target.ValidPath) return FALSE;
  const EFI_DEVICE_PATH_PROTOCOL *path = Option->FilePath;
  const BOOLEAN legacy = Target.Bbs;

  // The option's side of the comparison, made once: a legacy option names
  // its disk after the BBS node; a short-form hard-drive path is expanded.
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> expanded;
  const EFI_DEVICE_PATH_PROTOCOL *target = path;
  if (legacy) {
    target = IsDevicePathEnd(path) ? path : NextDevicePathNode(path);
  } else if (IsHardDriveNode(path)) {
    expanded.Reset(ExpandHardDrivePath(path));
    target = expanded.Get();
    if (target == nullptr) return FALSE;
  }

  HandleBuffer handles;
  if (EFI_ERROR(handles.Locate(ByProtocol, &gEfiBlockIoProtocolGuid))) return FALSE;
  for (UINTN i = 0; i < handles.Count(); ++i) {
    EFI_DEVICE_PATH_PROTOCOL *handle_path = HandleDevicePath(handles[i]);
    if (handle_path == nullptr) continue;
    BOOLEAN matches = FALSE;
    if (legacy) {
      matches = DiskPathMatches(handle_path, target);
    } else {
      PoolPtr<EFI_DEVICE_PATH_PROTOCOL> disk(DiskPartOf(handle_path));
      matches = disk && DiskPathMatches(disk.Get(), target);
    }
    if (matches && FixedDiskHasBitLocker(handles[i])) return TRUE;
  }
  return FALSE;
}
