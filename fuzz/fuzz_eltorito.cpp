// ReadElToritoBootCatalog and HasBootableElTorito over fuzzed media: a
// removable Block I/O device on the SATA port a CD entry names, whose
// medium (block size, size, bytes) is the input. Whatever the medium: no
// crash, no read outside it, no leak, no defect; a catalog block the
// descriptor names past the medium is never read; a medium that is not an
// El Torito disc is never bootable.
//
// Input: one byte choosing the block size (512, 2048 or 4096), one byte
// telling whether the first read reports EFI_MEDIA_CHANGED, then the medium.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_host.h"
#include "hostsim/core/pool.h"
#include "hostsim/text/device_path_text.h"
#include "legacy/legacy_boot.h"
#include "platform/device_path.h"
#include "platform/eltorito.h"
#include "platform/firmware.h"

namespace {

struct Medium {
  EFI_BLOCK_IO_PROTOCOL protocol{};
  EFI_BLOCK_IO_MEDIA media{};
  std::vector<uint8_t> bytes;
  bool change_pending = false;
  uint64_t reads_past_end = 0;
};
Medium gMedium;

EFI_STATUS EFIAPI ReadBlocks(EFI_BLOCK_IO_PROTOCOL *, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize, VOID *Buffer) {
  if (gMedium.change_pending) {
    gMedium.change_pending = false;
    ++gMedium.media.MediaId;
    return EFI_MEDIA_CHANGED;
  }
  if (MediaId != gMedium.media.MediaId) return EFI_MEDIA_CHANGED;
  if (Buffer == nullptr || BufferSize % gMedium.media.BlockSize != 0) return EFI_BAD_BUFFER_SIZE;
  const uint64_t blocks = BufferSize / gMedium.media.BlockSize;
  if (Lba > gMedium.media.LastBlock || blocks > gMedium.media.LastBlock + 1 - Lba) {
    ++gMedium.reads_past_end;
    return EFI_INVALID_PARAMETER;
  }
  std::memcpy(Buffer, gMedium.bytes.data() + Lba * gMedium.media.BlockSize, BufferSize);
  return EFI_SUCCESS;
}

std::vector<uint8_t> gPath;

nlohmann::json Description() { return nlohmann::json::object(); }
void Prepare(hostsim::HostPlatform &) {
  gMedium.protocol.Revision = 0x00010000;
  gMedium.protocol.Media = &gMedium.media;
  gMedium.protocol.ReadBlocks = &ReadBlocks;
  std::string error;
  gPath = hostsim::DevicePathFromText("PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x2,0xFFFF,0x0)", &error).value();
  EFI_HANDLE handle = nullptr;
  Trap(!EFI_ERROR(BS()->InstallMultipleProtocolInterfaces(&handle, &gEfiBlockIoProtocolGuid, &gMedium.protocol,
                                                         &gEfiDevicePathProtocolGuid, gPath.data(), nullptr)));
}
using Host = fuzz::Host<&Description, &Prepare>;

bool IsElTorito(const std::vector<uint8_t> &bytes, uint32_t block_size) {
  const size_t at = 17 * size_t{block_size};
  return bytes.size() >= at + 0x4B && std::memcmp(&bytes[at + 1], "CD001", 5) == 0 &&
         std::memcmp(&bytes[at + 7], "EL TORITO SPECIFICATION", 23) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  Host &host = Host::Get();
  static const uint32_t kSizes[] = {512, 2048, 4096};
  const uint32_t block_size = kSizes[data[0] % 3];
  const size_t blocks = (size - 2 + block_size - 1) / block_size;
  if (blocks == 0) return 0;
  gMedium.bytes.assign(blocks * block_size, 0);
  std::memcpy(gMedium.bytes.data(), data + 2, size - 2);
  gMedium.media = {};
  gMedium.media.MediaId = 1;
  gMedium.media.RemovableMedia = TRUE;
  gMedium.media.MediaPresent = TRUE;
  gMedium.media.ReadOnly = TRUE;
  gMedium.media.BlockSize = block_size;
  gMedium.media.LastBlock = blocks - 1;
  gMedium.change_pending = data[1] & 1;
  gMedium.reads_past_end = 0;
  host.Begin(fuzz::Driver::AsLeft);

  UINT32 catalog = 0;
  const BOOLEAN found = ReadElToritoBootCatalog(&gMedium.protocol, &catalog);
  if (found) Trap(IsElTorito(gMedium.bytes, block_size));

  BBS_TABLE entry = {};
  entry.DeviceType = BBS_CDROM;
  entry.Device = 0x17;
  entry.IBV1 = BBS_IBV1_AHCI_PORT_VALID | 2;
  gMedium.change_pending = data[1] & 1;
  const BOOLEAN bootable = HasBootableElTorito(&entry, FALSE);
  if (bootable) Trap(IsElTorito(gMedium.bytes, block_size));
  Trap(gMedium.reads_past_end == 0);
  host.End();
  return 0;
}
