#include "hostsim/storage/block_device.h"
#include "hostsim/core/service_rules.h"
#include "hostsim/storage/file_system.h"
#include "hostsim/storage/fat_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace hostsim {

// ---- Device path pieces ----------------------------------------------------

// ---- Disk I/O over Block I/O -------------------------------------------------

namespace {

// One transfer through a Block I/O interface with a bounce buffer aligned as
// the medium asks; read-modify-write for a partial write.
EFI_STATUS DiskTransfer(EFI_DISK_IO_PROTOCOL *This, UINT32 MediaId, UINT64 Offset, UINTN BufferSize, VOID *Buffer,
                        bool write) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  EFI_BLOCK_IO_PROTOCOL *bio = reinterpret_cast<DiskIoLayer *>(This)->BlockIo;
  EFI_BLOCK_IO_MEDIA *media = bio->Media;
  if (!media->MediaPresent) return EFI_NO_MEDIA;
  if (MediaId != media->MediaId) return EFI_MEDIA_CHANGED;
  if (write && media->ReadOnly) return EFI_WRITE_PROTECTED;
  // An empty transfer succeeds even with a null Buffer, unlike in CheckBlockRequest. It must leave
  // here, because the computation of the last block below subtracts 1 from Offset + BufferSize.
  if (BufferSize == 0) return EFI_SUCCESS;
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  const UINT64 block = media->BlockSize;
  const UINT64 medium_size = (media->LastBlock + 1) * block;
  // Comparing against the space left avoids forming Offset + BufferSize, which could wrap. At
  // Offset == medium_size the space left is 0, so a non-empty transfer is refused.
  if (Offset > medium_size || BufferSize > medium_size - Offset) return EFI_INVALID_PARAMETER;

  // Widens the byte range to whole blocks. With 512-byte blocks, Offset 1000 and BufferSize 100,
  // first is 1, last is 1099 / 512 = 2, span is 1024 and head, computed below, is 1000 - 512 =
  // 488.
  const UINT64 first = Offset / block;
  const UINT64 last = (Offset + BufferSize - 1) / block;
  const UINTN span = static_cast<UINTN>((last - first + 1) * block);
  const size_t align = media->IoAlign > 1 ? media->IoAlign : 1;
  // The extra align bytes leave room to move the start forward to an aligned address and still
  // hold span bytes.
  std::vector<uint8_t> bounce(span + align);
  uint8_t *aligned = bounce.data();
  if (align > 1) {
    uintptr_t a = reinterpret_cast<uintptr_t>(aligned);
    // With align 64 and a % align of 16 the start moves 48 bytes. The outer modulo turns a step of
    // 64 into 0 when the address is aligned already.
    aligned += (align - a % align) % align;
  }
  const size_t head = static_cast<size_t>(Offset - first * block);
  bool partial = head != 0 || BufferSize != span;
  // A write that covers only part of its first or last block needs the old contents first, or the
  // bytes around the caller's range would be overwritten with the buffer's zeros. A write of whole
  // blocks skips this read.
  if (!write || partial) {
    EFI_STATUS status = bio->ReadBlocks(bio, MediaId, first, span, aligned);
    if (EFI_ERROR(status)) return status;
  }
  if (!write) {
    std::memcpy(Buffer, aligned + head, BufferSize);
    return EFI_SUCCESS;
  }
  std::memcpy(aligned + head, Buffer, BufferSize);
  // The whole span goes back, including neighbouring bytes just read. The status of the Block I/O
  // function is passed on, so its own rules apply to Disk I/O callers too.
  return bio->WriteBlocks(bio, MediaId, first, span, aligned);
}

EFI_STATUS EFIAPI ReadDisk(EFI_DISK_IO_PROTOCOL *This, UINT32 MediaId, UINT64 Offset, UINTN BufferSize, VOID *Buffer) {
  CheckServiceCall(Service::DiskIo, "ReadDisk");
  return DiskTransfer(This, MediaId, Offset, BufferSize, Buffer, false);
}

EFI_STATUS EFIAPI WriteDisk(EFI_DISK_IO_PROTOCOL *This, UINT32 MediaId, UINT64 Offset, UINTN BufferSize, VOID *Buffer) {
  CheckServiceCall(Service::DiskIo, "WriteDisk");
  return DiskTransfer(This, MediaId, Offset, BufferSize, Buffer, true);
}

