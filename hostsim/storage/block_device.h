// A disk: a controller handle with Block I/O, Disk I/O and its device path,
// as a storage controller's driver leaves it after it found a medium.
//
// The medium is backed either by memory (the bytes the test or scenario
// gives) or by an image file. An image file is opened read-only and is never
// written: writes to an image-backed disk go to a copy-on-write overlay in
// memory, which lives as long as this boot's device. A disk marked read-only
// refuses writes with EFI_WRITE_PROTECTED whatever backs it.
//
// Block I/O follows the UEFI error rules, checked in this order:
//   no medium                                   EFI_NO_MEDIA
//   MediaId not the current medium's            EFI_MEDIA_CHANGED
//   Buffer NULL                                 EFI_INVALID_PARAMETER
//   BufferSize not a multiple of the block size EFI_BAD_BUFFER_SIZE
//   a block past LastBlock                      EFI_INVALID_PARAMETER
//   IoAlign > 1 and Buffer not aligned to it    EFI_INVALID_PARAMETER
//   (WriteBlocks on a read-only medium          EFI_WRITE_PROTECTED)
// A BufferSize of 0 with a valid buffer reads or writes nothing and succeeds.
//
// Media events (RemoveMedia, InsertMedia) change MediaId as a real drive
// does and, once the disk is installed, reinstall its Block I/O and Disk I/O
// as a drive's driver does when it notices the change: the drivers on the
// disk (partitions, file systems) are stopped and the disk is connected
// again, so children and volumes follow the new medium. A consumer that kept
// the old interfaces learns of the change through EFI_MEDIA_CHANGED or
// EFI_NO_MEDIA.
//
// Trace: "device" when the disk appears, "io" (verbose) for each transfer.
#ifndef AMTBOOT_HOSTSIM_STORAGE_BLOCK_DEVICE_H
#define AMTBOOT_HOSTSIM_STORAGE_BLOCK_DEVICE_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hostsim/config/build_context.h"
#include "hostsim/core/path_bytes.h"
#include "hostsim/driver_model/driver_model.h"
#include "hostsim/core/platform.h"
#include "hostsim/storage/medium_description.h"
#include "platform/device_path.h"
#include "platform/protocols/block_io.h"
#include "platform/protocols/disk_io.h"

namespace hostsim {

// The checks every Block I/O request on `media` passes before it reaches the
// medium, in this order: no medium EFI_NO_MEDIA; another MediaId
// EFI_MEDIA_CHANGED; a null buffer EFI_INVALID_PARAMETER; a size that is not
// a multiple of the block size EFI_BAD_BUFFER_SIZE; a block past LastBlock,
// or a buffer off the IoAlign boundary (IoAlign above 1),
// EFI_INVALID_PARAMETER. EFI_SUCCESS when it passes them all.
EFI_STATUS CheckBlockRequest(const EFI_BLOCK_IO_MEDIA &media, UINT32 media_id, EFI_LBA lba, UINTN size,
                             const VOID *buffer);

// Byte-granular Disk I/O over any Block I/O interface, reached only through
// that interface's functions (so a partition's Disk I/O sees the same rules
// as its Block I/O). The interface must outlive this layer.
struct DiskIoLayer {
  EFI_DISK_IO_PROTOCOL Protocol;  // first: the interface pointer is the layer's address
  EFI_BLOCK_IO_PROTOCOL *BlockIo;

  explicit DiskIoLayer(EFI_BLOCK_IO_PROTOCOL *block_io);
};

class BlockDevice : public Component {
 public:
  // The medium (block size, blocks, contents, image file, removable,
  // read-only, volumes) and the drive around it.
  struct Config : MediumDescription {
    std::string name = "disk";         // for the trace
    std::vector<uint8_t> device_path;  // the controller's path, with its end node
    bool media_present = true;
    uint32_t io_align = 0;
    uint32_t media_id = 1;
    // Connected (recursively) as soon as it is installed, as a RAM disk or
    // virtual medium that a driver makes with its volume already found.
    bool connect_on_start = false;
    // The drive holds a medium it has not reported yet: the first request
    // answers EFI_MEDIA_CHANGED and moves Media->MediaId on (the change a
    // drive notices on its next command); later requests with the new
    // MediaId go through. The interfaces are not reinstalled.
    bool medium_changed = false;
  };

