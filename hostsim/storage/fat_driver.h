// The platform's FAT driver: FAT12, FAT16 and FAT32 volumes read from a
// medium's own bytes.
//
// On ConnectController of a handle with Block I/O and Disk I/O (a partition,
// an El Torito boot image, a whole medium) the driver reads the boot sector
// through Disk I/O; when it holds a FAT volume, the driver publishes Simple
// File System on the handle, read-only: the file protocol behaves as
// hostsim/storage/file_system.h documents, over what the volume's blocks say.
//   names        the long name when its entries are whole and their checksum
//                matches the short entry; else the 8.3 name (with the case
//                bits that mark an all-lowercase base or extension); name
//                bytes past ASCII are read as Latin-1. Lookup ignores case.
//   GetInfo      sizes, attributes (read-only, hidden, system, archive,
//                directory), creation, access and modification times
//                (EFI_UNSPECIFIED_TIMEZONE); PhysicalSize and the file
//                system's BlockSize are the cluster size; the volume label
//                is the root directory's label entry, else the boot sector's.
//   reads        each run of consecutive clusters is one Disk I/O read, which
//                is one Block I/O call.
// A volume is refused (no file system published) when its boot sector is not
// a FAT boot sector (no jump, no 0x55AA), when the BPB is impossible (bytes
// per sector not 512..4096, sectors per cluster 0 or not a power of two, 0
// reserved sectors, 0 FATs, 0 sectors, FATs or root directory past the
// volume's sectors, a FAT too small for its clusters, a FAT32 root cluster
// out of range or a broken root chain), when the volume is larger than its
// medium or its FAT larger than 64 MiB. An entry is refused (not listed;
// Open answers EFI_VOLUME_CORRUPTED) when its cluster chain loops, leaves the
// volume's clusters, meets a free or bad cluster, or is shorter than the
// file's size. No byte outside the medium is ever asked for.
#ifndef AMTBOOT_HOSTSIM_STORAGE_FAT_DRIVER_H
#define AMTBOOT_HOSTSIM_STORAGE_FAT_DRIVER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "hostsim/storage/file_system.h"

namespace hostsim {

// A medium as the FAT reader sees it: `size` bytes, read by byte range. The
// reader calls `read` only for ranges inside the medium.
struct FatMedium {
  uint64_t size = 0;
  std::function<bool(uint64_t offset, uint64_t size, uint8_t *out)> read;
};

enum class FatType { Fat12, Fat16, Fat32 };

// The volume on `medium` as a read-only tree, or null with the reason in
// `*why` (when given) for a medium without a valid FAT volume.
std::shared_ptr<FileTree> OpenFatVolume(FatMedium medium, std::string *why = nullptr,
                                        FatType *type = nullptr);

class FatDriver : public VolumeDriver {
 public:
  explicit FatDriver(Platform &platform);
  ~FatDriver() override;

 protected:
  std::shared_ptr<FileTree> Mount(EFI_HANDLE controller, EFI_DISK_IO_PROTOCOL *disk_io, std::string &name) override;
};

}  // namespace hostsim

#endif