// v & (v - 1) clears the lowest set bit, so only a single-bit value gives 0: 512 & 511 is 0, while
// 768 & 767 is 512. Zero would pass that test and is excluded separately.
bool IsPowerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

// Only stores the pointer and reads nothing through it. BlockDevice relies on this, as it builds
// its layer before it fills in its Block I/O interface.
DiskIoLayer::DiskIoLayer(EFI_BLOCK_IO_PROTOCOL *block_io) : BlockIo(block_io) {
  Protocol.Revision = EFI_DISK_IO_PROTOCOL_REVISION;
  Protocol.ReadDisk = &ReadDisk;
  Protocol.WriteDisk = &WriteDisk;
}

// ---- The disk ----------------------------------------------------------------

BlockDevice::BlockDevice(Platform &platform, Config config)
    : Component(platform), config_(std::move(config)), disk_io_(&block_io_.Protocol) {
  change_pending_ = config_.medium_changed;
  if (config_.block_size < 512 || !IsPowerOfTwo(config_.block_size))
    throw std::invalid_argument(config_.name + ": block size must be a power of two of at least 512");
  if (config_.io_align > 1 && !IsPowerOfTwo(config_.io_align))
    throw std::invalid_argument(config_.name + ": IoAlign must be 0, 1 or a power of two");
  if (path_bytes::Size(config_.device_path.data(), config_.device_path.size()) != config_.device_path.size())
    throw std::invalid_argument(config_.name + ": device path is not a single well-formed path");
  if (!config_.image_file.empty()) {
    if (!config_.volumes.empty()) throw std::invalid_argument(config_.name + ": an image file disk takes no volumes");
    fd_ = ::open(config_.image_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw std::invalid_argument(config_.name + ": cannot open image file " + config_.image_file);
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd_);
      throw std::invalid_argument(config_.name + ": image file is not a regular file: " + config_.image_file);
    }
    // A trailing partial block is not part of the medium.
    blocks_ = static_cast<uint64_t>(st.st_size) / config_.block_size;
  } else {
    blocks_ =
        config_.blocks != 0 ? config_.blocks : (config_.contents.size() + config_.block_size - 1) / config_.block_size;
    if (config_.contents.size() > blocks_ * config_.block_size)
      throw std::invalid_argument(config_.name + ": contents larger than the medium");
    memory_ = std::move(config_.contents);
    memory_.resize(blocks_ * config_.block_size, 0);
    WriteScenarioVolumes(memory_, config_.block_size, config_.volumes);
    memory_.resize(blocks_ * config_.block_size);  // a volume never grows the medium
    config_.contents.clear();
    config_.contents.shrink_to_fit();
    config_.volumes.clear();
  }
  if (blocks_ == 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::invalid_argument(config_.name + ": the medium has no blocks");
  }

  block_io_.Owner = this;
  EFI_BLOCK_IO_MEDIA &m = block_io_.Media;
  m.MediaId = config_.media_id;
  m.RemovableMedia = config_.removable ? TRUE : FALSE;
  m.MediaPresent = config_.media_present ? TRUE : FALSE;
  m.LogicalPartition = FALSE;
  m.ReadOnly = config_.read_only ? TRUE : FALSE;
  m.WriteCaching = FALSE;
  m.BlockSize = config_.block_size;
  m.IoAlign = config_.io_align;
  m.LastBlock = blocks_ - 1;
  m.LowestAlignedLba = 0;
  m.LogicalBlocksPerPhysicalBlock = 1;
  m.OptimalTransferLengthGranularity = 0;
  EFI_BLOCK_IO_PROTOCOL &p = block_io_.Protocol;
  p.Revision = EFI_BLOCK_IO_PROTOCOL_REVISION3;
  p.Media = &block_io_.Media;
  p.Reset = &Reset;
  p.ReadBlocks = &ReadBlocks;
  p.WriteBlocks = &WriteBlocks;
  p.FlushBlocks = &FlushBlocks;
}

BlockDevice::~BlockDevice() {
  if (fd_ >= 0) ::close(fd_);
}