  // Throws std::invalid_argument for a description no drive could have (a
  // block size that is not a power of two of at least 512 bytes, an empty
  // medium, an unreadable image file, volumes on an image file).
  BlockDevice(Platform &platform, Config config);
  ~BlockDevice() override;

  // Creates the controller handle with Device Path, Block I/O and Disk I/O
  // (and connects it when the configuration asks).
  void Start() override;

  EFI_HANDLE Handle() const { return handle_; }
  EFI_BLOCK_IO_PROTOCOL *BlockIo() { return &block_io_.Protocol; }
  EFI_DISK_IO_PROTOCOL *DiskIo() { return &disk_io_.Protocol; }
  const std::vector<uint8_t> &DevicePath() const { return config_.device_path; }
  const Config &GetConfig() const { return config_; }
  uint64_t BlockCount() const { return blocks_; }

  // The medium is taken out: reads answer EFI_NO_MEDIA, MediaId moves on.
  void RemoveMedia();
  // A medium is put in (memory-backed, with these bytes; the size stays).
  // Throws std::invalid_argument when the bytes do not fit the medium.
  void InsertMedia(std::vector<uint8_t> contents);

  // What the medium holds now (overlay applied), for checks in tests.
  std::vector<uint8_t> ReadBack(uint64_t offset, size_t size);
  uint64_t ReadCount() const { return reads_; }
  uint64_t BytesRead() const { return bytes_read_; }  // by the ReadBlocks calls counted in ReadCount
  uint64_t WriteCount() const { return writes_; }

 private:
  struct Instance {
    EFI_BLOCK_IO_PROTOCOL Protocol;  // first: the interface pointer is the instance's address
    EFI_BLOCK_IO_MEDIA Media;
    BlockDevice *Owner;
  };
  static EFI_STATUS EFIAPI Reset(EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN ExtendedVerification);
  static EFI_STATUS EFIAPI ReadBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                      VOID *Buffer);
  static EFI_STATUS EFIAPI WriteBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                       VOID *Buffer);
  static EFI_STATUS EFIAPI FlushBlocks(EFI_BLOCK_IO_PROTOCOL *This);

  void Reinstall();
  void ReadRaw(uint64_t lba, uint64_t count, uint8_t *out);
  void WriteRaw(uint64_t lba, uint64_t count, const uint8_t *in);

  Config config_;
  uint64_t blocks_ = 0;
  int fd_ = -1;                                       // image-backed: the read-only file
  std::vector<uint8_t> memory_;                       // memory-backed: the medium
  std::map<uint64_t, std::vector<uint8_t>> overlay_;  // image-backed: blocks written this boot
  Instance block_io_{};
  DiskIoLayer disk_io_;
  EFI_HANDLE handle_ = nullptr;
  uint64_t reads_ = 0;
  uint64_t bytes_read_ = 0;
  uint64_t writes_ = 0;
  bool change_pending_ = false;  // Config::medium_changed, until the first request
};

// The platform's Disk I/O driver: on connect it layers Disk I/O over a
// handle that has Block I/O and no Disk I/O yet (the Block I/O a storage bus
// driver left), opening the Block I/O BY_DRIVER as long as it serves.
// BlockDevice installs its own Disk I/O; this serves the models that, like
// real controller drivers, publish only Block I/O.
class DiskIoDriver : public DriverModel {
 public:
  explicit DiskIoDriver(Platform &platform);
  ~DiskIoDriver() override;

 protected:
  EFI_STATUS Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) override;
  EFI_STATUS StartController(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) override;
  EFI_STATUS StopController(EFI_HANDLE controller, UINTN children, EFI_HANDLE *child_buffer) override;

 private:
  std::map<EFI_HANDLE, std::unique_ptr<DiskIoLayer>> layers_;
};

// Scenario device kind "disk".
void ConfigureDisk(const Node &description, Platform *platform, const BuildContext &context);

}  // namespace hostsim

#endif