void BlockDevice::Start() {
  // handle_ is null here, which makes the call create a new handle. The Device Path interface is
  // the vector's own storage, so config_.device_path must not be changed or resized while it is
  // installed.
  EFI_STATUS status = platform_.BootServices()->InstallMultipleProtocolInterfaces(
      &handle_, &gEfiDevicePathProtocolGuid, config_.device_path.data(), &gEfiBlockIoProtocolGuid, &block_io_.Protocol,
      &gEfiDiskIoProtocolGuid, &disk_io_.Protocol, nullptr);
  if (EFI_ERROR(status)) {
    platform_.ReportDefect(DefectKind::Other, "disk " + config_.name + " could not be installed");
    // With a null handle, later media changes still update the state but Reinstall does nothing.
    handle_ = nullptr;
    return;
  }
  platform_.GetTrace().Add("device",
                           "disk " + config_.name + ": " + std::to_string(blocks_) + " blocks of " +
                               std::to_string(config_.block_size) + " bytes" +
                               (config_.removable ? ", removable" : "") + (config_.read_only ? ", read-only" : "") +
                               (config_.media_present ? "" : ", no medium"),
                           {{"device", config_.name},
                            {"blocks", blocks_},
                            {"block_size", config_.block_size},
                            {"removable", config_.removable},
                            {"read_only", config_.read_only},
                            {"media_present", config_.media_present}});
  // Comes after the trace entry, so the disk is recorded before whatever its drivers report. The
  // result is ignored: the disk stays installed even if no driver binds to it.
  if (config_.connect_on_start) platform_.BootServices()->ConnectController(handle_, nullptr, nullptr, TRUE);
}

void BlockDevice::RemoveMedia() {
  // Both fields change before Reinstall, because drivers that connect again during it read Media.
  // The stored bytes are kept; CheckBlockRequest refuses access through MediaPresent alone.
  block_io_.Media.MediaPresent = FALSE;
  block_io_.Media.MediaId++;
  platform_.GetTrace().Add("device", "disk " + config_.name + ": medium removed", {{"device", config_.name}});
  Reinstall();
}

void BlockDevice::InsertMedia(std::vector<uint8_t> contents) {
  // Checked before anything is changed, so a throw leaves the old medium in place.
  if (contents.size() > blocks_ * config_.block_size)
    throw std::invalid_argument(config_.name + ": contents larger than the medium");
  // An image-backed disk becomes memory-backed here: ReadRaw and WriteRaw choose the backing by
  // the sign of fd_. The overlay goes too, since its blocks belong to the old medium.
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  overlay_.clear();
  // Padding to the old size keeps blocks_ and LastBlock valid. After an image file this means the
  // full medium size is now held in memory.
  contents.resize(blocks_ * config_.block_size, 0);
  memory_ = std::move(contents);
  block_io_.Media.MediaPresent = TRUE;
  block_io_.Media.MediaId++;
  platform_.GetTrace().Add("device", "disk " + config_.name + ": medium inserted", {{"device", config_.name}});
  Reinstall();
}

void BlockDevice::Reinstall() {
  // Before Start, or after it failed, there is nothing to republish.
  if (handle_ == nullptr) return;
  EFI_BOOT_SERVICES *bs = platform_.BootServices();
  // Old and new interface are the same pointer, since Media was already updated in place. The call
  // is made for its effect on the drivers bound to the handle.
  EFI_STATUS status =
      bs->ReinstallProtocolInterface(handle_, &gEfiBlockIoProtocolGuid, &block_io_.Protocol, &block_io_.Protocol);
  if (!EFI_ERROR(status))
    status = bs->ReinstallProtocolInterface(handle_, &gEfiDiskIoProtocolGuid, &disk_io_.Protocol, &disk_io_.Protocol);
  if (EFI_ERROR(status))
    platform_.ReportDefect(DefectKind::Other, "disk " + config_.name + ": the medium change could not be published");
}

EFI_STATUS CheckBlockRequest(const EFI_BLOCK_IO_MEDIA &m, UINT32 media_id, EFI_LBA lba, UINTN size,
                             const VOID *buffer) {
  if (!m.MediaPresent) return EFI_NO_MEDIA;
  if (media_id != m.MediaId) return EFI_MEDIA_CHANGED;
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (size % m.BlockSize != 0) return EFI_BAD_BUFFER_SIZE;
  uint64_t count = size / m.BlockSize;
  // Works on the distance to LastBlock so that lba + count cannot wrap. With LastBlock 99 and lba
  // 98, a count of 2 passes (1 > 1 is false) and 3 is refused (2 > 1). A count of 0 skips the
  // second test, where count - 1 would wrap, but its lba must still be in range.
  if (lba > m.LastBlock || (count != 0 && count - 1 > m.LastBlock - lba)) return EFI_INVALID_PARAMETER;
  if (m.IoAlign > 1 && reinterpret_cast<uintptr_t>(buffer) % m.IoAlign != 0) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

// Does no range checks: ReadBlocks has passed CheckBlockRequest before calling, and ReadBack clips
// its range first.
void BlockDevice::ReadRaw(uint64_t lba, uint64_t count, uint8_t *out) {
  const uint64_t bs = config_.block_size;
  if (fd_ < 0) {
    std::memcpy(out, memory_.data() + lba * bs, count * bs);
    return;
  }
  for (uint64_t i = 0; i < count; ++i) {
    uint8_t *dst = out + i * bs;
    // A block written since the image was attached is taken from the overlay and hides the one in
    // the file. The choice is made per block, so one request can mix both sources.
    auto it = overlay_.find(lba + i);
    if (it != overlay_.end()) {
      std::memcpy(dst, it->second.data(), bs);
      continue;
    }
    size_t done = 0;
    while (done < bs) {
      // pread may return fewer bytes than asked, so the loop continues from where it stopped. It
      // takes an explicit offset and leaves no file position to keep track of.
      ssize_t n = ::pread(fd_, dst + done, bs - done, static_cast<off_t>((lba + i) * bs + done));
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // If the file yields no more bytes, for example because it was shortened after the constructor
    // measured it, the rest of the block becomes zeros instead of stale caller memory.
    if (done < bs) std::memset(dst + done, 0, bs - done);
  }
}

void BlockDevice::WriteRaw(uint64_t lba, uint64_t count, const uint8_t *in) {
  const uint64_t bs = config_.block_size;
  if (fd_ < 0) {
    std::memcpy(memory_.data() + lba * bs, in, count * bs);
    return;
  }
  // The first write to a block creates its overlay entry and later ones replace it. Each entry
  // holds exactly one block, which ReadRaw relies on when it copies bs bytes from it.
  for (uint64_t i = 0; i < count; ++i) overlay_[lba + i].assign(in + i * bs, in + (i + 1) * bs);
}

// Reads past the interface: it needs no MediaId or present medium, and adds nothing to the read
// counters.
std::vector<uint8_t> BlockDevice::ReadBack(uint64_t offset, size_t size) {
  const uint64_t bs = config_.block_size;
  const uint64_t total = blocks_ * bs;
  if (offset > total) return {};
  // Clips at the end of the medium: with 4096 bytes in total, offset 4000 and size 200 return 96
  // bytes. An empty result leaves below, before offset + size - 1 could wrap.
  if (size > total - offset) size = static_cast<size_t>(total - offset);
  if (size == 0) return {};
  uint64_t first = offset / bs, last = (offset + size - 1) / bs;
  std::vector<uint8_t> span((last - first + 1) * bs);
  ReadRaw(first, last - first + 1, span.data());
  return std::vector<uint8_t>(span.begin() + static_cast<std::ptrdiff_t>(offset - first * bs),
                              span.begin() + static_cast<std::ptrdiff_t>(offset - first * bs + size));
}

EFI_STATUS EFIAPI BlockDevice::Reset(EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN ExtendedVerification) {
  CheckServiceCall(Service::BlockIo, "Reset");
  // No state is touched, so MediaId and a pending media change survive a reset.
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BlockDevice::ReadBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                          VOID *Buffer) {
  CheckServiceCall(Service::BlockIo, "ReadBlocks");
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  BlockDevice &self = *reinterpret_cast<Instance *>(This)->Owner;
  // Tested before the normal checks, so even a request with the current MediaId is refused once.
  // With MediaId 1 it becomes 2, and the caller must read it again from Media before retrying.
  // While no medium is present the change stays pending.
  if (self.change_pending_ && self.block_io_.Media.MediaPresent) {
    self.change_pending_ = false;
    ++self.block_io_.Media.MediaId;
    self.platform_.GetTrace().Add("device", "disk " + self.config_.name + ": medium changed (EFI_MEDIA_CHANGED)",
                                  {{"device", self.config_.name}});
    return EFI_MEDIA_CHANGED;
  }
  EFI_STATUS status = CheckBlockRequest(self.block_io_.Media, MediaId, Lba, BufferSize, Buffer);
  uint64_t count = BufferSize / self.config_.block_size;
  // Refused and empty requests do not count as reads, so ReadCount and BytesRead cover only real
  // transfers.
  if (!EFI_ERROR(status) && count != 0) {
    self.ReadRaw(Lba, count, static_cast<uint8_t *>(Buffer));
    self.reads_++;
    self.bytes_read_ += BufferSize;
  }
  // Asking first avoids building the message for each transfer when "io" is not recorded. Refused
  // requests are recorded too, with their status.
  if (self.platform_.GetTrace().Records("io"))
    self.platform_.GetTrace().Add(
        "io",
        "disk " + self.config_.name + ": read " + std::to_string(count) + " block(s) at " + std::to_string(Lba) +
            (EFI_ERROR(status) ? " refused" : ""),
        {{"device", self.config_.name}, {"op", "read"}, {"lba", Lba}, {"size", BufferSize}, {"status", status}});
  return status;
}

EFI_STATUS EFIAPI BlockDevice::WriteBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                           VOID *Buffer) {
  CheckServiceCall(Service::BlockIo, "WriteBlocks");
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  BlockDevice &self = *reinterpret_cast<Instance *>(This)->Owner;
  EFI_STATUS status = CheckBlockRequest(self.block_io_.Media, MediaId, Lba, BufferSize, Buffer);
  // Tested last, so a stale MediaId on a read-only medium still answers EFI_MEDIA_CHANGED. An
  // empty write has passed the checks with EFI_SUCCESS and is refused here as well.
  if (status == EFI_SUCCESS && self.block_io_.Media.ReadOnly) status = EFI_WRITE_PROTECTED;
  uint64_t count = BufferSize / self.config_.block_size;
  if (!EFI_ERROR(status) && count != 0) {
    self.WriteRaw(Lba, count, static_cast<const uint8_t *>(Buffer));
    self.writes_++;
  }
  if (self.platform_.GetTrace().Records("io"))
    self.platform_.GetTrace().Add(
        "io",
        "disk " + self.config_.name + ": write " + std::to_string(count) + " block(s) at " + std::to_string(Lba) +
            (EFI_ERROR(status) ? " refused" : ""),
        {{"device", self.config_.name}, {"op", "write"}, {"lba", Lba}, {"size", BufferSize}, {"status", status}});
  return status;
}

EFI_STATUS EFIAPI BlockDevice::FlushBlocks(EFI_BLOCK_IO_PROTOCOL *This) {
  CheckServiceCall(Service::BlockIo, "FlushBlocks");
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  BlockDevice &self = *reinterpret_cast<Instance *>(This)->Owner;
  // WriteRaw has already stored the data when WriteBlocks returns, so there is nothing to write
  // out and only the medium's presence matters.
  if (!self.block_io_.Media.MediaPresent) return EFI_NO_MEDIA;
  return EFI_SUCCESS;
}

// ---- The Disk I/O driver -------------------------------------------------------

DiskIoDriver::DiskIoDriver(Platform &platform) : DriverModel(platform, "disk I/O") {}
DiskIoDriver::~DiskIoDriver() = default;

EFI_STATUS DiskIoDriver::Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) {
  EFI_BOOT_SERVICES *bs = platform_.BootServices();
  // A TEST_PROTOCOL open only asks whether the interface exists and leaves nothing to close.
  if (!EFI_ERROR(bs->OpenProtocol(controller, &gEfiDiskIoProtocolGuid, nullptr, DriverHandle(), controller,
                                  EFI_OPEN_PROTOCOL_TEST_PROTOCOL)))
    return EFI_UNSUPPORTED;  // somebody serves it already
  VOID *iface = nullptr;
  // Trying the same BY_DRIVER open that StartController will make shows whether it can succeed. It
  // is closed again below, or it would stand in the way of the real one.
  EFI_STATUS status = bs->OpenProtocol(controller, &gEfiBlockIoProtocolGuid, &iface, DriverHandle(), controller,
                                       EFI_OPEN_PROTOCOL_BY_DRIVER);
  // These two codes tell the caller that the Block I/O is already managed, by this driver or
  // another; other failures just mean the handle does not fit.
  if (EFI_ERROR(status)) return status == EFI_ALREADY_STARTED || status == EFI_ACCESS_DENIED ? status : EFI_UNSUPPORTED;
  bs->CloseProtocol(controller, &gEfiBlockIoProtocolGuid, DriverHandle(), controller);
  return EFI_SUCCESS;
}

EFI_STATUS DiskIoDriver::StartController(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) {
  EFI_BOOT_SERVICES *bs = platform_.BootServices();
  VOID *iface = nullptr;
  // This open is kept until StopController; it records the driver as the user of the Block I/O
  // whose pointer the layer holds.
  EFI_STATUS status = bs->OpenProtocol(controller, &gEfiBlockIoProtocolGuid, &iface, DriverHandle(), controller,
                                       EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(status)) return status;
  auto layer = std::make_unique<DiskIoLayer>(static_cast<EFI_BLOCK_IO_PROTOCOL *>(iface));
  // The handle passed by address is not null, so Disk I/O is added to the existing handle and no
  // new one is made.
  status = bs->InstallProtocolInterface(&controller, &gEfiDiskIoProtocolGuid, EFI_NATIVE_INTERFACE, &layer->Protocol);
  if (EFI_ERROR(status)) {
    // Undoes the open so a later attempt can start afresh; the layer is freed when its unique_ptr
    // goes out of scope.
    bs->CloseProtocol(controller, &gEfiBlockIoProtocolGuid, DriverHandle(), controller);
    return status;
  }
  platform_.GetTrace().Add("device", "disk I/O driver: Disk I/O over a Block I/O handle");
  // The map takes over ownership. Only the pointer moves, so the address of the installed Protocol
  // stays valid.
  layers_[controller] = std::move(layer);
  return EFI_SUCCESS;
}

EFI_STATUS DiskIoDriver::StopController(EFI_HANDLE controller, UINTN children, EFI_HANDLE *child_buffer) {
  EFI_BOOT_SERVICES *bs = platform_.BootServices();
  auto it = layers_.find(controller);
  if (it == layers_.end()) return EFI_DEVICE_ERROR;
  // Uninstalling comes first because it can be refused while the interface is in use. Returning
  // then leaves the open and the layer as they were, and Disk I/O keeps working.
  EFI_STATUS status = bs->UninstallProtocolInterface(controller, &gEfiDiskIoProtocolGuid, &it->second->Protocol);
  if (EFI_ERROR(status)) return status;
  bs->CloseProtocol(controller, &gEfiBlockIoProtocolGuid, DriverHandle(), controller);
  // Freed last, since the interface that was installed lives inside the layer.
  layers_.erase(it);
  return EFI_SUCCESS;
}

// ---- Scenario configuration ------------------------------------------------------

void ConfigureDisk(const Node &n, Platform *p, const BuildContext &context) {
  static constexpr MediumKind kDisk = {
      "disk", false, false, EFI_GUID_INIT(0x2B1C3D4E, 0x5F60, 0x4718, 0x89, 0x9A, 0xAB, 0xBC, 0xCD, 0xDE, 0xEF, 0x01),
      0x12345678, EFI_GUID_INIT(0x6E0B9F1A, 0x2C4D, 0x4E5F, 0x80, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x00)};
  BlockDevice::Config config;
  static_cast<MediumDescription &>(config) =
      ParseMedium(n, context, kDisk, p != nullptr, {"kind", "name", "path", "media_present", "medium_changed"});
  config.name = n.String("name", "disk");
  config.device_path = n.At("path").DevicePath();
  config.media_present = n.Bool("media_present", true);
  config.medium_changed = n.Bool("medium_changed", false);
  if (p) p->Add<BlockDevice>(std::move(config));
}

}  // namespace hostsim
